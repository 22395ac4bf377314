# The launcher's portable logic, with the command-line tail rule, which the
# Windows executable, the host tests and the benchmark's host pass all build;
# and what stands in for the C runtime in a Windows image.
set(LAUNCHER_LOGIC_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/launcher/launcher_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher/client_launch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher/error_reporter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/command_line.cpp)
set(WINDOWS_RUNTIME_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runtime/entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/stack_probe.S)
