# Process tests of the publisher (tests/publish). Included from
# tests/CMakeLists.txt after the program tests are set up: they share the
# program tests' helpers and test configuration (the test signing key, the
# bootstrap's test variant and the test server port), so their compile
# definitions are taken over as they are. They publish with the publisher's
# test variant, which trusts the test key as the bootstrap's test variant
# does; the shipped publisher is run only to see it refuse that key.

get_target_property(publish_tool_definitions tool_tests COMPILE_DEFINITIONS)
target_compile_definitions(publish_tests PRIVATE ${publish_tool_definitions}
  KELVARIS_PUBLISH="$<TARGET_FILE:kelvaris-publish-test>"
  KELVARIS_MAIN_PUBLISH="$<TARGET_FILE:kelvaris-publish>")
# tool::compiledPolicy of the test configuration, for checking the tree with
# the library.
target_sources(publish_tests PRIVATE "${KELVARIS_TOOLS_SOURCE_DIR}/tool_common.cpp")
target_include_directories(publish_tests PRIVATE
  "${test_policy}" "${KELVARIS_TOOLS_SOURCE_DIR}")
add_dependencies(publish_tests kelvaris-publish kelvaris-publish-test kelvaris-bootstrap
  kelvaris-bootstrap-test kelvaris-bootstrap-test-badkey)
