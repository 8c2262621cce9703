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

# configure() with settings from an initial cache, for values that are lists:
# each further argument is SETTING=VALUE, "," in VALUE separating its items.
function(configure_settings name expect_success)
  set(cache "")
  foreach(assignment IN LISTS ARGN)
    string(FIND "${assignment}" "=" equals)
    string(SUBSTRING "${assignment}" 0 ${equals} setting)
    math(EXPR value_at "${equals} + 1")
    string(SUBSTRING "${assignment}" ${value_at} -1 value)
    string(REPLACE "," ";" value "${value}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(APPEND cache "set(${setting} \"${value}\" CACHE STRING \"\")\n")
  endforeach()
  file(WRITE "${WORK_DIR}/${name}.cache.cmake" "${cache}")
  configure(${name} ${expect_success} -C "${WORK_DIR}/${name}.cache.cmake")
  # Messages are wrapped at spaces: compared with the spacing undone.
  string(REGEX REPLACE "[ \n]+" " " output "${last_output}")
  set(last_output "${output}" PARENT_SCOPE)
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
  foreach(expected "\"${key}\"" "\"${https}\"" "compiledTestLoopbackHttp = false"
          "compiledOffline = false")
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

# A studio's own names, offline play and the bootstrap's release path: each
# reaches the compiled policy (offline play is off unless set, as release-ok
# shows).
configure_settings(studio-names TRUE KELVARIS_PRODUCT=emberfall KELVARIS_CHANNEL=live
  KELVARIS_KEY_ID=ember-live-2027 "KELVARIS_ENTRYPOINT=game/Ember Fall.exe"
  "KELVARIS_PRIVATE_FOLDER=Ember Works/Ember Fall/Live" "KELVARIS_EXACT_PATHS=settings.ini,LICENSE"
  "KELVARIS_PATH_PREFIXES=game/,assets/" KELVARIS_LAUNCHER_VERSION=18446744073709551615
  KELVARIS_COMPILED_OFFLINE=ON "KELVARIS_BOOTSTRAP_PATH=game/Ember Launcher.exe")
file(READ "${WORK_DIR}/studio-names/generated/compiled_policy.hpp" header)
foreach(expected "compiledProduct = \"emberfall\"" "compiledChannel = \"live\""
        "compiledOffline = true"
        "compiledKeyId = \"ember-live-2027\"" "compiledEntrypoint = \"game/Ember Fall.exe\""
        "compiledLauncherVersion = 18446744073709551615ULL"
        "compiledBootstrapPath = \"game/Ember Launcher.exe\""
        "3> compiledPrivateFolder = {\n    \"Ember Works\", \"Ember Fall\", \"Live\"}"
        "2> compiledExactPaths = {\n    \"settings.ini\", \"LICENSE\"}"
        "2> compiledPathPrefixes = {\n    \"game/\", \"assets/\"}")
  string(FIND "${header}" "${expected}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "studio-names: compiled_policy.hpp lacks ${expected}")
  endif()
endforeach()

# A studio whose allowed paths do not hold the default bootstrap path, and
# which names none, configures as before: its programs never replace
# themselves.
configure_settings(studio-paths TRUE "KELVARIS_ENTRYPOINT=game/Ember Fall.exe"
  "KELVARIS_EXACT_PATHS=settings.ini" "KELVARIS_PATH_PREFIXES=game/")
file(READ "${WORK_DIR}/studio-paths/generated/compiled_policy.hpp" header)
string(FIND "${header}" "compiledBootstrapPath = \"\"" at)
if(at EQUAL -1)
  message(SEND_ERROR "studio-paths: the default bootstrap path outside the allowed paths is not left out")
endif()

# Names the programs' policy would refuse, or could never match, fail the
# configure with the rule they break: setting=value ("," between the items
# of a list), then the rule.
set(long_token "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
set(long_path "")
foreach(i RANGE 24)
  string(APPEND long_path "aaaaaaaaa/")
endforeach()
set(refused_names
  # Tokens: 1 to 64 letters, digits, "-" or "_".
  "KELVARIS_KEY_ID=studio key 1|a token is 1 to 64"
  "KELVARIS_KEY_ID=|a token is 1 to 64"
  "KELVARIS_PRODUCT=${long_token}|a token is 1 to 64"
  "KELVARIS_CHANNEL=live.1|a token is 1 to 64"
  # The entrypoint: a safe release path that the allowed paths allow.
  "KELVARIS_ENTRYPOINT=../game.exe|must not begin with a space nor end with a space or a dot"
  "KELVARIS_ENTRYPOINT=/game.exe|a name must not be empty"
  "KELVARIS_ENTRYPOINT=bin\\game.exe|a name may hold only"
  "KELVARIS_ENTRYPOINT=bin/con.exe|a Windows device name"
  "KELVARIS_ENTRYPOINT=${long_path}a.exe|at most 240 bytes"
  "KELVARIS_ENTRYPOINT=game.exe|must be one of KELVARIS_EXACT_PATHS or lie below one of KELVARIS_PATH_PREFIXES"
  # The bootstrap a release may carry: a safe release path that the allowed
  # paths allow, not the entrypoint.
  "KELVARIS_BOOTSTRAP_PATH=bin\\b.exe|a name may hold only"
  "KELVARIS_BOOTSTRAP_PATH=tools/b.exe|the bootstrap's path must be one of KELVARIS_EXACT_PATHS"
  "KELVARIS_BOOTSTRAP_PATH=pellgard.exe|the bootstrap's path is not the entrypoint's"
  # The allowed paths.
  "KELVARIS_EXACT_PATHS=pellgard.exe,a//b|a name must not be empty"
  "KELVARIS_PATH_PREFIXES=data|a prefix ends with '/'"
  "KELVARIS_PATH_PREFIXES=data/,LPT1/|a Windows device name"
  # The private folder: plain names separated by "/".
  "KELVARIS_PRIVATE_FOLDER=Drune//Playtest|each folder is a plain name: a name must not be empty"
  "KELVARIS_PRIVATE_FOLDER=Drune/|each folder is a plain name: a name must not be empty"
  "KELVARIS_PRIVATE_FOLDER=Drune/..|each folder is a plain name: a name must not begin with a space nor end"
  "KELVARIS_PRIVATE_FOLDER=Drune:Playtest|each folder is a plain name: a name may hold only"
  "KELVARIS_PRIVATE_FOLDER=Drune/Aux|each folder is a plain name: a name must not be a Windows device name"
  # The launcher version: 1 to the largest 64-bit number.
  "KELVARIS_LAUNCHER_VERSION=0|a launcher version is a whole number"
  "KELVARIS_LAUNCHER_VERSION=01|a launcher version is a whole number"
  "KELVARIS_LAUNCHER_VERSION=18446744073709551616|a launcher version is a whole number")
foreach(row IN LISTS refused_names)
  string(FIND "${row}" "|" bar REVERSE)
  string(SUBSTRING "${row}" 0 ${bar} setting)
  math(EXPR rule_at "${bar} + 1")
  string(SUBSTRING "${row}" ${rule_at} -1 rule)
  string(MAKE_C_IDENTIFIER "name-${setting}" name)
  string(SUBSTRING "${name}" 0 60 name)
  configure_settings(${name} FALSE "${setting}")
  string(FIND "${last_output}" "${rule}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${setting}: the configure does not name the rule '${rule}':\n${last_output}")
  endif()
endforeach()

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
