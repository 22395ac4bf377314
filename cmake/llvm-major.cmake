# LLVM_MAJOR: the LLVM major of this host's system, as tools/host-system gives it (the one place
# that names each system's), so that every LLVM program of a clang build is named with it.
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../tools/host-system" llvm-major
                OUTPUT_VARIABLE LLVM_MAJOR ERROR_VARIABLE refused RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(failed)
    message(FATAL_ERROR "${refused}")
endif()
