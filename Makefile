# make               installs what is missing and builds dist/Zorvane Launcher.exe (GCC)
# make clang         the same image built by clang + lld: dist/clang/Zorvane Launcher.exe
# make clang-cl      the same image on the MSVC ABI: dist/clang-cl/Zorvane Launcher.exe
# make check         builds and runs every test; the last line is "N passed, M failed"
# make proof         the long Wine runs of the GNU image: thousands of command-line tails
#                    against the C runtime's, rounds of load and faults, every Windows version
# make dist          the release package: dist/Zorvane-Launcher-<version>.zip and dist/SHA256SUMS
# make mutate        puts each fault of tools/mutate.py into a copy of the tree; the tests must catch it
# make bench         times the launcher under Wine and writes docs/benchmarks.md and its plot
# make fuzz          runs each libFuzzer target for FUZZ_SECONDS (default 60) seconds
#
# VERSION=A.B.C.D stamps another version than the VERSION file's. The signing
# variables (LAUNCHER_SIGN_*) reach tools/release.py through the environment;
# no recipe here expands them.

PYTHON := /usr/bin/python3
VERSION ?=
WERROR := OFF
BENCH_BUILD := build/bench
FUZZ_SECONDS ?= 60

PACKAGES_gcc := g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
PACKAGES_clang := clang-16 lld-16 llvm-16
PACKAGES_clang-cl := clang-tools-16 lld-16 llvm-16
PACKAGES_host := g++ libgtest-dev libgmock-dev
PACKAGES_fuzz := clang-16 libclang-rt-16-dev
PACKAGES_test := $(PACKAGES_gcc) $(PACKAGES_clang) $(PACKAGES_clang-cl) $(PACKAGES_host) $(PACKAGES_fuzz) wine wine64 osslsigncode openssl

DIST_gcc := dist
DIST_clang := dist/clang
DIST_clang-cl := dist/clang-cl

.PHONY: all build-gcc build-clang build-clang-cl gcc clang clang-cl host fuzz-targets fuzz test-programs check proof dist mutate bench clean version-check

all: gcc

version-check:
	@tools/check-version "$(VERSION)"

# build-NAME builds one toolchain's image in build/NAME; NAME also ships it to dist/.
build-gcc build-clang build-clang-cl: build-%: version-check
	@tools/install-packages $(PACKAGES_$*)
	cmake --preset $* -DLAUNCHER_VERSION=$(VERSION) -DLAUNCHER_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build --preset $* --parallel

gcc clang clang-cl: %: build-%
	mkdir -p "$(DIST_$@)"
	cp "build/$@/Zorvane Launcher.exe" "$(DIST_$@)/Zorvane Launcher.exe"
	$(if $(filter gcc,$@),cp "build/gcc/Zorvane Launcher Conformance.exe" "dist/Zorvane Launcher Conformance.exe")

host:
	@tools/install-packages $(PACKAGES_host)
	cmake --preset host -DLAUNCHER_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build --preset host --parallel

# The fuzz targets: clang 16 with libFuzzer on the host, in build/fuzz.
fuzz-targets:
	@tools/install-packages $(PACKAGES_fuzz)
	cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DLAUNCHER_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build build/fuzz --parallel

fuzz: fuzz-targets
	$(PYTHON) tests/fuzz/run_fuzz.py --seconds $(FUZZ_SECONDS)

test-programs: gcc
	cmake --build --preset gcc-tests --parallel
	cmake --preset gcc-unoptimised -DLAUNCHER_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build --preset gcc-unoptimised --parallel

check: WERROR := ON
check: VERSION :=
check:
	@tools/install-packages $(PACKAGES_test)
	$(MAKE) --no-print-directory gcc clang clang-cl host fuzz-targets test-programs WERROR=ON VERSION=
	$(PYTHON) tests/check.py --all

proof: VERSION :=
proof:
	@tools/install-packages $(PACKAGES_gcc) wine wine64
	$(MAKE) --no-print-directory test-programs VERSION=
	$(PYTHON) tests/check.py --proof

# make dist refuses a bad VERSION, uncommitted changes, a tree without a release time and signing
# variables that do not fit together while this file is read, so that a refusal is one line and
# nothing is built. $(shell) sees only make's own environment: what was given on make's command
# line is handed over here, the password only as given or not.
ifneq ($(filter dist,$(MAKECMDGOALS)),)
quote = '$(subst ','\'',$(1))'
DIST_SETTINGS := SOURCE_DATE_EPOCH LAUNCHER_SIGN_PKCS12 LAUNCHER_SIGN_URL LAUNCHER_SIGN_TIMESTAMP_URL \
                 LAUNCHER_SIGN_CAFILE LAUNCHER_ATTACH_SIGNATURE
# (Without Python yet, on a new machine, the package step checks the same after the build.)
DIST_REFUSAL := $(shell { tools/check-version $(call quote,$(VERSION)) && $(if $(wildcard $(PYTHON)), \
    env $(foreach name,$(DIST_SETTINGS),$(name)=$(call quote,$($(name)))) $(PYTHON) tools/release.py preflight \
    $(if $(value LAUNCHER_SIGN_PASSWORD),--password-given),true); } 2>&1 >/dev/null)
ifneq ($(DIST_REFUSAL),)
$(error $(DIST_REFUSAL))
endif
endif

dist:
	@tools/install-packages osslsigncode
	$(MAKE) --no-print-directory build-gcc VERSION=$(VERSION)
	$(PYTHON) tools/release.py package --require-clean --expect-version "$(VERSION)"

mutate:
	@tools/install-packages $(PACKAGES_gcc) $(PACKAGES_host) wine wine64
	$(PYTHON) tools/mutate.py

bench: gcc
	@tools/install-packages valgrind wine wine64 python3-matplotlib
	cmake -S bench -B $(BENCH_BUILD)/windows -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/windows --parallel
	cmake -S bench -B $(BENCH_BUILD)/host -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/host --parallel
	$(PYTHON) bench/run_bench.py --bench-build $(BENCH_BUILD) --launcher "dist/Zorvane Launcher.exe" --output docs/benchmarks.md

clean:
	rm -rf build dist
