# The compile and link settings of a runtime-free image: no C or C++ runtime,
# its own entry point, GUI subsystem for Windows Vista and later. The launcher
# uses them, and so does every program measured against it.
include_guard(GLOBAL)

# Every address in the small image is RIP-relative, so it has no pointer to
# relocate; no compiler identification strings either. For all of its code.
set(RUNTIME_FREE_CODE_OPTIONS -mcmodel=small -fno-ident)

function(add_runtime_free_executable target entry)
    add_executable(${target} WIN32 ${ARGN})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror ${RUNTIME_FREE_CODE_OPTIONS}
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    target_link_options(${target} PRIVATE
        -nostdlib -nostartfiles
        -Wl,-e,${entry}
        -Wl,--subsystem,windows
        -Wl,--major-os-version,6 -Wl,--minor-os-version,0
        -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
        # ASLR with high-entropy addresses, no-execute data, terminal-server
        # aware; ld marks x86-64 images large-address aware by itself.
        -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
        # Reserve and commit; the comma would split a -Wl, argument, and
        # SHELL: keeps CMake from folding the repeated -Xlinker.
        "SHELL:-Xlinker --stack -Xlinker 0x100000,0x1000"
        "SHELL:-Xlinker --heap -Xlinker 0x100000,0x1000"
        -s)
endfunction()
