# Whether compiler warnings fail the build (make check and CI turn it on), and
# the warning options of the project's own code: the images' in the spelling
# of their compiler, the host programs' (host tests, fuzz targets, the fake)
# with pedantic ISO C++ besides. Every build includes this file.
include_guard(GLOBAL)

option(LAUNCHER_WARNINGS_AS_ERRORS "Fail the build on compiler warnings (make check and CI)" OFF)

if(MSVC)
    set(RUNTIME_FREE_WARNING_OPTIONS /W4 $<$<BOOL:${LAUNCHER_WARNINGS_AS_ERRORS}>:/WX>)
else()
    set(RUNTIME_FREE_WARNING_OPTIONS -Wall -Wextra $<$<BOOL:${LAUNCHER_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
set(HOST_WARNING_OPTIONS -Wall -Wextra -Wpedantic $<$<BOOL:${LAUNCHER_WARNINGS_AS_ERRORS}>:-Werror>)
