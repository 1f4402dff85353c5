# make run   - install what is missing, build, boot the bundled FreeDOS floppy
# make test  - install what is missing, build, run every test (also under
#              AddressSanitizer and UndefinedBehaviorSanitizer)
# make fuzz  - run the fuzzer for FUZZ_SECONDS (default 600)
# make bench - the benchmark suite against the peer emulators
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
# The emulator handles SIGSEGV and SIGBUS itself (it restores the terminal
# and dies by the signal); the sanitizer must leave them to it.
ASAN_OPTIONS := detect_leaks=1:abort_on_error=1:handle_segv=0:handle_sigbus=0
LSAN_OPTIONS := suppressions=$(CURDIR)/tests/sanitizer-suppressions.txt:print_suppressions=0
UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1

.PHONY: all deps build sanitize-build fuzz-build release-tests sanitizer-tests test run fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

sanitize-build: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULA_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULA_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tabula-fuzz

release-tests: build
	@echo "== tests (release build)"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -O ctest-run.log

sanitizer-tests: sanitize-build
	@echo "== tests (sanitizer build)"
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=$(ASAN_OPTIONS) LSAN_OPTIONS=$(LSAN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_OPTIONS) \
	  ctest --output-on-failure -j $(JOBS) -O ctest-run.log

# The fuzzing build (clang, every source instrumented) is the slowest to
# compile, so it goes on beside the other builds and their tests, its output
# in $(FUZZ_BUILD)/build.log. It runs in a process group of its own, which
# a failure or an interrupt stops as a whole.
test: deps
	@mkdir -p $(FUZZ_BUILD)
	@setsid -w $(MAKE) --no-print-directory fuzz-build > $(FUZZ_BUILD)/build.log 2>&1 & fuzz_build=$$!; \
	stop_fuzz_build() { kill -- -$$fuzz_build 2>/dev/null; wait $$fuzz_build 2>/dev/null; }; \
	trap 'stop_fuzz_build; exit 130' INT TERM; \
	$(MAKE) --no-print-directory release-tests sanitizer-tests || { stop_fuzz_build; exit 1; }; \
	echo "== waiting for the fuzzing build"; \
	wait $$fuzz_build || { tail -n 40 $(FUZZ_BUILD)/build.log; echo "the fuzzing build failed: $(FUZZ_BUILD)/build.log" >&2; exit 1; }
	@echo "== fuzzing (30 s)"
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30
	@# Any failure above has stopped make: what ran all passed (both test
	@# runs, and the fuzzing run as one); a test that could not run here
	@# (a tool missing) is counted apart.
	@total=$$(( $$(cd $(BUILD) && ctest -N | sed -n 's/^Total Tests: //p') + $$(cd $(SANITIZE_BUILD) && ctest -N | sed -n 's/^Total Tests: //p') + 1 )); \
	skipped=$$(cat $(BUILD)/ctest-run.log $(SANITIZE_BUILD)/ctest-run.log | grep -c '\*\*\*Skipped'); \
	echo "$$(( total - skipped )) passed, 0 failed, $$skipped skipped"

# The corpus grows in $(FUZZ_BUILD)/corpus; tools/fuzz/corpus keeps the
# regression cases of every crash found so far, which each run replays.
fuzz: build fuzz-build
	@python3 tools/fuzz/make_seeds.py $(FUZZ_BUILD)/seeds $(BUILD)/bios.img $(BUILD)/bios-plain.img $(wildcard $(BUILD)/tests/guest/*.img)
	@mkdir -p $(FUZZ_BUILD)/corpus
	@./$(FUZZ_BUILD)/tabula-fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus tools/fuzz/corpus $(FUZZ_BUILD)/seeds 2>&1 | \
	  grep -E '^(#[0-9]+.*(INITED|DONE)|stat::number_of_executed_units|stat::peak_rss|==.*ERROR|SUMMARY)' ; \
	  test $${PIPESTATUS[0]} -eq 0

run: build
	@./$(BUILD)/tabula $(BUILD)/bios.img $(BUILD)/freedos.img

bench: build
	@bash bench/install-peers.sh
	@python3 bench/run_bench.py $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
