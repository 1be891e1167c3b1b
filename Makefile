# make run          - install what is needed, build, and run Tolvex
# make test         - install what is needed, build, and run every test
# make bench        - Tolvex side by side with gmediarender and Rygel (BENCH_ARGS="--quick", "--only tolvex", ...)
# make package      - the Debian package: $(BUILD)/package/tolvex_<version>_<arch>.deb
# make package-test - installs that package into a clean Debian 12 root and finds it there
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test tsan bench package package-test clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/tolvex-cli

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) tsan

# The concurrency-heavy tests again under ThreadSanitizer.
tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_TSAN=ON
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) -L tsan --timeout 300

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
	rm -rf $(BUILD) $(BUILD)-tsan
