# Targets: test, all (the default: gcc), clang, clang-cl, check, mutate, fuzz, proof, dist,
# verify, bench, bench-programs, rehearse, clean, distclean; README.md says what each does,
# docs/building.md the settings (VERSION, LAUNCHER_SIGN_*, ...) and docs/testing.md the tests.
# Every setting reaches its program exactly as given: see "Settings are text" below.

PYTHON := /usr/bin/python3
export WERROR := OFF
BENCH_BUILD := build/bench
export FUZZ_SECONDS ?= 60

# Settings are text. make expands a value given on its command line wherever it is used or
# exported ($(shell ...) in it runs), and a value pasted into a recipe line is shell text. So each
# setting given on the command line or in the environment becomes its literal text ($(value)),
# is exported, and recipes read it from the environment as "$$NAME", never as $(NAME).
# LAUNCHER_SIGN_PASSWORD is not among them: it reaches dist's recipe alone (below).
SETTINGS := VERSION RELEASE VERIFY_COMMIT WERROR FUZZ_SECONDS BENCH_DOCS SOURCE_DATE_EPOCH LAUNCHER_ATTACH_SIGNATURE \
            $(filter-out LAUNCHER_SIGN_PASSWORD,$(filter LAUNCHER_SIGN_%,$(.VARIABLES)))
define literal_setting
ifneq ($(filter command line environment,$(origin $1)),)
override $1 := $$(value $1)
export $1
endif
endef
$(foreach name,$(SETTINGS),$(eval $(call literal_setting,$(name))))

# The LLVM major of every clang tool: this system's, which tools/host-system names, asked by the
# recipe shell where a recipe uses it (a $(shell) here would get make's exported values, a
# command-line value expanded: make 4.4 exports them to it). Empty on a host it refuses, whose
# package installs tools/install-packages refuses in one line.
LLVM := $$(tools/host-system llvm-major 2>/dev/null)
PACKAGES_gcc := g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
PACKAGES_clang := clang-$(LLVM) lld-$(LLVM) llvm-$(LLVM)
PACKAGES_clang-cl := clang-tools-$(LLVM) lld-$(LLVM) llvm-$(LLVM)
PACKAGES_host := g++ libgtest-dev libgmock-dev
PACKAGES_fuzz := clang-$(LLVM) libclang-rt-$(LLVM)-dev
PACKAGES_test := $(PACKAGES_gcc) $(PACKAGES_clang) $(PACKAGES_clang-cl) $(PACKAGES_host) $(PACKAGES_fuzz) wine wine64 osslsigncode openssl strace \
                 time git gpg gpg-agent openssh-client softhsm2 libengine-pkcs11-openssl python3-yaml

# make rehearse: the roots, the checkout and the windows job's Wine on this machine.
PACKAGES_rehearse := mmdebstrap git python3-yaml wine wine64

DIST_gcc := dist
DIST_clang := dist/clang
DIST_clang-cl := dist/clang-cl

.PHONY: all build-gcc build-clang build-clang-cl gcc clang clang-cl host fuzz-targets fuzz test-programs test check proof dist mutate bench clean distclean verify version-check settings-check rehearse

all: gcc

version-check:
	@tools/check-version "$$VERSION"

# The settings that are numbers or flags, checked before anything is built.
settings-check: version-check
	@case "$$FUZZ_SECONDS" in ''|0*|*[!0-9]*|???????*) \
	    echo "FUZZ_SECONDS must be a whole number of seconds from 1 to 999999" >&2; exit 2;; esac
	@case "$$BENCH_DOCS" in ''|0|1) ;; *) \
	    echo "BENCH_DOCS must be 1 (the benchmarks go to docs/), 0 or empty" >&2; exit 2;; esac

# build-NAME builds one toolchain's image in build/NAME; NAME also ships it to dist/.
build-gcc build-clang build-clang-cl: build-%: settings-check
	@tools/install-packages $(PACKAGES_$*)
	cmake --preset $* -DLAUNCHER_VERSION="$$VERSION" -DLAUNCHER_WARNINGS_AS_ERRORS="$$WERROR" >/dev/null
	cmake --build --preset $* --parallel

gcc clang clang-cl: %: build-%
	mkdir -p "$(DIST_$@)"
	cp "build/$@/Zorvane Launcher.exe" "$(DIST_$@)/Zorvane Launcher.exe"
	$(if $(filter gcc,$@),cp "build/gcc/Zorvane Launcher Conformance.exe" "dist/Zorvane Launcher Conformance.exe")

host:
	@tools/install-packages $(PACKAGES_host)
	cmake --preset host -DLAUNCHER_WARNINGS_AS_ERRORS="$$WERROR" >/dev/null
	cmake --build --preset host --parallel

# The fuzz targets: clang with libFuzzer on the host, in build/fuzz.
fuzz-targets: settings-check
	@tools/install-packages $(PACKAGES_fuzz)
	cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-$(LLVM) -DLAUNCHER_WARNINGS_AS_ERRORS="$$WERROR" >/dev/null
	cmake --build build/fuzz --parallel

