# Process tests of the publisher (tests/publish). Included from
# tests/CMakeLists.txt after the program tests are set up: they share the
# program tests' helpers and test configuration (the test signing key, the
# bootstrap's test variant and the test server port), so their compile
# definitions are taken over as they are. They publish with the publisher's
# test variant, which trusts the test key as the bootstrap's test variant
# does; the shipped publisher is run only to see it refuse that key.
#
# The game-sized test (game_size_test.cpp) also runs the same configuration
# built with limits a studio would raise for a large game: a copy of the
# library with its own generated limits, and a bootstrap and a publisher
# linked with it.
set(raised_limits 8388608 65536 4294967296 68719476736)
set(raised_limits_dir "${CMAKE_BINARY_DIR}/generated-limits-raised")
kelvaris_write_limits("${raised_limits_dir}" ${raised_limits})
kelvaris_library(kelvaris_update_raised "${raised_limits_dir}")
kelvaris_bootstrap_variant(kelvaris-bootstrap-raised "${test_policy}" kelvaris_update_raised)
kelvaris_publish_variant(kelvaris-publish-raised "${test_policy}" kelvaris_update_raised)
list(GET raised_limits 0 raised_manifest_bytes)

# A studio's own names, each unlike the defaults: a bootstrap and a publisher
# of the test configuration built with them, as a studio's build sets them.
function(kelvaris_studio_test_policy dir)
  set(KELVARIS_PRODUCT "emberfall")
  set(KELVARIS_CHANNEL "live")
  set(KELVARIS_KEY_ID "ember-live-2027")
  set(KELVARIS_ENTRYPOINT "Ember Fall.exe")
  set(KELVARIS_PRIVATE_FOLDER "Ember Works/Ember Fall/Live")
  set(KELVARIS_EXACT_PATHS "Ember Fall.exe;settings.ini")
  set(KELVARIS_PATH_PREFIXES "assets/;runtime/")
  set(KELVARIS_LAUNCHER_VERSION "3")
  set(KELVARIS_BOOTSTRAP_PATH "runtime/Ember Launcher.exe")
  kelvaris_write_compiled_policy("${dir}" "${KELVARIS_TEST_KEY_HEX}"
    "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/ember/live/" ON 20000)
endfunction()
set(studio_policy "${CMAKE_BINARY_DIR}/generated-test-studio")
kelvaris_studio_test_policy("${studio_policy}")
kelvaris_bootstrap_variant(kelvaris-bootstrap-studio "${studio_policy}")
kelvaris_publish_variant(kelvaris-publish-studio "${studio_policy}")

# A bootstrap and a publisher of the test configuration built with a trust
# root: version 1 lists the test key for both uses, threshold 1, as
# `root-init` writes it (tests/publish/roots_test.cpp walks a chain from it).
set(roots_policy "${CMAKE_BINARY_DIR}/generated-test-roots")
file(WRITE "${roots_policy}/root-1"
  "KELVARIS-ROOT-V1\nproduct\t${KELVARIS_PRODUCT}\nversion\t1\nexpires\t4102444800\n"
  "root-threshold\t1\nkeys\t1\nkey\t${KELVARIS_KEY_ID}\t${KELVARIS_TEST_KEY_HEX}\troot+release\nend\n")
function(kelvaris_roots_test_policy dir)
  set(KELVARIS_TRUST_ROOT_FILE "${dir}/root-1")
  kelvaris_write_compiled_policy("${dir}" "${KELVARIS_TEST_KEY_HEX}"
    "http://127.0.0.1:${KELVARIS_TEST_SERVER_PORT}/client-updates/playtest/" ON 20000)
endfunction()
kelvaris_roots_test_policy("${roots_policy}")
kelvaris_bootstrap_variant(kelvaris-bootstrap-roots "${roots_policy}")
kelvaris_publish_variant(kelvaris-publish-roots "${roots_policy}")

