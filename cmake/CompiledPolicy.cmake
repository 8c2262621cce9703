# Build inputs of the compiled policy.
set(KELVARIS_PUBLIC_KEY_HEX "" CACHE STRING
    "Trusted release-signing Ed25519 public key, 64 lower-case hex digits; empty: a development key is generated")
set(KELVARIS_BASE_URL "http://127.0.0.1:8470/client-updates/playtest/" CACHE STRING
    "Base URL of the release server")
set(KELVARIS_MIRROR_URLS "" CACHE STRING
    "Base URLs of mirrors serving the same releases, tried after KELVARIS_BASE_URL in this order (a list)")
option(KELVARIS_TEST_LOOPBACK_HTTP "Also accept plain http, only for the host 127.0.0.1" ON)
option(KELVARIS_SYSTEM_PROXY "Connect through the proxy the player's system settings name (Windows' per-user configuration, the proxy environment variables elsewhere)" OFF)
set(KELVARIS_REQUEST_TIMEOUT_MS "120000" CACHE STRING "Upper bound of one HTTP request in milliseconds")
option(KELVARIS_RELEASE_BUILD "Refuse development settings: a given key, https, no loopback http" OFF)
option(KELVARIS_COMPILED_OFFLINE
  "start plays the verified, unexpired active release when the release server gives nothing that reads as a manifest" OFF)

# The studio's names: what its releases are signed as and hold, and where its
# players' stores live. Changing the product, the channel, the key id or the
# private folder later strands every installed player.
set(KELVARIS_PRODUCT "drune772" CACHE STRING "The product every release names (a token)")
set(KELVARIS_CHANNEL "playtest" CACHE STRING "The release channel every release names (a token)")
set(KELVARIS_KEY_ID "drune-playtest-20261009" CACHE STRING
    "The key id under which KELVARIS_PUBLIC_KEY_HEX is trusted (a token)")
set(KELVARIS_ENTRYPOINT "pellgard.exe" CACHE STRING "The release path of the client that is launched")
set(KELVARIS_PRIVATE_FOLDER "DruneClient/Playtest" CACHE STRING
    "The player's store inside the local application-data folder, its folders separated by /")
set(KELVARIS_EXACT_PATHS
    "pellgard.exe;libc++.dll;libunwind.dll;libwinpthread-1.dll;init.lua;config.ini;meta.lua;cacert.pem;LICENSE;LICENSE-Pellgard.txt;LICENSE-LLVM-MinGW.txt;README-PL.txt"
    CACHE STRING "The release paths a release may hold by name (a list)")
set(KELVARIS_PATH_PREFIXES "data/;modules/;licenses/;bin/" CACHE STRING
    "The folders whose files a release may hold, each ending in / (a list)")
set(KELVARIS_LAUNCHER_VERSION "1" CACHE STRING
    "This bootstrap's launcher version: releases whose minimum-launcher is above it are refused")
# The chain of trust roots (docs/KEYS.md): the first root the players trust,
# and the largest root (or signature file of one) they accept.
set(KELVARIS_TRUST_ROOT_FILE "" CACHE FILEPATH
    "A trust root made by kelvaris-publish root-init or root-sign; empty: version 1 is the compiled key")
set(KELVARIS_MAX_ROOT_BYTES "16384" CACHE STRING
    "Largest accepted trust root or root signature file in bytes (1024 to 1048576)")
set(KELVARIS_DEFAULT_BOOTSTRAP_PATH "bin/kelvaris-bootstrap.exe")
set(KELVARIS_BOOTSTRAP_PATH "${KELVARIS_DEFAULT_BOOTSTRAP_PATH}" CACHE STRING
    "The release path of the bootstrap a release may carry, which start puts in its own place; empty: the bootstrap never replaces itself")

if(NOT KELVARIS_REQUEST_TIMEOUT_MS MATCHES "^[1-9][0-9]*$" OR KELVARIS_REQUEST_TIMEOUT_MS GREATER 2147483647)
  message(FATAL_ERROR "KELVARIS_REQUEST_TIMEOUT_MS must be a positive 32-bit number of milliseconds")
endif()
# The URL and key end up inside C++ string literals: keep them to characters
# that cannot end or escape a literal.
if(KELVARIS_BASE_URL MATCHES "[\"\\\\]" OR KELVARIS_BASE_URL MATCHES "[\n\r]")
  message(FATAL_ERROR "KELVARIS_BASE_URL must not contain quotes, backslashes or line breaks")
