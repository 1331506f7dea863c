# One command builds and runs every test; one builds and starts the console.
# Each installs what it needs first (scripts/setup.sh).
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR = -G Ninja
# Extra configure options for every build folder, e.g. CMAKE_FLAGS=-DTAMRIX_ONNXRUNTIME=OFF.
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)

# Components whose tests also run under ThreadSanitizer: one directory per line in the file.
TSAN_COMPONENTS = $(shell sed -e 's/\#.*//' -e '/^[[:space:]]*$$/d' scripts/tsan-components.txt | paste -sd';')

.PHONY: setup configure build test test-tsan test-asan run clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Unit tests, then the concurrent parts (base, runtime, settings file) again under ThreadSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan

test-tsan: setup
	cmake -S . -B $(BUILD)-tsan $(GENERATOR) -DTAMRIX_SANITIZE=thread -DTAMRIX_BENCH=OFF \
	  -DTAMRIX_ONLY="$(TSAN_COMPONENTS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) -E DeathTest

test-asan: setup
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DTAMRIX_SANITIZE=address -DTAMRIX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/tamrix-gui/tamrix-gui ]; then exec $(BUILD)/tamrix-gui/tamrix-gui; \
	else echo "The console application is not built yet: only the libraries and their tests exist."; fi

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan
