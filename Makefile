# One command builds and runs every test; one builds and starts the console.
# Each installs what it needs first (scripts/setup.sh).
BUILD ?= build
# One job per core, but no more than the available memory holds at 2 GB a job (the heaviest
# units of the window's code need about 1.5 GB), so that the kernel never kills a compiler.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ { print int($$2 / 2097152) }' /proc/meminfo); \
  [ "$${m:-1}" -lt 1 ] && m=1; [ "$${m:-$$n}" -lt "$$n" ] && n=$$m; echo $$n)
GENERATOR = -G Ninja
# Extra configure options for every build folder, e.g. CMAKE_FLAGS=-DTAMRIX_ONNXRUNTIME=OFF.
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)

# Components whose tests also run under ThreadSanitizer: one directory per line in the file.
TSAN_COMPONENTS = $(shell sed -e 's/\#.*//' -e '/^[[:space:]]*$$/d' scripts/tsan-components.txt | paste -sd';')

.PHONY: setup configure build test test-tsan test-asan bench fuzz fuzz-seeds run clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A second configure must leave nothing to build; then the unit tests, then the concurrent parts
# (base, runtime, settings file) again under ThreadSanitizer.
test: build
	bash scripts/check-no-rebuild.sh $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan
	$(MAKE) test-clang

# Not under ThreadSanitizer: death tests; the tune job's frame test, whose work runs on oneTBB
# (the packaged library is not instrumented, so its hand-offs read as races); and the rigctld
# console tests (on the emulator and on CAT rigs), which fork Hamlib's client from a threaded
# process, where the sanitizer's runtime can hang the child before it execs; and the window's
# remote sessions and the panel's failed proxy search, whose data channels and HTTP run inside
# GStreamer and GLib (not instrumented: every hand-over reads as a race).
TSAN_SKIP = DeathTest|TuneMicFrame|RigctlConsole|CatRigctl|RemoteWindow|RemoteStart|CloudWindow|CloudBroker|CloudConnect|RemoteEndToEnd|ProxyDiscoveryThatFails

test-tsan: setup
	cmake -S . -B $(BUILD)-tsan $(GENERATOR) -DTAMRIX_SANITIZE=thread -DTAMRIX_BENCH=OFF \
	  -DTAMRIX_ONLY="$(TSAN_COMPONENTS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) -E '$(TSAN_SKIP)'

# Builds the Google Benchmark programs (not part of `make test`) and runs each once.
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	for b in $(BUILD)/bench/*/bench-*; do echo "== $$b"; "$$b" || exit 1; done

# The signal processing (and what it links) built and tested with clang 16 as well, so that code
# only GCC accepts cannot land unnoticed: the README promises clang builds. Then the fuzz targets
# and every component they link, each target replaying its saved inputs once, so that `make
# fuzz` cannot stop building unseen. That build only has to compile, link and run each input
# once: no optimisation, debug information, symbols, sanitizers or coverage hooks (a third of
# the time). A target that fails here is looked into with `make fuzz FUZZ_TARGETS=<target>`.
.PHONY: test-clang fuzz-build
test-clang:
	bash scripts/setup.sh fuzz/deps.txt
	cmake -S . -B $(BUILD)-clang $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTAMRIX_BENCH=OFF -DTAMRIX_ONNXRUNTIME=OFF \
	  -DTAMRIX_ONLY="tamrix-dsp" $(CMAKE_FLAGS)
	cmake --build $(BUILD)-clang -j $(JOBS)
	cd $(BUILD)-clang && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD)-clang-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_EXE_LINKER_FLAGS=-s -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DTAMRIX_FUZZ=ON -DTAMRIX_FUZZ_COVERAGE=OFF -DTAMRIX_TESTS=OFF -DTAMRIX_BENCH=OFF -DTAMRIX_ONNXRUNTIME=OFF \
	  -DTAMRIX_ONLY="$(FUZZ_COMPONENTS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD)-clang-fuzz -j $(JOBS) --target fuzz-targets
	bash fuzz/run.sh --replay $(BUILD)-clang-fuzz

test-asan: setup
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DTAMRIX_SANITIZE=address -DTAMRIX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

# libFuzzer with AddressSanitizer and UBSan on every parser of outside input, each target for
# FUZZ_SECONDS (FUZZ_TARGETS picks some). Needs clang 16, which the set-up installs only here.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# What the targets link (fuzz/CMakeLists.txt); the rest comes with them.
FUZZ_COMPONENTS = tamrix-base;tamrix-runtime;tamrix-types;tamrix-viewmodel;tamrix-gui;tamrix-audio;tamrix-dsp;tamrix-protocol;tamrix-emu;tamrix-proxy-protocol;tamrix-proxy-client
fuzz: fuzz-build
	bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The libFuzzer binaries alone, instrumented for `make fuzz`.
fuzz-build:
	bash scripts/setup.sh fuzz/deps.txt
	cmake -S . -B $(BUILD)-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTAMRIX_SANITIZE=address -DTAMRIX_FUZZ=ON \
	  -DTAMRIX_TESTS=OFF -DTAMRIX_BENCH=OFF -DTAMRIX_ONNXRUNTIME=OFF \
	  -DTAMRIX_ONLY="$(FUZZ_COMPONENTS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz-targets

# Writes the fuzz seed corpora again (fuzz/seeds/) with the normal build's generator.
fuzz-seeds: build
	$(BUILD)/fuzz/tamrix-fuzz-make-seeds

# Builds only the console and what it links, then opens its window.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tamrix-gui
	$(BUILD)/tamrix-gui/tamrix-gui

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-clang $(BUILD)-clang-fuzz
