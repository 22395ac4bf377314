# Cross-compiles for 64-bit Windows on the MSVC ABI with MSVC-style flags:
# clang in cl mode, lld-link and llvm-rc, all of one LLVM major. There are no
# Windows SDK or MSVC headers here, and the launcher needs none.

# Every LLVM program is named with this system's one LLVM major (llvm-major.cmake): an
# unversioned name runs whichever LLVM the system links it to.
include("${CMAKE_CURRENT_LIST_DIR}/llvm-major.cmake")

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER clang-cl-${LLVM_MAJOR})
set(CMAKE_CXX_COMPILER clang-cl-${LLVM_MAJOR})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link-${LLVM_MAJOR})
set(CMAKE_AR llvm-lib-${LLVM_MAJOR})
# llvm-rc preprocesses its input once more (CMake drops -no-preprocess from its
# command) with the clang beside the path it was started by, else with the
# unversioned clang on PATH: started from its major's folder, it finds that
# major's clang.
set(CMAKE_RC_COMPILER /usr/lib/llvm-${LLVM_MAJOR}/bin/llvm-rc)
set(CMAKE_RC_FLAGS_INIT -no-preprocess)
set(CMAKE_MT llvm-mt-${LLVM_MAJOR})

# Without the SDK's libraries nothing links in CMake's checks; the launcher
# names what it imports.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
