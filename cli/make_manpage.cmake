# Writes the vesk(1) man page with help2man from the command's own help: the top level, then
# each subcommand's help as a section of its own. Run at build time: cmake -DVESK=... -DOUT=...
# -DHELP2MAN=... -P make_manpage.cmake
set(include ${OUT}.include)
set(text "[DESCRIPTION]\nvesk drives the VESK physiological signal simulator through the SDK's exported functions, against the instrument on USB or, with --virtual, the built-in virtual instrument.\n\n[SUBCOMMANDS]\n")
execute_process(COMMAND ${VESK} --help OUTPUT_VARIABLE top)
string(REGEX MATCH "Subcommands:\n(.*)" _ "${top}")
string(REGEX MATCHALL "\n  [a-z-]+" names "\n${CMAKE_MATCH_1}")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${VESK} ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    string(REPLACE "\\" "\\\\" help "${help}")
    string(APPEND text ".SS vesk ${name}\n.nf\n${help}\n.fi\n")
  endif()
endforeach()
file(WRITE ${include} "${text}")
execute_process(COMMAND ${HELP2MAN} --no-info --section 1 --name "drive the VESK physiological signal simulator"
                        --include ${include} --output ${OUT} ${VESK}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${err}")
endif()
