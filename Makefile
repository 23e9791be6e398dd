# The README's commands. The real build is CMake; this only strings the steps together.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build demo check fuzz sanitize clean

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Captures the bundled sample page, with no display needed.
demo: build
	$(BUILD)/tarvelo sample.bmp "file://$(CURDIR)/samples/sample.html" 0
	@echo "Wrote sample.bmp"

check: build
	cd $(BUILD) && ctest --output-on-failure -j 4

clean:
	rm -rf $(BUILD)
