# make        installs what is missing and builds dist/Zorvane Launcher.exe
# make check  builds and runs every test; the last line is "N passed, M failed"
# make bench  builds, then times the launcher under Wine and writes docs/benchmarks.md

WINDOWS_BUILD := build/windows
HOST_BUILD := build/host
BENCH_BUILD := build/bench
PYTHON := /usr/bin/python3

.PHONY: all packages windows host check bench clean

all: windows

packages:
	@tools/install-packages

windows: packages
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(WINDOWS_BUILD) --parallel
	mkdir -p dist
	cp "$(WINDOWS_BUILD)/Zorvane Launcher.exe" "dist/Zorvane Launcher.exe"

host: packages
	cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(HOST_BUILD) --parallel

check: windows host
	$(PYTHON) tests/check.py --host-build $(HOST_BUILD) --windows-build $(WINDOWS_BUILD)

bench: windows
	@tools/install-packages valgrind
	cmake -S bench -B $(BENCH_BUILD)/windows -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/windows --parallel
	cmake -S bench -B $(BENCH_BUILD)/host -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/host --parallel
	$(PYTHON) bench/run_bench.py --bench-build $(BENCH_BUILD) --launcher "dist/Zorvane Launcher.exe" --output docs/benchmarks.md

clean:
	rm -rf build dist
