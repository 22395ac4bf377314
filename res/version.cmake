# The version the image carries. It lives in the VERSION file; a build may
# stamp another one with -DLAUNCHER_VERSION=A.B.C.D (the Makefile passes it
# on every configure, empty when not given, so no stamp lingers in a cache).
include_guard(GLOBAL)

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../VERSION" LAUNCHER_DEFAULT_VERSION LIMIT_COUNT 1)
set(LAUNCHER_VERSION "" CACHE STRING "Version to stamp, four numbers 0-65535 with dots; empty for the VERSION file's")
if(LAUNCHER_VERSION STREQUAL "")
    set(LAUNCHER_IMAGE_VERSION "${LAUNCHER_DEFAULT_VERSION}")
else()
    set(LAUNCHER_IMAGE_VERSION "${LAUNCHER_VERSION}")
endif()

set(version_valid FALSE)
if(LAUNCHER_IMAGE_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    set(version_valid TRUE)
    foreach(number ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
        if(number GREATER 65535)
            set(version_valid FALSE)
        endif()
    endforeach()
endif()
if(NOT version_valid)
    message(FATAL_ERROR "VERSION must be four numbers from 0 to 65535 separated by dots, not '${LAUNCHER_IMAGE_VERSION}'")
endif()
string(REPLACE "." "," LAUNCHER_VERSION_NUMBERS "${LAUNCHER_IMAGE_VERSION}")
