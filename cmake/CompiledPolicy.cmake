# Build inputs of the compiled policy.
set(KELVARIS_PUBLIC_KEY_HEX "" CACHE STRING
    "Trusted release-signing Ed25519 public key, 64 lower-case hex digits; empty: a development key is generated")
set(KELVARIS_BASE_URL "http://127.0.0.1:8470/client-updates/playtest/" CACHE STRING
    "Base URL of the release server")
option(KELVARIS_TEST_LOOPBACK_HTTP "Also accept plain http, only for the host 127.0.0.1" ON)
set(KELVARIS_REQUEST_TIMEOUT_MS "120000" CACHE STRING "Upper bound of one HTTP request in milliseconds")
option(KELVARIS_RELEASE_BUILD "Refuse development settings: a given key, https, no loopback http" OFF)

if(NOT KELVARIS_REQUEST_TIMEOUT_MS MATCHES "^[1-9][0-9]*$" OR KELVARIS_REQUEST_TIMEOUT_MS GREATER 2147483647)
  message(FATAL_ERROR "KELVARIS_REQUEST_TIMEOUT_MS must be a positive 32-bit number of milliseconds")
endif()
# The URL and key end up inside C++ string literals: keep them to characters
# that cannot end or escape a literal.
if(KELVARIS_BASE_URL MATCHES "[\"\\\\]" OR KELVARIS_BASE_URL MATCHES "[\n\r]")
  message(FATAL_ERROR "KELVARIS_BASE_URL must not contain quotes, backslashes or line breaks")
endif()

if(KELVARIS_RELEASE_BUILD)
  if(KELVARIS_PUBLIC_KEY_HEX STREQUAL "")
    message(FATAL_ERROR "KELVARIS_RELEASE_BUILD needs KELVARIS_PUBLIC_KEY_HEX: a release build never trusts a development key")
  endif()
  if(NOT KELVARIS_BASE_URL MATCHES "^https://")
    message(FATAL_ERROR "KELVARIS_RELEASE_BUILD needs an https KELVARIS_BASE_URL")
  endif()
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

# Generates <dir>/compiled_policy.hpp for one configuration of the programs.
function(kelvaris_write_compiled_policy dir key_hex base_url loopback timeout_ms)
  set(POLICY_KEY_HEX "${key_hex}")
  set(POLICY_BASE_URL "${base_url}")
  if(loopback)
    set(POLICY_LOOPBACK true)
  else()
    set(POLICY_LOOPBACK false)
  endif()
  set(POLICY_TIMEOUT_MS "${timeout_ms}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/compiled_policy.hpp.in" "${dir}/compiled_policy.hpp" @ONLY)
endfunction()

set(KELVARIS_COMPILED_POLICY_DIR "${CMAKE_BINARY_DIR}/generated")
kelvaris_write_compiled_policy("${KELVARIS_COMPILED_POLICY_DIR}" "${KELVARIS_EFFECTIVE_KEY_HEX}"
  "${KELVARIS_BASE_URL}" "${KELVARIS_TEST_LOOPBACK_HTTP}" "${KELVARIS_REQUEST_TIMEOUT_MS}")
