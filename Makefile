# One command each: `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test tsan thread-safety clean deb
.PHONY: fuzz fuzz-short fuzz-build
.PHONY: bench

# libFuzzer runs (clang 14): seconds per target for `make fuzz`, and for the
# short run that `make test` ends with.
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 20
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14
FUZZ_TARGETS = fuzz_protocol fuzz_daqread fuzz_portref

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/xelbdevmgrx

test: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DXELB_SANITIZE=address,undefined -DXELB_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	$(MAKE) --no-print-directory thread-safety
	$(MAKE) --no-print-directory fuzz-short
	cd build-asan && ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DXELB_SANITIZE=thread -DXELB_WERROR=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

# The lock contracts (framework/gthreadsafety.h), checked by clang 14's
# thread-safety analysis in build-tsa/: the layers, the simulated library,
# the shell and xelbhost (not the tests); any warning fails the build.
TSA_CC ?= clang-14
TSA_CXX ?= clang++-14
TSA_TARGETS = xelb_framework xelb_record xelb_hostlink xelb_device xelb_protocol xelb_core \
  xelb xelb_cli xelb_gui xelbdevmgrx xelbdevmgrx-gui xelbhost
thread-safety: deps
	cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=$(TSA_CC) -DCMAKE_CXX_COMPILER=$(TSA_CXX) \
	  -DXELB_THREAD_SAFETY=ON -DXELB_WERROR=ON -DBUILD_TESTING=OFF
	cmake --build build-tsa -j $(JOBS) --target $(TSA_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-tsa build-deb xelbdevmgrx_*.deb xelbdevmgrx-gui_*.deb
	rm -rf build-fuzz
	rm -rf build-bench

# The Debian packages xelbdevmgrx_<version>_amd64.deb (the bridge) and
# xelbdevmgrx-gui_<version>_amd64.deb (its window), in the top folder: a
# Release build in build-deb/ with Debian's hardening flags, packed by CPack,
# then checked (tests/packaging: lintian, the desktop entry, the unit, the
# unpacked programs, no GUI library in the bridge).
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb: deps
	cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build build-deb -j $(JOBS)
	rm -f build-deb/package/*.deb
	cd build-deb && cpack -G DEB -B package
	rm -f xelbdevmgrx_*_amd64.deb xelbdevmgrx-gui_*_amd64.deb
	cp build-deb/package/xelbdevmgrx_*_amd64.deb build-deb/package/xelbdevmgrx-gui_*_amd64.deb .
	XELB_DEB_DIR="$(CURDIR)/build-deb/package" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
	  tests/packaging

fuzz-build: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DXELB_FUZZ=ON -DXELB_WERROR=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-short: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_SHORT_SECONDS) $(FUZZ_TARGETS)

# Benchmarks from a Release build in build-bench: microbenchmarks, then the
# end-to-end run of the program on port 38144 (never while `make test` runs).
# Writes bench/results/latest.md.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXELB_BENCH=ON \
	  -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS) --target xelb_microbench xelbdevmgrx xelb
	bash bench/run.sh build-bench
