# Moves the debug sections of one Windows program into <program>.debug beside
# it, in place:
#
#   cmake -DOBJCOPY=<x86_64-w64-mingw32-objcopy> -DPROGRAM=<file.exe>
#         -DSPLIT=<1 or 0> -P SplitWindowsSymbols.cmake
#
# With SPLIT 0 (a Debug build) the program keeps its symbols inside, and a
# .debug file left by another configuration is removed, so none stays that
# does not match the program. Run by the build after each link of a shipped
# program (cmake/WindowsPrograms.cmake), before it is signed:
# the signature covers the program as shipped. The program keeps a
# .gnu_debuglink section naming the .debug file and its checksum, so a
# debugger or a crash dump's analysis finds the symbols of exactly this build
# when the file is put beside it. When a step fails, the program and the
# .debug file are deleted, so that no half-made pair stays and the next build
# links the program again.

foreach(required OBJCOPY PROGRAM)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "SplitWindowsSymbols.cmake: ${required} is not set")
  endif()
endforeach()

get_filename_component(program_name "${PROGRAM}" NAME)
set(symbols "${PROGRAM}.debug")
set(stripped "${PROGRAM}.stripping")
file(REMOVE "${symbols}" "${stripped}")
if(NOT SPLIT)
  return()
endif()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    file(REMOVE "${symbols}" "${stripped}" "${PROGRAM}")
    message(FATAL_ERROR "${program_name}: ${what} failed (the program was removed):\n${out}")
  endif()
endfunction()

run_step("keeping its symbols" "${OBJCOPY}" --only-keep-debug "${PROGRAM}" "${symbols}")
# --strip-all: the symbol table goes with the debug sections; both are in
# the .debug file.
run_step("stripping" "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${symbols}"
  "${PROGRAM}" "${stripped}")
file(RENAME "${stripped}" "${PROGRAM}")
file(SIZE "${PROGRAM}" program_size)
file(SIZE "${symbols}" symbols_size)
message(STATUS "${program_name}: stripped to ${program_size} bytes, symbols in ${program_name}.debug (${symbols_size} bytes)")
