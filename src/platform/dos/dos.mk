# The real-mode DOS build: the system sources and src/platform/dos/ as
# build/dos/VESSIKO.EXE (make dos). Host g++ -m16 and GNU ld; no libgcc.
BUILD ?= build
DOS_OUT := $(BUILD)/dos
DOS_DIR := src/platform/dos
DOS_EXE_DIR ?= $(DOS_OUT)
DOS_LINK_EXTRA ?=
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
  src/platform/dosapi.cpp src/platform/text.cpp) $(DOS_OUT)/obj/tests/platform_check.o

.PHONY: dos dos-checks
dos: $(DOS_EXE_DIR)/VESSIKO.EXE
dos-checks: $(DOS_OUT)/PLATCHK.EXE $(DOS_OUT)/SCREEN.COM $(DOS_OUT)/PUSHKEY.COM $(DOS_OUT)/TOC.COM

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

# Small .COM helpers of the DOSBox checks, each from one assembly file.
DOS_COM = @mkdir -p $(DOS_OUT)/obj/tests && \
  $(DOS_CXX) $(DOS_ASFLAGS) -c $< -o $(DOS_OUT)/obj/tests/$(notdir $<).o && \
  ld -m elf_i386 -Ttext=0x100 -e _start --oformat=binary -o $@ $(DOS_OUT)/obj/tests/$(notdir $<).o

$(DOS_OUT)/SCREEN.COM: tests/dos/screen.S
	$(DOS_COM)

$(DOS_OUT)/PUSHKEY.COM: tests/dos/pushkey.S
	$(DOS_COM)

$(DOS_OUT)/TOC.COM: tests/dos/toc.S
	$(DOS_COM)

# The link runs twice. The first pass keeps its output whatever ld thinks of
# it, only to measure the two segments: a segment past 64 KB is reported with
# its size even where it would also overflow an address in the code. The
# second pass is the real, strict link. DOS_LINK_EXTRA adds ld arguments
# (the size checks use it); DOS_EXE_DIR is where the program is written.
DOS_LINK = ld $(DOS_LDFLAGS) $(DOS_LINK_EXTRA) -T $(DOS_DIR)/vessiko.ld

$(DOS_EXE_DIR)/vessiko.elf: $(DOS_OBJECTS) $(DOS_DIR)/vessiko.ld
	@mkdir -p $(dir $@)
	@$(DOS_LINK) --noinhibit-exec -o $@.sizes $(DOS_OBJECTS) 2>/dev/null; \
	 sym() { nm $@.sizes 2>/dev/null | awk -v s=$$1 '$$3 == s { print $$1 }'; }; \
	 code=$$(sym __code_size) data=$$(sym __data_stack_size); rm -f $@.sizes; \
	 if [ -n "$$code" ] && [ -n "$$data" ]; then \
	   code=$$((0x$$code)) data=$$((0x$$data)); \
	   echo "VESSIKO.EXE: code segment $$code bytes, data + stack segment $$data bytes (64 KB = 65536 each)"; \
	   if [ $$code -gt 65536 ]; then echo "VESSIKO.EXE: the code segment is larger than 64 KB" >&2; exit 1; fi; \
	   if [ $$data -gt 65536 ]; then echo "VESSIKO.EXE: data + stack are larger than 64 KB" >&2; exit 1; fi; \
	 fi
	$(DOS_LINK) -Map=$(DOS_EXE_DIR)/vessiko.map -o $@ $(DOS_OBJECTS)

$(DOS_EXE_DIR)/VESSIKO.EXE: $(DOS_EXE_DIR)/vessiko.elf
	objcopy -O binary $< $@

-include $(DOS_OBJECTS:.o=.d) $(DOS_OUT)/obj/tests/platform_check.d

# DOSBox-X (WebAssembly, npm package `emulators`) for the second emulator's
# checks: fetched with npm and checked against the checksum below before
# anything of it runs. make test-dos skips those checks without it.
EMULATORS_VERSION := 8.4.2
EMULATORS_SHA256 := de834d68e70a2cc632cf9945c6e593079b73f2e255a23a4f60d4a08d8b01f2e7
EMULATORS_DIR := $(BUILD)/emulators
.PHONY: emulators
emulators: $(EMULATORS_DIR)/package/dist/emulators.js
$(EMULATORS_DIR)/package/dist/emulators.js:
	@mkdir -p $(EMULATORS_DIR)
	cd $(EMULATORS_DIR) && rm -rf package && npm pack --silent emulators@$(EMULATORS_VERSION) >/dev/null
	echo "$(EMULATORS_SHA256)  $(EMULATORS_DIR)/emulators-$(EMULATORS_VERSION).tgz" | sha256sum -c --quiet - \
	  || { rm -f $(EMULATORS_DIR)/emulators-$(EMULATORS_VERSION).tgz; echo "emulators-$(EMULATORS_VERSION).tgz: checksum mismatch"; exit 1; }
	tar -C $(EMULATORS_DIR) -xzf $(EMULATORS_DIR)/emulators-$(EMULATORS_VERSION).tgz
	@touch $@