endif()
list(LENGTH KELVARIS_MIRROR_URLS mirror_count)
if(mirror_count GREATER 15)
  message(FATAL_ERROR "KELVARIS_MIRROR_URLS lists at most 15 base URLs")
endif()
foreach(mirror IN LISTS KELVARIS_MIRROR_URLS)
  if(mirror STREQUAL "" OR mirror MATCHES "[\"\\\\]" OR mirror MATCHES "[\n\r]")
    message(FATAL_ERROR "KELVARIS_MIRROR_URLS '${mirror}' is refused: a base URL is not empty and holds no quotes, backslashes or line breaks")
  endif()
endforeach()

if(KELVARIS_RELEASE_BUILD)
  if(KELVARIS_PUBLIC_KEY_HEX STREQUAL "")
    message(FATAL_ERROR "KELVARIS_RELEASE_BUILD needs KELVARIS_PUBLIC_KEY_HEX: a release build never trusts a development key")
  endif()
  if(NOT KELVARIS_BASE_URL MATCHES "^https://")
    message(FATAL_ERROR "KELVARIS_RELEASE_BUILD needs an https KELVARIS_BASE_URL")
  endif()
  foreach(mirror IN LISTS KELVARIS_MIRROR_URLS)
    if(NOT mirror MATCHES "^https://")
      message(FATAL_ERROR "KELVARIS_RELEASE_BUILD needs https for every one of KELVARIS_MIRROR_URLS")
    endif()
  endforeach()
  if(KELVARIS_TEST_LOOPBACK_HTTP)
    message(FATAL_ERROR "KELVARIS_RELEASE_BUILD needs KELVARIS_TEST_LOOPBACK_HTTP=OFF")
  endif()
endif()

set(KELVARIS_DEV_KEY_DIR "${CMAKE_BINARY_DIR}/dev-keys")
set(KELVARIS_DEV_SIGNING_KEY "${KELVARIS_DEV_KEY_DIR}/signing-key.pem")

