# The launcher's logic, which the Windows executable, the host tests and the
# benchmark's host pass all build.
set(LAUNCHER_LOGIC_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/launcher/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher/client_launch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher/error_reporter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/command_line.cpp)
