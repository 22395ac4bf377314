# Cross-compiles for 64-bit Windows with clang and lld of one LLVM major on the
# mingw-w64 ABI, with the mingw-w64 import libraries.

# Every LLVM program is named with this system's one LLVM major (llvm-major.cmake): an
# unversioned name runs whichever LLVM the system links it to.
include("${CMAKE_CURRENT_LIST_DIR}/llvm-major.cmake")

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER clang-${LLVM_MAJOR})
set(CMAKE_CXX_COMPILER clang++-${LLVM_MAJOR})
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER llvm-windres-${LLVM_MAJOR})
set(CMAKE_RC_FLAGS_INIT "--target=x86_64-w64-mingw32 --no-preprocess")
set(CMAKE_AR llvm-ar-${LLVM_MAJOR})
set(CMAKE_RANLIB llvm-ranlib-${LLVM_MAJOR})
# -fuse-ld=lld would run the unversioned ld.lld.
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld-${LLVM_MAJOR})

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# There is no libstdc++ or libgcc for clang here: the checks CMake makes
# compile without linking, and each target names what it imports.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
