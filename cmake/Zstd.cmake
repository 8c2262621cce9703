# libzstd, the compression library of the release server's compressed forms
# and patches, as the imported target kelvaris::zstd.
#
#   Linux:   Debian's libzstd-dev (zstd.h and the shared libzstd).
#   Windows: the static libzstd.a and zstd.h that scripts/windows-deps builds
#            into the dependency prefix; the toolchain file makes that prefix
#            the only find root, so nothing of the build machine is taken.
#
# Included by the build and, installed beside it, by the CMake package, so a
# project that links kelvaris::update finds the same library.
if(TARGET kelvaris::zstd)
  return()
endif()

if(WIN32)
  set(kelvaris_zstd_names libzstd.a zstd_static zstd)
else()
  set(kelvaris_zstd_names zstd)
endif()
find_path(KELVARIS_ZSTD_INCLUDE_DIR zstd.h)
find_library(KELVARIS_ZSTD_LIBRARY NAMES ${kelvaris_zstd_names})
if(NOT KELVARIS_ZSTD_INCLUDE_DIR OR NOT KELVARIS_ZSTD_LIBRARY)
  if(WIN32)
    set(kelvaris_zstd_hint "scripts/windows-deps builds it into the dependency prefix")
  else()
    set(kelvaris_zstd_hint "install Debian's libzstd-dev")
  endif()
  message(FATAL_ERROR "libzstd not found (zstd.h: ${KELVARIS_ZSTD_INCLUDE_DIR}, "
    "library: ${KELVARIS_ZSTD_LIBRARY}): ${kelvaris_zstd_hint}")
endif()

# The decoder's window limit and its stable output buffer are parameters of
# the experimental interface; 1.5 is the first release where both are
# settled.
file(STRINGS "${KELVARIS_ZSTD_INCLUDE_DIR}/zstd.h" kelvaris_zstd_version_lines
  REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR) +[0-9]+")
set(kelvaris_zstd_version "")
foreach(line ${kelvaris_zstd_version_lines})
  string(REGEX REPLACE "^#define ZSTD_VERSION_[A-Z]+ +([0-9]+).*" "\\1" number "${line}")
  list(APPEND kelvaris_zstd_version "${number}")
endforeach()
list(JOIN kelvaris_zstd_version "." kelvaris_zstd_version)
if(kelvaris_zstd_version VERSION_LESS 1.5)
  message(FATAL_ERROR "libzstd ${kelvaris_zstd_version} is too old: 1.5 or later is needed")
endif()

add_library(kelvaris::zstd UNKNOWN IMPORTED)
set_target_properties(kelvaris::zstd PROPERTIES
  IMPORTED_LOCATION "${KELVARIS_ZSTD_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${KELVARIS_ZSTD_INCLUDE_DIR}")
