# Run by ctest (see CMakeLists.txt here). Fails with the first thing that is missing or wrong.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)  # run(<what> COMMAND ...): the command must succeed; its output is kept in `out`
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGV0} failed (${rc}):\n${o}\n${e}")
  endif()
  set(out "${o}" PARENT_SCOPE)
endfunction()

# 1. What `cmake --install` puts in place.
run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(expected
  ${INCLUDEDIR}/vesk_sdk.h
  ${LIBDIR}/libvesk_sdk.so.${VERSION}
  ${LIBDIR}/libvesk_sdk.so.${SOVERSION}
  ${LIBDIR}/libvesk_sdk.so
  ${LIBDIR}/cmake/VESK_SDK/VESK_SDKConfig.cmake
  ${LIBDIR}/cmake/VESK_SDK/VESK_SDKConfigVersion.cmake
  ${LIBDIR}/cmake/VESK_SDK/VESK_SDKTargets.cmake
  ${LIBDIR}/pkgconfig/vesk_sdk.pc)
if(VESK_CLI)
  list(APPEND expected ${BINDIR}/vesk ${DATADIR}/bash-completion/completions/vesk)
  if(MANPAGE)
    list(APPEND expected ${MANDIR}/man1/vesk.1)
  endif()
endif()
if(PYTHON_DIR)
  list(APPEND expected ${PYTHON_DIR}/vesk_sdk/__init__.py ${PYTHON_DIR}/vesk_sdk/py.typed)
endif()
foreach(f IN LISTS expected)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ_SYMLINK ${prefix}/${LIBDIR}/libvesk_sdk.so.${SOVERSION} target)
if(NOT target STREQUAL "libvesk_sdk.so.${VERSION}")
  message(FATAL_ERROR "libvesk_sdk.so.${SOVERSION} points to ${target}")
endif()

# The installed Python package finds the installed library by itself (a sanitized library
# cannot be loaded into a plain interpreter).
if(PYTHON_DIR AND PYTHON AND NOT SANITIZE)
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  unset(ENV{VESK_SDK_LIBRARY})
  run("import the installed package" COMMAND ${PYTHON} -c
    "import vesk_sdk; print(vesk_sdk.sdk_version(), vesk_sdk.locate_library())")
  if(NOT out MATCHES "^${VERSION} ${prefix}/${LIBDIR}/libvesk_sdk")
    message(FATAL_ERROR "the installed package found: ${out}")
  endif()
  unset(ENV{PYTHONPATH})
endif()

# Sanitized builds: the consumer must carry the same runtime as the library it links.
set(cflags "-std=c11 -Wall -Wextra -Wpedantic -Werror")
if(SANITIZE)
  string(APPEND cflags " -fsanitize=${SANITIZE}")
endif()

# 2. find_package(VESK_SDK): the consumer project gets the imported target.
set(cmake_build ${WORK_DIR}/cmake-consumer)
run("configure the find_package consumer" COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR}
  -B ${cmake_build} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_C_FLAGS=${cflags} -DEXAMPLE=${EXAMPLE} -DEXPECTED_VERSION=${VERSION})
run("build the find_package consumer" COMMAND ${CMAKE_COMMAND} --build ${cmake_build})

# 3. pkg-config: flags from the installed .pc, wherever the prefix lies.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config --modversion" COMMAND ${PKG_CONFIG} --modversion vesk_sdk)
string(STRIP "${out}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports ${modversion}, expected ${VERSION}")
endif()
run("pkg-config --cflags --libs" COMMAND ${PKG_CONFIG} --cflags --libs vesk_sdk)
separate_arguments(pc_flags UNIX_COMMAND "${out}")
separate_arguments(cflag_list UNIX_COMMAND "${cflags}")
set(pc_program ${WORK_DIR}/play_sine_pc)
run("cc with pkg-config flags" COMMAND ${C_COMPILER} ${cflag_list} ${EXAMPLE} ${pc_flags}
  -o ${pc_program})

# 4. Run both builds. Without an instrument the program must report the installed version and
# exit 1; under `vesk sim --` it must connect, play and close. The CMake build finds the library
# through its build RPATH; the pkg-config build through the loader path.
set(cmake_program ${cmake_build}/play_sine)
foreach(program ${cmake_program} ${pc_program})
  if(program STREQUAL "${pc_program}")
    set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
  endif()
  execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 1 OR NOT o MATCHES "VESK SDK ${VERSION}\n" OR NOT e MATCHES "no instrument")
    message(FATAL_ERROR "${program} without an instrument: exit ${rc}\n${o}\n${e}")
  endif()
  if(VESK_CLI)
    execute_process(COMMAND ${VESK_CLI} sim -- ${program}
      RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
    if(NOT rc EQUAL 0 OR NOT o MATCHES "instrument connected\n"
       OR NOT o MATCHES "result 0, [1-9][0-9]* frames played\ninstrument gone\n")
      message(FATAL_ERROR "${program} under vesk sim: exit ${rc}\n${o}\n${e}")
    endif()
    message(STATUS "${program} under vesk sim:\n${o}")
  else()
    message(STATUS "${program}: the vesk command is not built; not run against the virtual instrument")
  endif()
endforeach()
