# The launcher executable. It imports only kernel32 and user32; libgcc brings
# the stack probe that the launcher's page-sized buffers need and imports
# nothing.
include(${CMAKE_CURRENT_LIST_DIR}/image-settings.cmake)
enable_language(RC)

add_runtime_free_executable(launcher LauncherEntry
    src/platform/windows_entry.cpp
    src/platform/windows_memory.cpp
    res/launcher.rc)
set_target_properties(launcher PROPERTIES OUTPUT_NAME "Zorvane Launcher")
set_source_files_properties(res/launcher.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/res/launcher.manifest;${CMAKE_CURRENT_SOURCE_DIR}/res/icon/zorvane.ico")
target_link_libraries(launcher PRIVATE launcher_logic kernel32 user32 gcc)
