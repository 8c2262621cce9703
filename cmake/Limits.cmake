# The limits of release verification, as build settings. The library, the
# bootstrap and the publisher of one build share them: the public header
# kelvaris/limits.hpp is generated here and installed with the library it
# belongs to. The defaults are the limits the release format was made with.
#
# Each is judged here, before anything is built: a whole decimal number in
# its range, the per-file limit not above the total. The ranges keep every
# sum the library forms far inside 64 bits (sizes of up to 2^20 files of up
# to 2^50 bytes in all, plus a block per file) and every count inside the
# memory a player's machine has; README.md says what each costs at its
# largest.
set(KELVARIS_MAX_MANIFEST_BYTES "524288" CACHE STRING
    "Largest accepted manifest in bytes (4096 to 67108864)")
set(KELVARIS_MAX_FILES "8192" CACHE STRING
    "Most files one release may list (1 to 1048576)")
set(KELVARIS_MAX_FILE_BYTES "536870912" CACHE STRING
    "Largest size of one release file in bytes (1 to 1099511627776, at most the total)")
set(KELVARIS_MAX_TOTAL_BYTES "2147483648" CACHE STRING
    "Largest sum of the sizes of a release's files in bytes (1 to 1125899906842624)")

# Fails unless the value of `name` is a decimal number from low to high.
# Both bounds have at most 16 digits, so math() (64-bit) never overflows.
function(kelvaris_check_limit name low high)
  set(value "${${name}}")
  string(LENGTH "${value}" digits)
  if(NOT value MATCHES "^[1-9][0-9]*$" OR digits GREATER 16)
    message(FATAL_ERROR "${name} must be a whole number from ${low} to ${high}, not '${value}'")
  endif()
  math(EXPR below "${value} - ${low}")
  math(EXPR above "${high} - ${value}")
  if(below LESS 0 OR above LESS 0)
    message(FATAL_ERROR "${name} must be a whole number from ${low} to ${high}, not '${value}'")
  endif()
endfunction()

# Writes the limits of one library into dir: the public header
# kelvaris/limits.hpp and limits.cpp, the library's definition of the symbol
# that the header names after the four values (kelvaris_library compiles it).
function(kelvaris_write_limits dir manifest_bytes files file_bytes total_bytes)
  set(LIMIT_MANIFEST_BYTES "${manifest_bytes}")
  set(LIMIT_FILES "${files}")
  set(LIMIT_FILE_BYTES "${file_bytes}")
  set(LIMIT_TOTAL_BYTES "${total_bytes}")
  set(LIMIT_TAG "builtWithLimits_${manifest_bytes}_${files}_${file_bytes}_${total_bytes}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/limits.hpp.in" "${dir}/kelvaris/limits.hpp" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/limits.cpp.in" "${dir}/limits.cpp" @ONLY)
endfunction()

kelvaris_check_limit(KELVARIS_MAX_MANIFEST_BYTES 4096 67108864)
kelvaris_check_limit(KELVARIS_MAX_FILES 1 1048576)
kelvaris_check_limit(KELVARIS_MAX_FILE_BYTES 1 1099511627776)
kelvaris_check_limit(KELVARIS_MAX_TOTAL_BYTES 1 1125899906842624)
math(EXPR kelvaris_total_room "${KELVARIS_MAX_TOTAL_BYTES} - ${KELVARIS_MAX_FILE_BYTES}")
if(kelvaris_total_room LESS 0)
  message(FATAL_ERROR "KELVARIS_MAX_FILE_BYTES (${KELVARIS_MAX_FILE_BYTES}) must not be above KELVARIS_MAX_TOTAL_BYTES (${KELVARIS_MAX_TOTAL_BYTES})")
endif()

set(KELVARIS_LIMITS_DIR "${CMAKE_BINARY_DIR}/generated-limits")
kelvaris_write_limits("${KELVARIS_LIMITS_DIR}" "${KELVARIS_MAX_MANIFEST_BYTES}" "${KELVARIS_MAX_FILES}"
  "${KELVARIS_MAX_FILE_BYTES}" "${KELVARIS_MAX_TOTAL_BYTES}")
