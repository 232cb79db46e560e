# Builds caller.c for the MSVC target with clang and links it with lld-link against VESK_SDK.lib,
# with /SAFESEH on x86, once plainly (caller.exe) and once with /DELAYLOAD:VESK_SDK.dll
# (caller_delayload.exe). kernel32.lib is written from a .def with llvm-dlltool, like the SDK's.
#   cmake -DCLANG=... -DLLD_LINK=... -DDLLTOOL=... -DX86=ON|OFF -DIMPORT_LIBRARY=... -DSOURCE_DIR=...
#         -DINCLUDE_DIR=... -DVERSION=... -DOUT=... -P link_callers.cmake
if(X86)
  set(triple i686-pc-windows-msvc)
  set(machine i386)
  set(kill_at -k)
  set(kernel32 "ExitProcess@4\nLoadLibraryA@4\nGetProcAddress@8\n")
  set(safeseh /safeseh)
else()
  set(triple x86_64-pc-windows-msvc)
  set(machine i386:x86-64)
  set(kill_at "")
  set(kernel32 "ExitProcess\nLoadLibraryA\nGetProcAddress\n")
  set(safeseh "")
endif()
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n${kernel32}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}\n${out}")
  endif()
endfunction()

run(${DLLTOOL} -m ${machine} ${kill_at} -d ${OUT}/kernel32.def -l ${OUT}/kernel32.lib)
set(cflags --target=${triple} -ffreestanding -std=c99 -O1 -Wall -Wextra -Werror)
run(${CLANG} ${cflags} -DVESK_EXPECTED_VERSION="${VERSION}" -I${INCLUDE_DIR}
    -c ${SOURCE_DIR}/caller.c -o ${OUT}/caller.obj)
run(${CLANG} ${cflags} -c ${SOURCE_DIR}/delay_helper.c -o ${OUT}/delay_helper.obj)
set(link ${LLD_LINK} /nologo /nodefaultlib /entry:callerEntry /subsystem:console ${safeseh})
run(${link} /out:${OUT}/caller.exe ${OUT}/caller.obj ${IMPORT_LIBRARY} ${OUT}/kernel32.lib)
run(${link} /delayload:VESK_SDK.dll /out:${OUT}/caller_delayload.exe ${OUT}/caller.obj
    ${OUT}/delay_helper.obj ${IMPORT_LIBRARY} ${OUT}/kernel32.lib)
