# Signs one Windows program with Authenticode (osslsigncode), in place:
#
#   cmake -DOSSLSIGNCODE=... -DPROGRAM=<file.exe> -DNAME=<description>
#         (-DCERT=<chain> -DKEY=<key> | -DPKCS12=<file>) [-DPASSWORD_FILE=<file>]
#         [-DTIMESTAMP_URL=<RFC 3161 server>] -P SignWindowsProgram.cmake
#
# Run by the build after each link of a signed program (cmake/WindowsPrograms.cmake).
# The signature is SHA-256. When signing fails the program is deleted, so that
# no unsigned file stays where a signed one is expected and the next build
# links and signs it again.

foreach(required OSSLSIGNCODE PROGRAM NAME)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "SignWindowsProgram.cmake: ${required} is not set")
  endif()
endforeach()

set(command "${OSSLSIGNCODE}" sign -h sha256 -n "${NAME}")
if(NOT "${PKCS12}" STREQUAL "")
  list(APPEND command -pkcs12 "${PKCS12}")
else()
  list(APPEND command -certs "${CERT}" -key "${KEY}")
endif()
if(NOT "${PASSWORD_FILE}" STREQUAL "")
  list(APPEND command -readpass "${PASSWORD_FILE}")
endif()
if(NOT "${TIMESTAMP_URL}" STREQUAL "")
  list(APPEND command -ts "${TIMESTAMP_URL}")
endif()
set(signed "${PROGRAM}.signing")
file(REMOVE "${signed}")
list(APPEND command -in "${PROGRAM}" -out "${signed}")

get_filename_component(program_name "${PROGRAM}" NAME)
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS "${signed}")
  file(REMOVE "${signed}" "${PROGRAM}")
  message(FATAL_ERROR "${program_name}: signing failed (the unsigned program was removed):\n${out}")
endif()
file(RENAME "${signed}" "${PROGRAM}")
file(CHMOD "${PROGRAM}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if("${TIMESTAMP_URL}" STREQUAL "")
  message(STATUS "${program_name}: signed with Authenticode (no time stamp)")
else()
  message(STATUS "${program_name}: signed with Authenticode, time-stamped by ${TIMESTAMP_URL}")
endif()
