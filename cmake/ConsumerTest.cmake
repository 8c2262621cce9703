# Test driver (cmake -P): installs this build into a fresh prefix, builds the
# consumer project in tests/consumer against it and checks what it prints,
# the build's limits included; then builds it once more against a header of
# other limits, which must not link.
# Inputs: KELVARIS_BUILD_DIR, KELVARIS_CONSUMER_SOURCE, KELVARIS_WORK_DIR,
# KELVARIS_LIMITS (the build's four limits, space-separated).
foreach(input KELVARIS_BUILD_DIR KELVARIS_CONSUMER_SOURCE KELVARIS_WORK_DIR KELVARIS_LIMITS)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "${input} is not set")
  endif()
endforeach()

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

set(prefix "${KELVARIS_WORK_DIR}/prefix")
set(build "${KELVARIS_WORK_DIR}/build")
file(REMOVE_RECURSE "${KELVARIS_WORK_DIR}")

step("${CMAKE_COMMAND}" --install "${KELVARIS_BUILD_DIR}" --prefix "${prefix}")
foreach(installed bin/kelvaris-bootstrap include/kelvaris/update.hpp include/kelvaris/http_update.hpp)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

step("${CMAKE_COMMAND}" -S "${KELVARIS_CONSUMER_SOURCE}" -B "${build}" "-DCMAKE_PREFIX_PATH=${prefix}")
step("${CMAKE_COMMAND}" --build "${build}")

execute_process(COMMAND "${build}/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
set(expected "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\nno_trusted_keys\n120000\n${KELVARIS_LIMITS}\n${KELVARIS_LIMITS}\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "the consumer printed:\n${out}\nexpected:\n${expected}")
endif()

# The installed header with a manifest limit one byte higher, found before
# the installed one: the program compiles, and linking it with this library
# fails on the symbol named after the limits.
set(other "${KELVARIS_WORK_DIR}/other-include")
file(READ "${prefix}/include/kelvaris/limits.hpp" header)
string(REGEX MATCH "maxManifestBytes = ([0-9]+);" found "${header}")
math(EXPR raised "${CMAKE_MATCH_1} + 1")
string(REPLACE "${CMAKE_MATCH_1}" "${raised}" header "${header}")
file(WRITE "${other}/kelvaris/limits.hpp" "${header}")
set(mismatched "${KELVARIS_WORK_DIR}/mismatched")
step("${CMAKE_COMMAND}" -S "${KELVARIS_CONSUMER_SOURCE}" -B "${mismatched}"
     "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_FLAGS=-I${other}")
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${mismatched}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "builtWithLimits_${raised}_")
  message(FATAL_ERROR "a consumer compiled against other limits linked, or failed otherwise (${rc}):\n${out}")
endif()
file(REMOVE_RECURSE "${KELVARIS_WORK_DIR}")
