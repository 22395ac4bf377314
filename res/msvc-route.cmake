# The one MSVC-ABI route that builds this image: clang-cl with lld-link.
# Microsoft's cl.exe cannot assemble the GNU-syntax stack probe, and
# Microsoft's link.exe knows no /TIMESTAMP:0, so either would fail late, in
# the middle of a build; they are refused here, in one line, at configure
# time (the leading blank keeps CMake from folding the line).
include_guard(GLOBAL)

function(refuse_unsupported_msvc_route compiler_id linker)
    if(NOT compiler_id STREQUAL "Clang")
        message(FATAL_ERROR " the MSVC-ABI build needs clang-cl, not ${compiler_id}'s cl.exe (Visual Studio's \"C++ Clang tools for Windows\" component installs clang-cl and lld-link)")
    endif()
    get_filename_component(linker_name "${linker}" NAME)
    if(NOT linker_name MATCHES "^lld-link")
        message(FATAL_ERROR " the MSVC-ABI build links with lld-link, not ${linker_name}: set CMAKE_LINKER to lld-link")
    endif()
endfunction()
