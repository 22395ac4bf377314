# The launcher executable: no C or C++ runtime, its own entry point, and only
# kernel32 and user32 imported. libgcc brings the stack probe that the
# launcher's page-sized buffers need; it imports nothing.
add_executable(launcher WIN32
    src/platform/windows_entry.cpp
    src/platform/windows_memory.cpp)
set_target_properties(launcher PROPERTIES OUTPUT_NAME "Zorvane Launcher")
target_compile_options(launcher PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti)
target_link_options(launcher PRIVATE
    -nostdlib -nostartfiles
    -Wl,-e,LauncherEntry
    -Wl,--subsystem,windows
    -s)
target_link_libraries(launcher PRIVATE launcher_logic kernel32 user32 gcc)
