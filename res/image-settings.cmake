# The compile and link settings of a runtime-free image: no C or C++ runtime,
# its own entry point, GUI subsystem for Windows Vista and later, no link
# timestamp. The launcher uses them, and so does every program measured
# against it. GNU-style drivers (gcc, clang) and clang-cl take the same
# settings in their own spelling.
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/warnings.cmake)
# The PE checksum step needs only the interpreter's path: find_package(Python3)
# would also start it six times to ask for its library folders, half a
# second of every configure.
find_program(Python3_EXECUTABLE NAMES python3 REQUIRED)

if(MSVC)
    include(${CMAKE_CURRENT_LIST_DIR}/msvc-route.cmake)
    refuse_unsupported_msvc_route("${CMAKE_CXX_COMPILER_ID}" "${CMAKE_LINKER}")
    # No buffer-security cookies and no default libraries named in the
    # objects: there is no runtime to provide either.
    set(RUNTIME_FREE_CODE_OPTIONS /GS- /Zl $<$<COMPILE_LANGUAGE:CXX>:/EHs-c- /GR->)
else()
    # Every address in the small image is RIP-relative, so it has no pointer
    # to relocate; no compiler identification strings either.
    set(RUNTIME_FREE_CODE_OPTIONS -mcmodel=small -fno-ident $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endif()

function(add_runtime_free_executable target entry)
    add_executable(${target} WIN32 ${ARGN})
    target_compile_options(${target} PRIVATE ${RUNTIME_FREE_WARNING_OPTIONS} ${RUNTIME_FREE_CODE_OPTIONS})
    if(MSVC)
        target_link_options(${target} PRIVATE
            /NODEFAULTLIB /ENTRY:${entry}
            /SUBSYSTEM:WINDOWS,6.0 /OSVERSION:6.0
            /DYNAMICBASE /HIGHENTROPYVA /NXCOMPAT /TSAWARE /LARGEADDRESSAWARE
            /STACK:0x100000,0x1000 /HEAP:0x100000,0x1000
            /MANIFEST:NO /DEBUG:NONE /INCREMENTAL:NO
            /TIMESTAMP:0)
    else()
        target_link_options(${target} PRIVATE
            -nostdlib -nostartfiles
            -Wl,-e,${entry}
            -Wl,--subsystem,windows
            -Wl,--major-os-version,6 -Wl,--minor-os-version,0
            -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
            # ASLR with high-entropy addresses, no-execute data, terminal-server
            # aware; GNU ld marks x86-64 images large-address aware by itself.
            -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
            # Reserve and commit; the comma would split a -Wl, argument, and
            # SHELL: keeps CMake from folding the repeated -Xlinker.
            "SHELL:-Xlinker --stack -Xlinker 0x100000,0x1000"
            "SHELL:-Xlinker --heap -Xlinker 0x100000,0x1000"
            -Wl,--no-insert-timestamp
            -s)
    endif()
    # lld writes no PE checksum; every image gets one computed after its link.
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/pe_checksum.py $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()
