# The launcher executable: no C or C++ runtime, its own entry point, and only
# kernel32 and user32 imported. libgcc brings the stack probe that the
# launcher's page-sized buffers need; it imports nothing.
enable_language(RC)

add_executable(launcher WIN32
    src/platform/windows_entry.cpp
    src/platform/windows_memory.cpp
    res/launcher.rc)
set_target_properties(launcher PROPERTIES OUTPUT_NAME "Zorvane Launcher")
set_source_files_properties(res/launcher.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/res/launcher.manifest;${CMAKE_CURRENT_SOURCE_DIR}/res/icon/zorvane.ico")
target_compile_options(launcher PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror -fno-exceptions -fno-rtti -mcmodel=small -fno-ident>)
target_link_options(launcher PRIVATE
    -nostdlib -nostartfiles
    -Wl,-e,LauncherEntry
    -Wl,--subsystem,windows
    # Windows Vista and later.
    -Wl,--major-os-version,6 -Wl,--minor-os-version,0
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
    # ASLR with high-entropy addresses, no-execute data, terminal-server aware;
    # ld marks x86-64 images large-address aware by itself.
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
    # Reserve and commit; the comma would split a -Wl, argument, and SHELL:
    # keeps CMake from folding the repeated -Xlinker.
    "SHELL:-Xlinker --stack -Xlinker 0x100000,0x1000"
    "SHELL:-Xlinker --heap -Xlinker 0x100000,0x1000"
    -s)
target_link_libraries(launcher PRIVATE launcher_logic kernel32 user32 gcc)
