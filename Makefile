# The README's commands. The real build is CMake; this only strings the steps together.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build demo check deb fuzz sanitize clean

deps:
	@scripts/install-deps

# A new build folder is configured once; CMAKE_FLAGS given on the command line
# configure an existing one again, so that they are not silently ignored.
ifneq ($(strip $(CMAKE_FLAGS)),)
.PHONY: $(BUILD)/CMakeCache.txt
endif
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Captures the bundled sample page, with no display needed.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tarvelo
	$(BUILD)/tarvelo sample.bmp "file://$(CURDIR)/samples/sample.html" 0
	@echo "Wrote sample.bmp"

# Test cases run side by side, one a core and 8 at the most: each drives a browser,
# and beyond 8 the longest case (20 s) alone sets the time.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$((n < 8 ? n : 8)))
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# tarvelo_<version>_<arch>.deb here, for `apt install ./tarvelo_*.deb`.
deb: build
	rm -f $(BUILD)/tarvelo_*.deb tarvelo_*.deb
	cd $(BUILD) && cpack -G DEB
	mv $(BUILD)/tarvelo_*.deb .

# libFuzzer targets, each run for FUZZ_SECONDS; new crashes land in build-fuzz/.
FUZZ_SECONDS ?= 60
FUZZERS = inttext commandline devtools screenshot
fuzz:
	@TARVELO_EXTRA_PACKAGES="clang libclang-rt-14-dev" scripts/install-deps
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_FUZZ=ON -DTARVELO_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZERS))
	@for t in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  (cd build-fuzz && ./tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	     corpus/$$t ../tests/fuzz/seeds/$$t) || exit 1; \
	done

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer; the
# leaks of system libraries (tests/sanitizer/lsan.supp) are not Tarvelo's.
sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVELO_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf $(BUILD)
