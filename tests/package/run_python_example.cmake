# Runs the README's Python script under `VESK_CLI sim --` and checks what it prints.
if(NOT VESK_CLI)
  message(STATUS "skipped: the vesk command is not built, so the script cannot meet the virtual instrument")
  return()
endif()
if(PRELOAD)
  set(ENV{LD_PRELOAD} ${PRELOAD})
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
execute_process(COMMAND ${VESK_CLI} sim --quiet -- ${PYTHON} ${SCRIPT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}${err}")
if(NOT rc EQUAL 0
   OR NOT out MATCHES "^instrument connected\nport /dev/tty[A-Za-z0-9]+, serial [^,]+, SDK [0-9.]+\n"
   OR NOT out MATCHES "amplitude = 5000 refused \\(-2\\): allowed -2000..2000 µV\n"
   OR NOT out MATCHES "\n[1-9][0-9]* frames played\ninstrument gone\n$")
  message(FATAL_ERROR "examples/play_sine.py: exit ${rc}")
endif()
