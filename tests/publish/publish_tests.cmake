# Process tests of the publisher (tests/publish). Included from
# tests/CMakeLists.txt after the program tests are set up: they share the
# program tests' helpers and test configuration (the test signing key, the
# bootstrap's test variant and the test server port), so their compile
# definitions are taken over as they are.

get_target_property(publish_tool_definitions tool_tests COMPILE_DEFINITIONS)
target_compile_definitions(publish_tests PRIVATE ${publish_tool_definitions}
  KELVARIS_PUBLISH="$<TARGET_FILE:kelvaris-publish>")
# tool::releasePolicy of this build, for checking the tree with the library.
target_sources(publish_tests PRIVATE "${KELVARIS_TOOLS_SOURCE_DIR}/tool_common.cpp")
target_include_directories(publish_tests PRIVATE
  "${KELVARIS_COMPILED_POLICY_DIR}" "${KELVARIS_TOOLS_SOURCE_DIR}")
add_dependencies(publish_tests kelvaris-publish kelvaris-bootstrap kelvaris-bootstrap-test
  kelvaris-bootstrap-test-badkey)