get_target_property(publish_tool_definitions tool_tests COMPILE_DEFINITIONS)
target_compile_definitions(publish_tests PRIVATE ${publish_tool_definitions}
  KELVARIS_PUBLISH="$<TARGET_FILE:kelvaris-publish-test>"
  KELVARIS_MAIN_PUBLISH="$<TARGET_FILE:kelvaris-publish>"
  KELVARIS_RAISED_PUBLISH="$<TARGET_FILE:kelvaris-publish-raised>"
  KELVARIS_RAISED_BOOTSTRAP="$<TARGET_FILE:kelvaris-bootstrap-raised>"
  KELVARIS_RAISED_MAX_MANIFEST_BYTES=${raised_manifest_bytes}
  KELVARIS_STUDIO_PUBLISH="$<TARGET_FILE:kelvaris-publish-studio>"
  KELVARIS_STUDIO_BOOTSTRAP="$<TARGET_FILE:kelvaris-bootstrap-studio>"
  KELVARIS_ROOTS_PUBLISH="$<TARGET_FILE:kelvaris-publish-roots>"
  KELVARIS_ROOTS_BOOTSTRAP="$<TARGET_FILE:kelvaris-bootstrap-roots>")
# tool::compiledPolicy of the test configuration, for checking the tree with
# the library.
target_sources(publish_tests PRIVATE "${KELVARIS_TOOLS_SOURCE_DIR}/tool_common.cpp")
target_include_directories(publish_tests PRIVATE
  "${test_policy}" "${KELVARIS_TOOLS_SOURCE_DIR}")
add_dependencies(publish_tests kelvaris-publish kelvaris-publish-test kelvaris-bootstrap
  kelvaris-bootstrap-test kelvaris-bootstrap-test-badkey kelvaris-bootstrap-test-next kelvaris-publish-raised
  kelvaris-bootstrap-raised kelvaris-publish-studio kelvaris-bootstrap-studio
  kelvaris-publish-roots kelvaris-bootstrap-roots)

# docs/STUDIO.md followed with the studio's names above, from publishing on:
# the sample server block served by nginx, a renewal at day 29 and a start at
# day 31 (faketime). The whole guide, configure and build included, is the
# studio-walkthrough target below.
add_test(NAME studio.walkthrough
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/studio/walkthrough.sh
    --publisher $<TARGET_FILE:kelvaris-publish-studio>
    --bootstrap $<TARGET_FILE:kelvaris-bootstrap-studio>
    --key ${CMAKE_BINARY_DIR}/test-keys/signing-key.pem --key-id ember-live-2027
    --base-path /ember/live/ --port ${KELVARIS_TEST_SERVER_PORT}
    --private-folder "Ember Works/Ember Fall/Live" --entrypoint "Ember Fall.exe"
    --client ${PROJECT_SOURCE_DIR}/tests/studio/client.sh --data assets/notes.txt
    --work ${CMAKE_CURRENT_BINARY_DIR}/studio-walkthrough
    --lock ${CMAKE_BINARY_DIR}/test-server.lock)
set_tests_properties(studio.walkthrough PROPERTIES TIMEOUT 300)

# The whole guide with names of its own: this build's publisher makes a key,
# a build of its own is configured with the names and the key, and its
# programs follow the rest of the guide (tests/studio/guide.sh). About as
# long as the whole test suite, so a target of its own (.ci/run builds it).
add_custom_target(studio-walkthrough
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/studio/guide.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/studio-guide $<TARGET_FILE:kelvaris-publish> 8
  DEPENDS kelvaris-publish
  USES_TERMINAL
  COMMENT "docs/STUDIO.md followed from a fresh configure")

# docs/KEYS.md with every command as written: a build of its own configured
# with the root its root-init writes, and a player that follows the chain
# the guide publishes (tests/studio/keys.sh). A target of its own, like
# studio-walkthrough (.ci/run builds it).
add_custom_target(keys-walkthrough
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/studio/keys.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/keys-guide $<TARGET_FILE:kelvaris-publish> 8
  DEPENDS kelvaris-publish
  USES_TERMINAL
  COMMENT "docs/KEYS.md followed from a fresh configure")
