# Process tests of the programs (tests/tool). Included from tests/CMakeLists.txt
# after the tool_tests program is defined.
#
# The tests never rely on this build's trusted key (a build may be configured
# with a key whose private half is elsewhere): they run test variants of the
# bootstrap compiled with a key generated for the tests, and with a release
# server on a loopback port derived from the build directory, so two build
# trees on one machine do not collide.

kelvaris_dev_key("${CMAKE_BINARY_DIR}/test-keys" KELVARIS_TEST_KEY_HEX)
string(MD5 port_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${port_hash}" 0 4 port_hex)
math(EXPR KELVARIS_TEST_SERVER_PORT "20000 + 0x${port_hex} % 20000")

set(test_policy "${CMAKE_BINARY_DIR}/generated-test")
kelvaris_write_compiled_policy("${test_policy}" "${KELVARIS_TEST_KEY_HEX}"
  "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/client-updates/playtest/" ON 20000)
kelvaris_bootstrap_variant(kelvaris-bootstrap-test "${test_policy}")
# The publisher of the same configuration: it signs only what that bootstrap
# trusts. Built for the publisher's tests (tests/publish); the shipped one
# trusts this build's key alone.
if(NOT WIN32)
  kelvaris_publish_variant(kelvaris-publish-test "${test_policy}")
endif()

# The same configuration with the next launcher version: the bootstrap a
# release carries in the self-update tests (tool/self_update_test.cpp). One
# more build of the bootstrap's few sources; the library is this build's.
function(kelvaris_next_launcher_policy dir)
  set(KELVARIS_LAUNCHER_VERSION 2)
  kelvaris_write_compiled_policy("${dir}" "${KELVARIS_TEST_KEY_HEX}"
    "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/client-updates/playtest/" ON 20000)
endfunction()
kelvaris_next_launcher_policy("${CMAKE_BINARY_DIR}/generated-test-next")
kelvaris_bootstrap_variant(kelvaris-bootstrap-test-next "${CMAKE_BINARY_DIR}/generated-test-next")

# The same configuration with two mirrors on the next two ports, asked after
# the base URL in that order.
math(EXPR first_mirror_port "${KELVARIS_TEST_SERVER_PORT} + 1")
math(EXPR second_mirror_port "${KELVARIS_TEST_SERVER_PORT} + 2")
set(KELVARIS_MIRROR_URLS
  "http://127.0.0.1:${first_mirror_port}/client-updates/playtest/;http://127.0.0.1:${second_mirror_port}/client-updates/playtest/")
kelvaris_write_compiled_policy("${CMAKE_BINARY_DIR}/generated-test-mirrors" "${KELVARIS_TEST_KEY_HEX}"
  "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/client-updates/playtest/" ON 20000)
unset(KELVARIS_MIRROR_URLS)
kelvaris_bootstrap_variant(kelvaris-bootstrap-test-mirrors "${CMAKE_BINARY_DIR}/generated-test-mirrors")

# The same key with an upper-case digit: every command but --help must fail.
string(TOUPPER "${KELVARIS_TEST_KEY_HEX}" bad_key)
string(SUBSTRING "${bad_key}" 1 63 bad_key_rest)
kelvaris_write_compiled_policy("${CMAKE_BINARY_DIR}/generated-test-badkey" "A${bad_key_rest}"
  "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/client-updates/playtest/" ON 20000)
kelvaris_bootstrap_variant(kelvaris-bootstrap-test-badkey "${CMAKE_BINARY_DIR}/generated-test-badkey")

# The same configuration built offline (KELVARIS_COMPILED_OFFLINE): only
# the bootstrap's own sources are compiled again, against the same library.
set(KELVARIS_COMPILED_OFFLINE ON)
kelvaris_write_compiled_policy("${CMAKE_BINARY_DIR}/generated-test-offline" "${KELVARIS_TEST_KEY_HEX}"
  "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/client-updates/playtest/" ON 20000)
unset(KELVARIS_COMPILED_OFFLINE)
kelvaris_bootstrap_variant(kelvaris-bootstrap-test-offline "${CMAKE_BINARY_DIR}/generated-test-offline")

# tool_common and the players' sentences are unit-tested too, against the
# test configuration.
target_sources(tool_tests PRIVATE "${KELVARIS_TOOLS_SOURCE_DIR}/tool_common.cpp"
  "${KELVARIS_TOOLS_SOURCE_DIR}/bootstrap/player_text.cpp")
target_include_directories(tool_tests PRIVATE "${test_policy}" "${KELVARIS_TOOLS_SOURCE_DIR}")
target_compile_definitions(tool_tests PRIVATE
  KELVARIS_MAIN_BOOTSTRAP="$<TARGET_FILE:kelvaris-bootstrap>"
  KELVARIS_TEST_BOOTSTRAP="$<TARGET_FILE:kelvaris-bootstrap-test>"
  KELVARIS_TEST_BOOTSTRAP_BADKEY="$<TARGET_FILE:kelvaris-bootstrap-test-badkey>"
  KELVARIS_TEST_BOOTSTRAP_OFFLINE="$<TARGET_FILE:kelvaris-bootstrap-test-offline>"
  KELVARIS_TEST_BOOTSTRAP_NEXT="$<TARGET_FILE:kelvaris-bootstrap-test-next>"
  KELVARIS_TEST_BOOTSTRAP_MIRRORS="$<TARGET_FILE:kelvaris-bootstrap-test-mirrors>"
  KELVARIS_TEST_SIGNING_KEY="${CMAKE_BINARY_DIR}/test-keys/signing-key.pem"
  KELVARIS_TEST_SERVER_PORT=${KELVARIS_TEST_SERVER_PORT}
  KELVARIS_TEST_SERVER_LOCK="${CMAKE_BINARY_DIR}/test-server.lock")
add_dependencies(tool_tests kelvaris-bootstrap kelvaris-bootstrap-test kelvaris-bootstrap-test-badkey
  kelvaris-bootstrap-test-offline
  kelvaris-bootstrap-test-next kelvaris-bootstrap-test-mirrors)

# The crash states of the program's replacement run the bootstrap's
# replacement steps in the test process, against the test configuration.
if(TARGET crash_tests)
  target_sources(crash_tests PRIVATE "${KELVARIS_TOOLS_SOURCE_DIR}/bootstrap/self_update.cpp"
    "${KELVARIS_TOOLS_SOURCE_DIR}/bootstrap/player_text.cpp"
    "${KELVARIS_TOOLS_SOURCE_DIR}/tool_common.cpp")
  target_include_directories(crash_tests PRIVATE "${test_policy}" "${KELVARIS_TOOLS_SOURCE_DIR}"
    "${KELVARIS_TOOLS_SOURCE_DIR}/bootstrap")
endif()

# The Windows tests launch the test client as a release's entrypoint, and
# run the bootstrap in a console of its own through kelvaris-test-console
# (a pseudo console: Windows 10 1809 and later).
if(WIN32)
  add_executable(kelvaris-test-console ${CMAKE_CURRENT_SOURCE_DIR}/tool/console/console.cpp)
  target_compile_definitions(kelvaris-test-console PRIVATE NTDDI_VERSION=0x0A000006)
  target_link_options(kelvaris-test-console PRIVATE -municode)
  add_dependencies(tool_tests kelvaris-test-client kelvaris-test-console)
  return()
endif()

# An installed copy of the library serves another CMake project. Installing
# needs every installed program built, so the test program depends on them.
if(TARGET kelvaris-publish)
  add_dependencies(tool_tests kelvaris-publish)
endif()
add_test(NAME tool.installed_package_consumer
  COMMAND "${CMAKE_COMMAND}"
    -DKELVARIS_BUILD_DIR=${CMAKE_BINARY_DIR}
    -DKELVARIS_CONSUMER_SOURCE=${PROJECT_SOURCE_DIR}/tests/consumer
    -DKELVARIS_WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-work
    "-DKELVARIS_LIMITS=${KELVARIS_MAX_MANIFEST_BYTES} ${KELVARIS_MAX_FILES} ${KELVARIS_MAX_FILE_BYTES} ${KELVARIS_MAX_TOTAL_BYTES}"
    -P "${PROJECT_SOURCE_DIR}/cmake/ConsumerTest.cmake")
