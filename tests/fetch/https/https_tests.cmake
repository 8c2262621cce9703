# HTTPS fetch tests: nginx with certificates from a test CA, started on the
# build machine by the fixture https_fixture.py and stopped after the tests.
# The Windows build's tests, run under Wine, reach the same server on
# 127.0.0.1 and find its folder on drive Z:.
find_program(KELVARIS_PYTHON3 python3 REQUIRED)
set(https_fixture "${CMAKE_CURRENT_BINARY_DIR}/https-fixture")
add_test(NAME fetch_https.server_start
  COMMAND ${KELVARIS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/https_fixture.py start ${https_fixture})
add_test(NAME fetch_https.server_stop
  COMMAND ${KELVARIS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/https_fixture.py stop ${https_fixture})
set_tests_properties(fetch_https.server_start PROPERTIES FIXTURES_SETUP https_server)
set_tests_properties(fetch_https.server_stop PROPERTIES FIXTURES_CLEANUP https_server)

add_executable(fetch_https_tests ${CMAKE_CURRENT_LIST_DIR}/https_test.cpp)
target_include_directories(fetch_https_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
if(WIN32)
  # Under Wine, Schannel checks a server's certificate only against a CA file
  # named to libcurl (see docs/WINDOWS.md). The program links a test-only copy
  # of the library whose HttpSource names one (KELVARIS_TEST_CA_HOOK); the
  # shipped library and every other program never see the hook.
  kelvaris_library(kelvaris_update_test_ca)
  target_compile_definitions(kelvaris_update_test_ca PUBLIC KELVARIS_TEST_CA_HOOK)
  target_link_libraries(fetch_https_tests PRIVATE kelvaris_update_test_ca GTest::gtest GTest::gtest_main)
  gtest_discover_tests(fetch_https_tests DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "KELVARIS_HTTPS_FIXTURE=Z:${https_fixture}"
      FIXTURES_REQUIRED https_server)
else()
  # On Linux the test CA is trusted through the default trust store, in a
  # private mount namespace made by a wrapper (needs root): the shipped
  # library's own trust settings are tested. The program runs meaningfully
  # only through the wrapper, so it is registered as one test.
  target_link_libraries(fetch_https_tests PRIVATE kelvaris_update GTest::gtest GTest::gtest_main)
  add_test(NAME fetch_https
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_https_tests.sh ${https_fixture}
            $<TARGET_FILE:fetch_https_tests>)
  set_tests_properties(fetch_https PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED https_server)
endif()
