# HTTPS fetch tests: nginx with certificates from a test CA, trusted through
# the default trust store inside a private mount namespace (needs root). The
# program only runs meaningfully through the wrapper, so it is registered as
# one test rather than discovered case by case.
add_executable(fetch_https_tests ${CMAKE_CURRENT_LIST_DIR}/https_tests.cpp)
target_include_directories(fetch_https_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fetch_https_tests PRIVATE kelvaris_update GTest::gtest GTest::gtest_main)
add_test(NAME fetch_https
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_https_tests.sh $<TARGET_FILE:fetch_https_tests>)
set_tests_properties(fetch_https PROPERTIES TIMEOUT 300)
