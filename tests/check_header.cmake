# Compiles the public header alone, as the first and only include of a translation unit, with
# each compiler given: as C99 with the C compilers, as C++11 with the C++ ones, warnings as
# errors. A header that leans on something its user happened to include first fails here.
# An entry may carry options, e.g. "clang --target=i686-pc-windows-msvc -ffreestanding" (the MSVC
# target without its C library: only the compiler's own headers).
#   cmake -DCOMPILERS="cc|c++|x86_64-w64-mingw32-gcc-posix|..." -DHEADER_DIR=... -DWORK_DIR=...
#         -P check_header.cmake
string(REPLACE "|" ";" compilers "${COMPILERS}")
file(MAKE_DIRECTORY ${WORK_DIR})
set(source_c ${WORK_DIR}/header_alone.c)
set(source_cxx ${WORK_DIR}/header_alone.cpp)
set(body "#include \"vesk_sdk.h\"\nvesk_char16 path[] = {0};\nVeskConnectCallback callback = 0;\n")
file(WRITE ${source_c} "${body}")
file(WRITE ${source_cxx} "${body}")
set(checked "")
foreach(entry IN LISTS compilers)
  separate_arguments(command UNIX_COMMAND "${entry}")
  list(GET command 0 compiler)
  if(compiler MATCHES "\\+\\+(-posix)?$")
    set(source ${source_cxx})
    set(standard -std=c++11)
  else()
    set(source ${source_c})
    set(standard -std=c99)
  endif()
  execute_process(COMMAND ${command} ${standard} -Wall -Wextra -Wpedantic -Werror -fsyntax-only
                          -I${HEADER_DIR} ${source}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vesk_sdk.h alone does not compile with ${entry} ${standard}:\n${out}")
  endif()
  list(APPEND checked "${entry} ${standard}")
endforeach()
list(JOIN checked ", " checked)
message(STATUS "vesk_sdk.h compiles alone with ${checked}")
