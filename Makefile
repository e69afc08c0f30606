# The commands of the README:
#   make demo     install what is missing, build veldrun and veldlab, run veldrun against the demo lab
#   make check    install what is missing, build the default and asan presets, run every test
#   make package  build the default preset and its Debian package (build/default/package/*.deb)
# and for longer fuzzing runs (docs/fuzzing.md):
#   make fuzz     build the fuzz preset (clang) and run every fuzz target FUZZ_SECONDS each
#                 (FUZZ_TARGETS=a,b picks targets; FUZZ_MERGE=1 adds new coverage to the corpora)
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_MERGE ?=

.PHONY: deps build build-asan check demo package clean fuzz

deps:
	./scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

check: build build-asan
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/fuzz-campaign --build build/fuzz --seconds $(FUZZ_SECONDS) \
	  $(if $(FUZZ_TARGETS),--targets $(FUZZ_TARGETS)) $(if $(FUZZ_MERGE),--merge)

package: build
	cmake --build --preset default --target package

# The demo builds only the programs it runs (and the libraries they link), not the
# tests, fuzz targets, benchmarks or the ARM boot stage.
DEMO_TARGETS = veldrun veldlab

demo: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target $(DEMO_TARGETS)
	./scripts/demo

clean:
	rm -rf build
