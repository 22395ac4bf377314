# Cross-compiles for 64-bit Windows on the MSVC ABI with MSVC-style flags:
# clang 16 in cl mode, lld-link 16 and llvm-rc 16. There are no Windows SDK
# or MSVC headers here, and the launcher needs none.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER clang-cl-16)
set(CMAKE_CXX_COMPILER clang-cl-16)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link-16)
set(CMAKE_AR llvm-lib-16)
set(CMAKE_RC_COMPILER llvm-rc-16)
set(CMAKE_RC_FLAGS_INIT -no-preprocess)
set(CMAKE_MT llvm-mt-16)

# Without the SDK's libraries nothing links in CMake's checks; the launcher
# names what it imports.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
