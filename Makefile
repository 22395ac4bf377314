# make               installs what is missing and builds dist/Zorvane Launcher.exe (GCC)
# make clang         the same image built by clang + lld: dist/clang/Zorvane Launcher.exe
# make clang-cl      the same image on the MSVC ABI: dist/clang-cl/Zorvane Launcher.exe
# make check         builds and runs every test; the last line is "N passed, M failed"
# make proof         the long Wine runs of the GNU image: thousands of command-line tails
#                    against the C runtime's, rounds of load and faults, every Windows version
# make dist          the release package: dist/Zorvane-Launcher-<version>.zip and dist/SHA256SUMS
# make bench         times the launcher under Wine and writes docs/benchmarks.md
#
# VERSION=A.B.C.D stamps another version than the VERSION file's. The signing
# variables (LAUNCHER_SIGN_*) reach tools/release.py through the environment;
# no recipe here expands them.

PYTHON := /usr/bin/python3
VERSION ?=
WERROR := OFF
BENCH_BUILD := build/bench

PACKAGES_gcc := g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
PACKAGES_clang := clang-16 lld-16 llvm-16
PACKAGES_clang-cl := clang-tools-16 lld-16 llvm-16
PACKAGES_host := g++ libgtest-dev libgmock-dev
PACKAGES_test := $(PACKAGES_gcc) $(PACKAGES_clang) $(PACKAGES_clang-cl) $(PACKAGES_host) wine wine64 osslsigncode openssl

DIST_gcc := dist
DIST_clang := dist/clang
DIST_clang-cl := dist/clang-cl

.PHONY: all gcc clang clang-cl host test-programs check proof dist bench clean version-check

all: gcc

version-check:
	@tools/check-version "$(VERSION)"

gcc clang clang-cl: version-check
	@tools/install-packages $(PACKAGES_$@)
	cmake --preset $@ -DLAUNCHER_VERSION=$(VERSION) -DLAUNCHER_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build --preset $@ --parallel
	mkdir -p "$(DIST_$@)"
	cp "build/$@/Zorvane Launcher.exe" "$(DIST_$@)/Zorvane Launcher.exe"

host:
	@tools/install-packages $(PACKAGES_host)
	cmake --preset host -DLAUNCHER_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build --preset host --parallel

test-programs: gcc
	cmake --build --preset gcc-tests --parallel

check: WERROR := ON
check: VERSION :=
check:
	@tools/install-packages $(PACKAGES_test)
	$(MAKE) --no-print-directory gcc clang clang-cl host test-programs WERROR=ON VERSION=
	$(PYTHON) tests/check.py --all

proof: VERSION :=
proof:
	@tools/install-packages $(PACKAGES_gcc) wine wine64
	$(MAKE) --no-print-directory test-programs VERSION=
	$(PYTHON) tests/check.py --proof

dist: version-check
	$(PYTHON) tools/release.py --require-clean --version "$(VERSION)"

bench: gcc
	@tools/install-packages valgrind wine wine64
	cmake -S bench -B $(BENCH_BUILD)/windows -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/windows --parallel
	cmake -S bench -B $(BENCH_BUILD)/host -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/host --parallel
	$(PYTHON) bench/run_bench.py --bench-build $(BENCH_BUILD) --launcher "dist/Zorvane Launcher.exe" --output docs/benchmarks.md

clean:
	rm -rf build dist
