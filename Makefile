# The commands of the README:
#   make demo     install what is missing, build, run veldrun against the built-in demo lab
#   make check    install what is missing, build the default and asan presets, run every test
#   make package  build the default preset and its Debian package (build/default/package/*.deb)
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan check demo package clean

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

package: build
	cmake --build --preset default --target package

demo: build
	./scripts/demo

clean:
	rm -rf build