# Writes a new Ed25519 key pair into dir (private key mode 0600) unless one is
# already there, and sets out_var to its public key as 64 hex digits.
function(kelvaris_dev_key dir out_var)
  set(private "${dir}/signing-key.pem")
  set(public_hex "${dir}/public-key.hex")
  if(NOT EXISTS "${private}")
    find_program(KELVARIS_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${dir}")
    execute_process(
      COMMAND sh -c "umask 077 && \"$1\" genpkey -algorithm ED25519 -out \"$2\"" sh "${KELVARIS_OPENSSL}" "${private}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate a development key with openssl")
    endif()
    file(REMOVE "${public_hex}")
  endif()
  if(NOT EXISTS "${public_hex}")
    find_program(KELVARIS_OPENSSL openssl REQUIRED)
    execute_process(
      COMMAND "${KELVARIS_OPENSSL}" pkey -in "${private}" -pubout -outform DER -out "${dir}/public-key.der"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not read the development key with openssl")
    endif()
    # An Ed25519 SubjectPublicKeyInfo is 44 bytes; the raw key is the last 32.
    file(READ "${dir}/public-key.der" der HEX)
    string(LENGTH "${der}" der_length)
    if(NOT der_length EQUAL 88)
      message(FATAL_ERROR "unexpected public key encoding from openssl")
    endif()
    string(SUBSTRING "${der}" 24 64 hex)
    string(TOLOWER "${hex}" hex)
    file(WRITE "${public_hex}" "${hex}\n")
    file(REMOVE "${dir}/public-key.der")
  endif()
  file(READ "${public_hex}" hex)
  string(STRIP "${hex}" hex)
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

if(KELVARIS_PUBLIC_KEY_HEX STREQUAL "")
  kelvaris_dev_key("${KELVARIS_DEV_KEY_DIR}" KELVARIS_EFFECTIVE_KEY_HEX)
  set(KELVARIS_USES_DEV_KEY ON)
  message(WARNING
    "This build trusts a DEVELOPMENT signing key (${KELVARIS_DEV_SIGNING_KEY}). "
    "Anyone holding that file can sign releases this program will install. "
    "Set KELVARIS_PUBLIC_KEY_HEX for any build that leaves this machine.")
else()
  # A key of the wrong length never yields a key; other faults (upper-case
  # digits) are reported by the program itself as "compiled_key".
  if(NOT KELVARIS_PUBLIC_KEY_HEX MATCHES "^[0-9A-Za-z]+$")
    message(FATAL_ERROR "KELVARIS_PUBLIC_KEY_HEX must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${KELVARIS_PUBLIC_KEY_HEX}" key_length)
  if(NOT key_length EQUAL 64)
    message(FATAL_ERROR "KELVARIS_PUBLIC_KEY_HEX must be 64 lower-case hexadecimal digits")
  endif()
  if(NOT KELVARIS_PUBLIC_KEY_HEX MATCHES "^[0-9a-f]+$")
    message(WARNING "KELVARIS_PUBLIC_KEY_HEX is not lower-case hexadecimal: the program will reject every command with compiled_key")
  endif()
  set(KELVARIS_EFFECTIVE_KEY_HEX "${KELVARIS_PUBLIC_KEY_HEX}")
  set(KELVARIS_USES_DEV_KEY OFF)
endif()

# --- The studio's names, judged by the rules the programs apply to them ----

# A component of a release path or of the private folder: letters, digits,
# space, "+", "-", "." and "_", no space first, no space or dot last, and no
# name a Windows file system reserves for a device (whatever the case and
# whatever follows the first dot). Sets out_var to the broken rule, or empty.
function(kelvaris_component_rule component out_var)
  string(TOLOWER "${component}" folded)
  if(component STREQUAL "")
    set(rule "a name must not be empty")
  elseif(NOT component MATCHES "^[A-Za-z0-9 +._-]+$")
    set(rule "a name may hold only letters, digits, space, '+', '-', '.' and '_'")
  elseif(component MATCHES "^ " OR component MATCHES "[ .]$")
    set(rule "a name must not begin with a space nor end with a space or a dot")
  elseif(folded MATCHES "^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$")
    set(rule "a name must not be a Windows device name")
  else()
    set(rule "")
  endif()
  set(${out_var} "${rule}" PARENT_SCOPE)
endfunction()

# Each name of text, the names separated by "/": sets out_var to the first
# broken rule with the name it is about, or empty.
function(kelvaris_names_rule text out_var)
  # The list separator is no name byte either.
  if(text MATCHES ";")
    set(${out_var} "a name may hold only letters, digits, space, '+', '-', '.' and '_'" PARENT_SCOPE)
    return()
  endif()
  # An empty name (a leading, trailing or doubled "/") is kept as an empty
  # list element by the "x" sentinel.
  string(REPLACE "/" ";x" marked "x${text}")
  foreach(component IN LISTS marked)
    string(SUBSTRING "${component}" 1 -1 component)
    kelvaris_component_rule("${component}" rule)
    if(rule)
      set(${out_var} "${rule} ('${component}')" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} "" PARENT_SCOPE)
endfunction()

# The release path rules: at most 240 bytes, safe names separated by "/".
function(kelvaris_path_rule path out_var)
  string(LENGTH "${path}" length)
  if(path STREQUAL "")
    set(rule "a release path must not be empty")
  elseif(length GREATER 240)
    set(rule "a release path has at most 240 bytes")
  else()
    kelvaris_names_rule("${path}" rule)
  endif()
  set(${out_var} "${rule}" PARENT_SCOPE)
endfunction()

# Fails the configure naming the setting, its value and the rule it breaks.
function(kelvaris_refuse_setting setting value rule)
  message(FATAL_ERROR "${setting} '${value}' is refused: ${rule}")
endfunction()

# Refuses the release path in the setting `setting` (named `what` in the
# rule) unless it is a safe path that the allowed paths allow.
# Sets out to ON when path is one of KELVARIS_EXACT_PATHS or lies below one
# of KELVARIS_PATH_PREFIXES.
function(kelvaris_path_allowed path out)
  set(allowed OFF)
  if("${path}" IN_LIST KELVARIS_EXACT_PATHS)
    set(allowed ON)
  endif()
  foreach(prefix IN LISTS KELVARIS_PATH_PREFIXES)
    string(FIND "${path}" "${prefix}" at)
    if(at EQUAL 0)
      set(allowed ON)
    endif()
  endforeach()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# The bootstrap's release path the programs are built with: the setting, but
# none (the program never replaces itself) where the setting was left at its
# default and the studio's allowed paths do not hold it, so that a studio
# with paths of its own configures as before.
function(kelvaris_effective_bootstrap_path out)
  set(path "${KELVARIS_BOOTSTRAP_PATH}")
  if("${path}" STREQUAL "${KELVARIS_DEFAULT_BOOTSTRAP_PATH}")
    kelvaris_path_allowed("${path}" allowed)
    if(NOT allowed)
      set(path "")
    endif()
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(kelvaris_release_path_setting setting what)
  kelvaris_path_rule("${${setting}}" rule)
  if(rule)
    kelvaris_refuse_setting(${setting} "${${setting}}" "${rule}")
  endif()
  kelvaris_path_allowed("${${setting}}" allowed)
  if(NOT allowed)
    kelvaris_refuse_setting(${setting} "${${setting}}"
      "${what} must be one of KELVARIS_EXACT_PATHS or lie below one of KELVARIS_PATH_PREFIXES")
  endif()
endfunction()

# Checks KELVARIS_PRODUCT, KELVARIS_CHANNEL, KELVARIS_KEY_ID,
# KELVARIS_ENTRYPOINT, KELVARIS_PRIVATE_FOLDER, KELVARIS_EXACT_PATHS,
# KELVARIS_PATH_PREFIXES and KELVARIS_LAUNCHER_VERSION as seen from the
# caller: a value the programs' policy would refuse (or never match) fails
# the configure.
function(kelvaris_check_studio_names)
  foreach(setting KELVARIS_PRODUCT KELVARIS_CHANNEL KELVARIS_KEY_ID)
    string(LENGTH "${${setting}}" length)
    if(NOT "${${setting}}" MATCHES "^[A-Za-z0-9_-]+$" OR length GREATER 64)
      kelvaris_refuse_setting(${setting} "${${setting}}"
        "a token is 1 to 64 letters, digits, '-' or '_'")
    endif()
  endforeach()

  foreach(path IN LISTS KELVARIS_EXACT_PATHS)
    kelvaris_path_rule("${path}" rule)
    if(rule)
      kelvaris_refuse_setting(KELVARIS_EXACT_PATHS "${path}" "${rule}")
    endif()
  endforeach()
  foreach(prefix IN LISTS KELVARIS_PATH_PREFIXES)
    if(NOT prefix MATCHES "/$")
      kelvaris_refuse_setting(KELVARIS_PATH_PREFIXES "${prefix}" "a prefix ends with '/'")
    endif()
    kelvaris_path_rule("${prefix}placeholder" rule)
    if(rule)
      kelvaris_refuse_setting(KELVARIS_PATH_PREFIXES "${prefix}" "${rule}")
    endif()
  endforeach()

  kelvaris_release_path_setting(KELVARIS_ENTRYPOINT "the entrypoint")

  kelvaris_names_rule("${KELVARIS_PRIVATE_FOLDER}" rule)
  if(rule)
    kelvaris_refuse_setting(KELVARIS_PRIVATE_FOLDER "${KELVARIS_PRIVATE_FOLDER}"
      "each folder is a plain name: ${rule}")
  endif()

  kelvaris_effective_bootstrap_path(bootstrap_path)
  if(NOT "${bootstrap_path}" STREQUAL "")
    kelvaris_release_path_setting(KELVARIS_BOOTSTRAP_PATH "the bootstrap's path")
    if("${KELVARIS_BOOTSTRAP_PATH}" STREQUAL "${KELVARIS_ENTRYPOINT}")
      kelvaris_refuse_setting(KELVARIS_BOOTSTRAP_PATH "${KELVARIS_BOOTSTRAP_PATH}"
        "the bootstrap's path is not the entrypoint's")
    endif()
  endif()

  # A positive whole number of at most 64 bits, written canonically.
  set(version "${KELVARIS_LAUNCHER_VERSION}")
  string(LENGTH "${version}" digits)
  if(NOT version MATCHES "^[1-9][0-9]*$" OR digits GREATER 20
     OR (digits EQUAL 20 AND version STRGREATER "18446744073709551615"))
    kelvaris_refuse_setting(KELVARIS_LAUNCHER_VERSION "${version}"
      "a launcher version is a whole number from 1 to 18446744073709551615, without leading zeros")
  endif()
endfunction()

# Sets out_var to the items of a list as C++ string literals separated by
# commas, and count_var to their number.
function(kelvaris_string_literals list out_var count_var)
  set(literals "")
  foreach(item IN LISTS list)
    list(APPEND literals "\"${item}\"")
  endforeach()
  list(LENGTH literals count)
  list(JOIN literals ", " joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
  set(${count_var} "${count}" PARENT_SCOPE)
endfunction()

# Generates <dir>/compiled_policy.hpp for one configuration of the programs,
# with the studio's names as seen from the caller (checked first).
function(kelvaris_write_compiled_policy dir key_hex base_url loopback timeout_ms)
  kelvaris_check_studio_names()
  set(POLICY_PRODUCT "${KELVARIS_PRODUCT}")
  set(POLICY_CHANNEL "${KELVARIS_CHANNEL}")
  set(POLICY_KEY_ID "${KELVARIS_KEY_ID}")
  set(POLICY_ENTRYPOINT "${KELVARIS_ENTRYPOINT}")
  set(POLICY_LAUNCHER_VERSION "${KELVARIS_LAUNCHER_VERSION}")
  kelvaris_effective_bootstrap_path(POLICY_BOOTSTRAP_PATH)
  string(REPLACE "/" ";" private_folder "${KELVARIS_PRIVATE_FOLDER}")
  kelvaris_string_literals("${private_folder}" POLICY_PRIVATE_FOLDER POLICY_PRIVATE_FOLDER_COUNT)
  kelvaris_string_literals("${KELVARIS_EXACT_PATHS}" POLICY_EXACT_PATHS POLICY_EXACT_PATH_COUNT)
  kelvaris_string_literals("${KELVARIS_PATH_PREFIXES}" POLICY_PATH_PREFIXES POLICY_PATH_PREFIX_COUNT)
  set(POLICY_KEY_HEX "${key_hex}")
  set(POLICY_BASE_URL "${base_url}")
  # The mirrors as seen from the caller, like the studio's names.
  kelvaris_string_literals("${KELVARIS_MIRROR_URLS}" POLICY_MIRROR_URLS POLICY_MIRROR_URL_COUNT)
  if(loopback)
    set(POLICY_LOOPBACK true)
  else()
    set(POLICY_LOOPBACK false)
  endif()
  set(POLICY_TIMEOUT_MS "${timeout_ms}")
  if(KELVARIS_COMPILED_OFFLINE)
    set(POLICY_OFFLINE true)
  else()
    set(POLICY_OFFLINE false)
  endif()
  kelvaris_check_limit(KELVARIS_MAX_ROOT_BYTES 1024 1048576)
  set(POLICY_MAX_ROOT_BYTES "${KELVARIS_MAX_ROOT_BYTES}")
  # The root's bytes, exactly, as a string literal of \x escapes.
  set(POLICY_TRUST_ROOT "")
  if(NOT KELVARIS_TRUST_ROOT_FILE STREQUAL "")
    if(NOT EXISTS "${KELVARIS_TRUST_ROOT_FILE}")
      kelvaris_refuse_setting(KELVARIS_TRUST_ROOT_FILE "${KELVARIS_TRUST_ROOT_FILE}" "no such file")
    endif()
    file(SIZE "${KELVARIS_TRUST_ROOT_FILE}" root_size)
    if(root_size GREATER KELVARIS_MAX_ROOT_BYTES)
      kelvaris_refuse_setting(KELVARIS_TRUST_ROOT_FILE "${KELVARIS_TRUST_ROOT_FILE}"
        "a trust root has at most KELVARIS_MAX_ROOT_BYTES (${KELVARIS_MAX_ROOT_BYTES}) bytes")
    endif()
    file(STRINGS "${KELVARIS_TRUST_ROOT_FILE}" root_product REGEX "^product\t" LIMIT_COUNT 1)
    if(NOT root_product STREQUAL "product\t${KELVARIS_PRODUCT}")
      kelvaris_refuse_setting(KELVARIS_TRUST_ROOT_FILE "${KELVARIS_TRUST_ROOT_FILE}"
        "the root is not one of KELVARIS_PRODUCT (${KELVARIS_PRODUCT}): root-init --product")
    endif()
    file(READ "${KELVARIS_TRUST_ROOT_FILE}" root_hex HEX)
    string(REGEX REPLACE "(..)" "\\\\x\\1" POLICY_TRUST_ROOT "${root_hex}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      "${KELVARIS_TRUST_ROOT_FILE}")
  endif()
  if(KELVARIS_SYSTEM_PROXY)
    set(POLICY_SYSTEM_PROXY true)
  else()
    set(POLICY_SYSTEM_PROXY false)
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/compiled_policy.hpp.in" "${dir}/compiled_policy.hpp" @ONLY)
endfunction()

set(KELVARIS_COMPILED_POLICY_DIR "${CMAKE_BINARY_DIR}/generated")
kelvaris_write_compiled_policy("${KELVARIS_COMPILED_POLICY_DIR}" "${KELVARIS_EFFECTIVE_KEY_HEX}"
  "${KELVARIS_BASE_URL}" "${KELVARIS_TEST_LOOPBACK_HTTP}" "${KELVARIS_REQUEST_TIMEOUT_MS}")
