# The real-mode DOS build: the system sources and src/platform/dos/ as
# build/dos/VESSIKO.EXE (make dos). Host g++ -m16 and GNU ld; no libgcc.
BUILD ?= build
DOS_OUT := $(BUILD)/dos
DOS_DIR := src/platform/dos
DOS_CXX := g++
DOS_CXXFLAGS := -m16 -march=i386 -Os -mregparm=3 -std=c++17 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-pic -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -fno-threadsafe-statics -fno-builtin -mpreferred-stack-boundary=2 -ffunction-sections \
  -fdata-sections -Wall -Wextra -Werror -MMD -MP
DOS_ASFLAGS := -m16 -march=i386
DOS_LDFLAGS := -m elf_i386 -nostdlib --gc-sections --no-warn-rwx-segments

DOS_SOURCES := $(shell find src -name '*.cpp' | sort)
DOS_ASM := $(wildcard $(DOS_DIR)/*.S)
DOS_OBJECTS := $(patsubst src/%.S,$(DOS_OUT)/obj/%.o,$(DOS_ASM)) \
  $(patsubst src/%.cpp,$(DOS_OUT)/obj/%.o,$(DOS_SOURCES))

# The platform alone with its checks (tests/dos/platform_check.cpp).
DOS_PLATFORM_OBJECTS := $(patsubst src/%.S,$(DOS_OUT)/obj/%.o,$(DOS_ASM)) \
  $(patsubst src/%.cpp,$(DOS_OUT)/obj/%.o,$(wildcard $(DOS_DIR)/*.cpp) src/platform/heap.cpp \
  src/platform/dosapi.cpp src/console/text.cpp) $(DOS_OUT)/obj/tests/platform_check.o

.PHONY: dos dos-checks
dos: $(DOS_OUT)/VESSIKO.EXE
dos-checks: $(DOS_OUT)/PLATCHK.EXE $(DOS_OUT)/SCREEN.COM

$(DOS_OUT)/obj/%.o: src/%.cpp
	@mkdir -p $(dir $@)
	$(DOS_CXX) $(DOS_CXXFLAGS) -c $< -o $@

$(DOS_OUT)/obj/%.o: src/%.S
	@mkdir -p $(dir $@)
	$(DOS_CXX) $(DOS_ASFLAGS) -c $< -o $@

$(DOS_OUT)/obj/tests/%.o: tests/dos/%.cpp
	@mkdir -p $(dir $@)
	$(DOS_CXX) $(DOS_CXXFLAGS) -c $< -o $@

$(DOS_OUT)/platchk.elf: $(DOS_PLATFORM_OBJECTS) $(DOS_DIR)/vessiko.ld
	ld $(DOS_LDFLAGS) -T $(DOS_DIR)/vessiko.ld -o $@ $(DOS_PLATFORM_OBJECTS)

$(DOS_OUT)/PLATCHK.EXE: $(DOS_OUT)/platchk.elf
	objcopy -O binary $< $@

$(DOS_OUT)/SCREEN.COM: tests/dos/screen.S
	@mkdir -p $(DOS_OUT)/obj/tests
	$(DOS_CXX) $(DOS_ASFLAGS) -c $< -o $(DOS_OUT)/obj/tests/screen.o
	ld -m elf_i386 -Ttext=0x100 -e _start --oformat=binary -o $@ $(DOS_OUT)/obj/tests/screen.o

# crt0 first: the linker script keeps its .text.start at offset 0.
$(DOS_OUT)/vessiko.elf: $(DOS_OBJECTS) $(DOS_DIR)/vessiko.ld
	ld $(DOS_LDFLAGS) -T $(DOS_DIR)/vessiko.ld -Map=$(DOS_OUT)/vessiko.map -o $@ $(DOS_OBJECTS)

$(DOS_OUT)/VESSIKO.EXE: $(DOS_OUT)/vessiko.elf
	@code=$$((0x$$(nm $< | awk '$$3 == "__code_size" { print $$1 }'))); \
	 data=$$((0x$$(nm $< | awk '$$3 == "__data_stack_size" { print $$1 }'))); \
	 echo "VESSIKO.EXE: code segment $$code bytes, data + stack segment $$data bytes (64 KB = 65536 each)"; \
	 if [ $$code -gt 65536 ] || [ $$data -gt 65536 ]; then echo "a segment is larger than 64 KB" >&2; exit 1; fi
	objcopy -O binary $< $@

-include $(DOS_OBJECTS:.o=.d) $(DOS_OUT)/obj/tests/platform_check.d
