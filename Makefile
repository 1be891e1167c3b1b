# make run          - install what is needed, build, and run Tolvex in the tray (tolvex-cli without one)
# make test         - install what is needed, build, and run every test, then again under ThreadSanitizer
#                     (the concurrency tests) and under AddressSanitizer with UndefinedBehaviorSanitizer
# make asan         - the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench        - Tolvex side by side with gmediarender and Rygel (BENCH_ARGS="--quick", "--only tolvex", ...)
# make fuzz         - every fuzz target for FUZZ_SECONDS (default 60), one table of runs, coverage and findings
# make soak         - ten minutes of casting and polling, with memory, descriptors and threads printed
# make package      - the Debian package: $(BUILD)/package/tolvex_<version>_<arch>.deb
# make package-test - installs that package into a clean Debian 12 root and finds it there
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: deps build run test tsan asan bench fuzz soak package package-test clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# The tray program; without a graphical session, one line pointing to the headless one.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no graphical session (DISPLAY, WAYLAND_DISPLAY unset); $(BUILD)/bin/tolvex-cli runs Tolvex without a tray."; \
	else \
	  $(BUILD)/bin/tolvex; \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) tsan
	$(MAKE) asan

# The concurrency-heavy tests again under ThreadSanitizer.
tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_TSAN=ON
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) -L tsan --timeout 300

# The whole suite again under AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer;
# the first report ends the process that made it. Every report is also written to
# $(BUILD)-asan/sanitizer-reports/, which catches those of the programs the tests start
# (tolvex-cli, tolvex, the drivers), and any report there fails the run. The packaging check
# (label package) looks at the installed files, not at running code, and is left out.
ASAN_REPORTS = $(abspath $(BUILD)-asan)/sanitizer-reports
asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_ASAN=ON -DTOLVEX_WERROR=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	cd $(BUILD)-asan && \
	  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=$(ASAN_REPORTS)/asan \
	  LSAN_OPTIONS=suppressions=$(abspath tests/support/lsan-suppressions.txt):print_suppressions=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -LE package
	@if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then \
	  cat $(ASAN_REPORTS)/*; echo "make asan: sanitizer reports in $(ASAN_REPORTS)"; exit 1; fi

# Not part of test: clang's libFuzzer on every outside input, findings in $(BUILD)-fuzz/fuzz/findings.
fuzz:
	bash scripts/install-deps --fuzz
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTOLVEX_FUZZ=ON -DTOLVEX_BUILD_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	/usr/bin/python3 scripts/fuzz-table --bin $(BUILD)-fuzz/bin --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

# Not part of test: ten minutes of a receiver in use, figures printed with a verdict.
soak: build
	/usr/bin/python3 bench/soak.py --bin $(BUILD)/bin $(SOAK_ARGS)

# Not part of test: about ten minutes of measuring, figures printed, nothing asserted.
bench:
	bash scripts/install-deps --bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target tolvex-cli tolvex_resources
	/usr/bin/python3 bench/side_by_side.py --bin $(BUILD)/bin --json $(BUILD)/bench/side_by_side.json $(BENCH_ARGS)

package: build
	cd $(BUILD) && cpack -G DEB -B package

# Minutes, and Debian's mirror: kept out of `make test`. The bootstrapped root and the
# downloaded packages stay in $(BUILD)/clean-root for the next run.
package-test: package
	TOLVEX_BUILD_DIR=$(abspath $(BUILD)) /usr/bin/python3 tests/package/test_clean_root.py

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-fuzz
