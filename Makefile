# The README's commands. Everything builds into build/.
BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test test-asan test-dos play bench soak fuzz fuzz-build fuzz-run clean configure unicorn-2.1

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The host program and the test suite built with clang's address and
# undefined-behaviour sanitizers (build-asan/); every test but the DOSBox
# ones, whose DOS build the sanitizers do not reach. An existing build-asan/ is
# configured again first, so that targets added since it was made are known.
ASAN_BUILD := $(BUILD)-asan
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan:
	@if [ -f $(ASAN_BUILD)/CMakeCache.txt ]; then cmake -S . -B $(ASAN_BUILD) >/dev/null; \
	else CXX=clang++ cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIKO_SANITIZE=ON; fi
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target vessiko vessiko_tests vessiko_soak fuzz_replays
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest -E '^dos_' --output-on-failure -j $(JOBS)

# The fuzz targets of fuzz/ (libFuzzer, clang) in build-fuzz/: each runs for
# FUZZ_TIME seconds from its seed corpus (fuzz/corpus/NAME, with the inputs it
# finds kept in build-fuzz/corpus/NAME) and its dictionary (fuzz/NAME.dict).
# A failing input is left in build-fuzz/found/NAME/ and stops that target;
# the other targets still run, and make fuzz fails at the end, naming the
# targets that failed.
FUZZ_BUILD := $(BUILD)-fuzz
FUZZ_TIME := 60
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
fuzz-build:
	@if [ -f $(FUZZ_BUILD)/CMakeCache.txt ]; then cmake -S . -B $(FUZZ_BUILD) >/dev/null; \
	else CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIKO_FUZZ=ON; fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run
fuzz-run:
	@failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/found/$$t || exit 1; \
	  echo "fuzz $$t: $(FUZZ_TIME) s"; \
	  if $(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=20 -rss_limit_mb=2048 \
	    -dict=fuzz/$$t.dict -artifact_prefix=$(FUZZ_BUILD)/found/$$t/ -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD)/fuzz_$$t.log; then \
	    grep -E '^stat::number_of_executed_units|^stat::new_units_added' $(FUZZ_BUILD)/fuzz_$$t.log; \
	  else \
	    tail -40 $(FUZZ_BUILD)/fuzz_$$t.log; failed="$$failed $$t"; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: failed:$$failed (inputs in $(FUZZ_BUILD)/found/)"; exit 1; fi

# The DOS build (make dos: build/dos/VESSIKO.EXE) and its checks in DOSBox,
# which make test also runs when DOSBox is installed.
include src/platform/dos/dos.mk

test-dos: all dos dos-checks
	cd $(BUILD) && ctest -R '^dos_' --output-on-failure

# The card's output goes to build/play.wav; with VPC_AUDIO=device (or
# device:NAME) in the environment it also plays live on the sound device.
# Keys typed on the terminal reach the program.
comma := ,
PLAY_DEVICE := $(filter device device:%,$(VPC_AUDIO))
play: all
	VPC_AUDIO=$(if $(PLAY_DEVICE),$(PLAY_DEVICE)$(comma))wav:$(BUILD)/play.wav ./$(BUILD)/vessiko $(ARGS)
	@echo "The card's output is in $(BUILD)/play.wav"


# The fault soak: the whole program, on the host build and on VESSIKO.EXE,
# over a covering design of drive faults, reading settings, output paths,
# range lengths and card-interrupt settings, a table of the cells, and a
# failure if any cell falls short.
soak: configure
	cmake --build $(BUILD) -j $(JOBS) --target vessiko_soak
	./$(BUILD)/vessiko_soak --program $(BUILD)/dos/VESSIKO.EXE --jobs $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target vessiko_bench
	./$(BUILD)/vessiko_bench

# The emulated CPU's engine 2.1.1 (Debian's source, checksummed), built into
# $(BUILD)/unicorn-2.1.1/ for make bench to measure the EXE on beside the
# system's engine. Neither make test nor CI needs it.
unicorn-2.1:
	tools/unicorn-2.1.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
