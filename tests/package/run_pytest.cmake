# Runs pytest on TESTS, under `VESK_CLI sim --` when VESK_CLI is given. Fails on any pytest exit
# other than 0, including 5 (no tests collected).
set(command ${PYTEST} -p no:cacheprovider -ra -q ${TESTS})
if(VESK_CLI)
  set(command ${VESK_CLI} sim --quiet -- ${command})
else()
  message(STATUS "the vesk command is not built: tests needing the virtual instrument are skipped")
endif()
if(PRELOAD)
  # A sanitized library loaded into the (unsanitized) interpreter needs its runtime first.
  set(ENV{LD_PRELOAD} ${PRELOAD})
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pytest failed: exit ${rc}")
endif()
