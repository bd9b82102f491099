# The README's commands. Everything builds into build/.
BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test play bench clean configure

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

play: all
	VPC_AUDIO=wav:$(BUILD)/play.wav ./$(BUILD)/vessiko $(ARGS)
	@echo "The card's output is in $(BUILD)/play.wav"


bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target vessiko_bench
	./$(BUILD)/vessiko_bench

clean:
	rm -rf $(BUILD)
