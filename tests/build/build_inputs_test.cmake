# Configures the project in scratch build trees and checks how the build
# inputs are judged: what a release build refuses, that a development key
# is generated once, kept private and compiled in, and which limits a build
# may set.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P build_inputs_test.cmake
cmake_minimum_required(VERSION 3.25)

set(key "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(https "https://updates.example.test/client-updates/playtest/")
set(failures 0)

function(configure name expect_success)
  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" -DKELVARIS_BUILD_TESTS=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_success AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: configuring failed:\n${err}")
  elseif(NOT expect_success AND rc EQUAL 0)
    message(SEND_ERROR "${name}: configuring succeeded but must fail")
  endif()
  set(last_output "${out}${err}" PARENT_SCOPE)
endfunction()

# Release builds refuse every development setting.
configure(release-no-key FALSE -DKELVARIS_RELEASE_BUILD=ON -DKELVARIS_BASE_URL=${https}
          -DKELVARIS_TEST_LOOPBACK_HTTP=OFF)
configure(release-http FALSE -DKELVARIS_RELEASE_BUILD=ON -DKELVARIS_PUBLIC_KEY_HEX=${key}
          -DKELVARIS_TEST_LOOPBACK_HTTP=OFF)
configure(release-loopback FALSE -DKELVARIS_RELEASE_BUILD=ON -DKELVARIS_PUBLIC_KEY_HEX=${key}
          -DKELVARIS_BASE_URL=${https} -DKELVARIS_TEST_LOOPBACK_HTTP=ON)
configure(release-ok TRUE -DKELVARIS_RELEASE_BUILD=ON -DKELVARIS_PUBLIC_KEY_HEX=${key}
          -DKELVARIS_BASE_URL=${https} -DKELVARIS_TEST_LOOPBACK_HTTP=OFF)
if(NOT EXISTS "${WORK_DIR}/release-ok/generated/compiled_policy.hpp")
  message(SEND_ERROR "release-ok: no compiled_policy.hpp")
else()
  file(READ "${WORK_DIR}/release-ok/generated/compiled_policy.hpp" header)
  foreach(expected "\"${key}\"" "\"${https}\"" "compiledTestLoopbackHttp = false")
    string(FIND "${header}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "release-ok: compiled_policy.hpp lacks ${expected}")
    endif()
  endforeach()
  if(EXISTS "${WORK_DIR}/release-ok/dev-keys")
    message(SEND_ERROR "release-ok: a development key was generated although a key was given")
  endif()
endif()

# Key texts that can never be a key are refused when configuring.
configure(key-short FALSE -DKELVARIS_PUBLIC_KEY_HEX=0123)
configure(key-quote FALSE "-DKELVARIS_PUBLIC_KEY_HEX=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\"")

# Without a key: a development key pair, private half 0600, warned about,
# compiled in and kept across configures.
configure(dev-key TRUE)
string(FIND "${last_output}" "DEVELOPMENT signing key" warned)
if(warned EQUAL -1)
  message(SEND_ERROR "dev-key: no development-key warning")
endif()
set(keys "${WORK_DIR}/dev-key/dev-keys")
file(READ "${keys}/public-key.hex" first)
string(STRIP "${first}" first)
if(NOT first MATCHES "^[0-9a-f]+$")
  message(SEND_ERROR "dev-key: public-key.hex is not lower-case hex: ${first}")
endif()
string(LENGTH "${first}" length)
if(NOT length EQUAL 64)
  message(SEND_ERROR "dev-key: public-key.hex is not 64 digits")
endif()
file(READ "${WORK_DIR}/dev-key/generated/compiled_policy.hpp" header)
string(FIND "${header}" "\"${first}\"" at)
if(at EQUAL -1)
  message(SEND_ERROR "dev-key: the development key is not compiled in")
endif()
execute_process(COMMAND stat -c %a "${keys}/signing-key.pem" OUTPUT_VARIABLE mode
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  message(SEND_ERROR "dev-key: signing-key.pem has mode ${mode}, not 600")
endif()
file(READ "${keys}/signing-key.pem" pem)
execute_process(COMMAND "${CMAKE_COMMAND}" "${WORK_DIR}/dev-key" RESULT_VARIABLE rc
                OUTPUT_QUIET ERROR_QUIET)
file(READ "${keys}/signing-key.pem" pem_again)
file(READ "${keys}/public-key.hex" second)
string(STRIP "${second}" second)
if(NOT rc EQUAL 0 OR NOT pem STREQUAL pem_again OR NOT first STREQUAL second)
  message(SEND_ERROR "dev-key: reconfiguring replaced the development key")
endif()

# Limits: whole numbers in their ranges, the file limit not above the total;
# the values reach the generated public header.
set(big "-DKELVARIS_MAX_FILE_BYTES=1099511627776" "-DKELVARIS_MAX_TOTAL_BYTES=1125899906842624")
configure(limits-raised TRUE -DKELVARIS_MAX_MANIFEST_BYTES=67108864 -DKELVARIS_MAX_FILES=1048576
          ${big})
file(READ "${WORK_DIR}/limits-raised/generated-limits/kelvaris/limits.hpp" header)
foreach(expected "maxManifestBytes = 67108864;" "maxFiles = 1048576;"
        "maxFileBytes = 1099511627776;" "maxTotalBytes = 1125899906842624;")
  string(FIND "${header}" "${expected}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "limits-raised: limits.hpp lacks ${expected}")
  endif()
endforeach()
foreach(refused
    "MANIFEST_BYTES=4095" "MANIFEST_BYTES=67108865" "MANIFEST_BYTES=0x80000"
    "MANIFEST_BYTES=" "FILES=0" "FILES=1048577" "FILES=-1" "FILES=08192" "FILES=8192.0"
    "FILE_BYTES=1099511627777" "TOTAL_BYTES=1125899906842625"
    "TOTAL_BYTES=99999999999999999999")
  string(MAKE_C_IDENTIFIER "limit-${refused}" name)
  configure(${name} FALSE "-DKELVARIS_MAX_${refused}")
endforeach()
configure(limit-file-above-total FALSE -DKELVARIS_MAX_FILE_BYTES=4096 -DKELVARIS_MAX_TOTAL_BYTES=4095)

file(REMOVE_RECURSE "${WORK_DIR}")
