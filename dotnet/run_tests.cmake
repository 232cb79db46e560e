# Compiles the binding with its tests and runs them with Mono. The assembly's .config maps the
# library name of the declarations (VESK_SDK, the DLL's name) to the shared library under test.
file(MAKE_DIRECTORY ${WORK_DIR})
file(GLOB sources ${SOURCE_DIR}/VeskSdk/*.cs ${SOURCE_DIR}/tests/*.cs)
set(program ${WORK_DIR}/VeskSdkTests.exe)
execute_process(COMMAND ${MCS} -nologo -warnaserror -out:${program} ${sources}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mcs failed: exit ${rc}")
endif()
file(WRITE ${program}.config
  "<configuration>\n  <dllmap dll=\"VESK_SDK\" target=\"${LIBRARY}\"/>\n</configuration>\n")
set(command ${MONO} ${program})
if(VESK_CLI)
  set(ENV{VESK_CLI} ${VESK_CLI})
  set(command ${VESK_CLI} sim --quiet -- ${command})
else()
  message(STATUS "the vesk command is not built: tests needing the virtual instrument are skipped")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the .NET binding's tests failed: exit ${rc}")
endif()
