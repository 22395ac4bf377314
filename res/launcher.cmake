# The launcher executable: the logic, the runtime stand-ins and the resources.
# It imports only kernel32 and user32.
include(${CMAKE_CURRENT_LIST_DIR}/image-settings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
# The stack probe is an assembly source (src/runtime/stack_probe.S), assembled
# for the target the compiler builds for.
set(CMAKE_ASM_COMPILER_TARGET "${CMAKE_CXX_COMPILER_TARGET}")
enable_language(RC ASM)

set(LAUNCHER_ICON "${CMAKE_CURRENT_LIST_DIR}/icon/zorvane.ico")
set(LAUNCHER_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/launcher.manifest")
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.manifest.in "${LAUNCHER_MANIFEST}" @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.rc.in "${CMAKE_CURRENT_BINARY_DIR}/launcher.rc" @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/launcher.rc" PROPERTIES
    OBJECT_DEPENDS "${LAUNCHER_MANIFEST};${LAUNCHER_ICON}")

add_runtime_free_executable(launcher LauncherEntry ${WINDOWS_RUNTIME_SOURCES} "${CMAKE_CURRENT_BINARY_DIR}/launcher.rc")
set_target_properties(launcher PROPERTIES OUTPUT_NAME "Zorvane Launcher")
target_include_directories(launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(launcher PRIVATE launcher_logic)

if(MSVC)
    # Import libraries made from the project's own lists of the functions it
    # uses, by the dlltool of the toolchain file's LLVM major; on Windows
    # without that toolchain file (Visual Studio), the SDK's own.
    if(LLVM_MAJOR)
        find_program(LAUNCHER_DLLTOOL NAMES llvm-dlltool-${LLVM_MAJOR} REQUIRED)
    endif()
    if(LAUNCHER_DLLTOOL)
        foreach(library kernel32 user32)
            set(import_library "${CMAKE_CURRENT_BINARY_DIR}/${library}.lib")
            add_custom_command(OUTPUT "${import_library}"
                COMMAND ${LAUNCHER_DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_LIST_DIR}/${library}.def -l "${import_library}"
                DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${library}.def
                VERBATIM)
            add_custom_target(${library}_import DEPENDS "${import_library}")
            add_dependencies(launcher ${library}_import)
            target_link_libraries(launcher PRIVATE "${import_library}")
        endforeach()
    else()
        target_link_libraries(launcher PRIVATE kernel32.lib user32.lib)
    endif()
else()
    target_link_libraries(launcher PRIVATE kernel32 user32)
endif()