fuzz: fuzz-targets
	$(PYTHON) -m tests.fuzz.run_fuzz --seconds="$$FUZZ_SECONDS"

test-programs: gcc
	cmake --build --preset gcc-tests --parallel
	cmake --preset gcc-unoptimised -DLAUNCHER_WARNINGS_AS_ERRORS="$$WERROR" >/dev/null
	cmake --build --preset gcc-unoptimised --parallel

check: export override WERROR := ON
check: export override VERSION :=
check:
	@tools/install-packages $(PACKAGES_test)
	@tools/install-action-validator
	$(MAKE) --no-print-directory -j --output-sync=target gcc clang clang-cl host fuzz-targets test-programs WERROR=ON VERSION=
	$(PYTHON) -m tests.check --all

proof: export override VERSION :=
proof:
	@tools/install-packages $(PACKAGES_gcc) wine wine64
	$(MAKE) --no-print-directory test-programs VERSION=
	$(PYTHON) -m tests.check --proof

# make dist is one recipe line: tools/release.py does the rest (the version check, the package
# installs, a build of its own, signing, release/<version>/), and runs each step without the
# signing password. So no $(shell) here (make exports to it whatever unexport says) and dist has
# no prerequisites (a target's variables reach theirs). A password on make's command line would
# sit in MAKEFLAGS of every recipe: refused. The shell installs Python first on a new machine.
ifeq ($(origin LAUNCHER_SIGN_PASSWORD),command line)
$(error LAUNCHER_SIGN_PASSWORD on make's command line reaches every recipe through MAKEFLAGS: give it in make's environment (read -rs password && LAUNCHER_SIGN_PASSWORD=$$password make dist ...))
endif
# A password in make's environment reaches dist's recipe line alone, not the recipes of other
# targets (make check, make verify, ...) started with it.
unexport LAUNCHER_SIGN_PASSWORD
dist: export LAUNCHER_SIGN_PASSWORD := $(value LAUNCHER_SIGN_PASSWORD)

dist:
	@[ -x $(PYTHON) ] || (unset LAUNCHER_SIGN_PASSWORD MAKEFLAGS MFLAGS MAKEOVERRIDES; exec tools/install-packages) && exec $(PYTHON) tools/release.py dist --packages "$(PACKAGES_gcc)"

# make verify RELEASE=release/<version> rebuilds a published release folder and compares it.
# A relative RELEASE names a folder in this tree. Started elsewhere (make -C), make cannot tell
# which folder a relative path meant, so it takes only an absolute one there; make was started
# here when the PWD it was given (the shell keeps PWD current) names this folder.
verify: export MAKE_STARTED_IN := $(value PWD)
verify:
	@[ -n "$$RELEASE" ] || { echo "make verify needs RELEASE=<release folder>" >&2; exit 2; }
	@case "$$RELEASE" in /*) ;; *) case "$$MAKE_STARTED_IN" in /*) [ "$$MAKE_STARTED_IN" -ef . ] && exit 0;; esac; \
	    echo "make verify: RELEASE is a relative path and make was not started in this tree (make -C?): give the release folder as an absolute path" >&2; exit 2;; esac
	@[ -x $(PYTHON) ] || tools/install-packages
	@$(PYTHON) tools/release.py verify --release="$$RELEASE" --packages "$(PACKAGES_gcc)"

# The workflow's jobs rehearsed for HEAD: .ci/rehearsal.py.
rehearse:
	@tools/install-packages $(PACKAGES_rehearse)
	@$(PYTHON) .ci/rehearsal.py

# The fast loop: the suites that need neither Wine nor a Windows image (tests/check.py --inner-loop).
# Its builds are make check's, warnings as errors, so that the two never rebuild for each other.
test: export override WERROR := ON
test: host fuzz-targets
	$(PYTHON) -m tests.check --inner-loop

# mutate runs make check's suites in copies of the tree, each bringing its own builds up to date.
mutate:
	@tools/install-packages $(PACKAGES_test)
	@tools/install-action-validator
	$(PYTHON) -m tools.mutate

# The benchmark's Windows programs alone (the driver, the client, the floors), for a run on Windows.
.PHONY: bench-programs
bench-programs:
	@tools/install-packages $(PACKAGES_gcc)
	cmake -S bench -B $(BENCH_BUILD)/windows "-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/windows --parallel

bench: gcc bench-programs
	@tools/install-packages valgrind wine wine64 python3-matplotlib
	cmake -S bench -B $(BENCH_BUILD)/host -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BENCH_BUILD)/host --parallel
	$(PYTHON) bench/run_bench.py --bench-build $(BENCH_BUILD) --launcher "dist/Zorvane Launcher.exe" \
	    --output $(if $(filter 1,$(BENCH_DOCS)),docs,$(BENCH_BUILD))/benchmarks.md

# Releases stay: only distclean removes release/.
clean:
	rm -rf build dist

distclean: clean
	rm -rf release
