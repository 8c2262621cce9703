# The Windows programs as Windows expects them: an application manifest, a
# version resource and an icon compiled by the cross toolchain's windres; in
# every configuration but Debug, the debug sections moved into a file beside
# the program; and an Authenticode signature made by osslsigncode when a
# certificate is named. Included by the top-level CMakeLists.txt in Windows
# builds only.
#
# Version resource (cache settings):
#   KELVARIS_WINDOWS_PRODUCT_NAME     ProductName                  (KELVARIS_PRODUCT)
#   KELVARIS_WINDOWS_COMPANY_NAME     CompanyName                  (the first folder of
#                                                                   KELVARIS_PRIVATE_FOLDER)
#   KELVARIS_WINDOWS_DESCRIPTION      the bootstrap's FileDescription
#                                                                  (ProductName update bootstrap)
#   KELVARIS_WINDOWS_COPYRIGHT        LegalCopyright               (none)
#   KELVARIS_WINDOWS_FILE_VERSION     FILEVERSION, 1 to 4 numbers  (the project version)
#   KELVARIS_WINDOWS_PRODUCT_VERSION  PRODUCTVERSION               (the project version)
#   KELVARIS_WINDOWS_ICON             an .ico file                 (tools-src/bootstrap/windows/kelvaris.ico)
#
# Signing (cache settings; unsigned when neither a certificate nor a PKCS#12
# file is named):
#   KELVARIS_SIGN_CERT + KELVARIS_SIGN_KEY   certificate chain and private key (PEM or DER)
#   KELVARIS_SIGN_PKCS12                     or both in one PKCS#12 file
#   KELVARIS_SIGN_PASSWORD_FILE              the key's or the PKCS#12 file's password
#   KELVARIS_SIGN_TIMESTAMP_URL              an RFC 3161 time-stamping server

set(KELVARIS_WINDOWS_PRODUCT_NAME "" CACHE STRING
    "Windows version resource: ProductName (empty: KELVARIS_PRODUCT)")
set(KELVARIS_WINDOWS_COMPANY_NAME "" CACHE STRING
    "Windows version resource: CompanyName (empty: the first folder of KELVARIS_PRIVATE_FOLDER)")
set(KELVARIS_WINDOWS_DESCRIPTION "" CACHE STRING
    "Windows version resource: the bootstrap's FileDescription (empty: ProductName update bootstrap)")
set(KELVARIS_WINDOWS_COPYRIGHT "" CACHE STRING "Windows version resource: LegalCopyright (empty: none)")
set(KELVARIS_WINDOWS_FILE_VERSION "" CACHE STRING
    "Windows version resource: file version, 1 to 4 dotted numbers (empty: the project version)")
set(KELVARIS_WINDOWS_PRODUCT_VERSION "" CACHE STRING
    "Windows version resource: product version, 1 to 4 dotted numbers (empty: the project version)")
set(KELVARIS_WINDOWS_ICON "" CACHE FILEPATH
    "Icon (.ico) of the Windows programs (empty: the default, tools-src/bootstrap/windows/kelvaris.ico)")

set(KELVARIS_SIGN_CERT "" CACHE FILEPATH "Authenticode certificate chain (PEM or DER); with KELVARIS_SIGN_KEY")
set(KELVARIS_SIGN_KEY "" CACHE FILEPATH "Private key of KELVARIS_SIGN_CERT")
set(KELVARIS_SIGN_PKCS12 "" CACHE FILEPATH "Authenticode certificate and key in one PKCS#12 file")
set(KELVARIS_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of the key or PKCS#12 file")
set(KELVARIS_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server (empty: no time stamp)")

# --- Checks of the settings ------------------------------------------------

# Unset, the names follow the studio's names (cmake/CompiledPolicy.cmake),
# which are already checked.
if(KELVARIS_WINDOWS_PRODUCT_NAME STREQUAL "")
  set(KELVARIS_WINDOWS_PRODUCT_NAME "${KELVARIS_PRODUCT}")
endif()
if(KELVARIS_WINDOWS_COMPANY_NAME STREQUAL "")
  string(REGEX REPLACE "/.*" "" KELVARIS_WINDOWS_COMPANY_NAME "${KELVARIS_PRIVATE_FOLDER}")
endif()
if(KELVARIS_WINDOWS_DESCRIPTION STREQUAL "")
  set(KELVARIS_WINDOWS_DESCRIPTION "${KELVARIS_WINDOWS_PRODUCT_NAME} update bootstrap")
endif()

# The strings end up inside resource-script string literals: keep them to
# characters that cannot end or escape one (the manifest takes only letters,
# digits, dots and dashes of the product name).
foreach(setting KELVARIS_WINDOWS_PRODUCT_NAME KELVARIS_WINDOWS_COMPANY_NAME
        KELVARIS_WINDOWS_DESCRIPTION KELVARIS_WINDOWS_COPYRIGHT)
  if("${${setting}}" MATCHES "[\"\\\\]" OR "${${setting}}" MATCHES "[\t\n\r]")
    message(FATAL_ERROR "${setting} must not contain quotes, backslashes, tabs or line breaks")
  endif()
endforeach()
foreach(setting KELVARIS_WINDOWS_PRODUCT_NAME KELVARIS_WINDOWS_COMPANY_NAME KELVARIS_WINDOWS_DESCRIPTION)
  if("${${setting}}" STREQUAL "")
    message(FATAL_ERROR "${setting} must not be empty")
  endif()
endforeach()

# Sets out_var to the four numbers of a dotted version (missing ones are 0).
function(kelvaris_windows_version setting text out_var)
  if(NOT text MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${setting} must be 1 to 4 dotted numbers, not '${text}'")
  endif()
  string(REPLACE "." ";" parts "${text}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  set(numbers "")
  foreach(part IN LISTS parts)
    # Strip leading zeros, then compare as a number: each is 16 bits.
    string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "${setting}: each number must be at most 65535, not '${text}'")
    endif()
    list(APPEND numbers "${part}")
  endforeach()
  set(${out_var} "${numbers}" PARENT_SCOPE)
endfunction()

set(file_version "${KELVARIS_WINDOWS_FILE_VERSION}")
if(file_version STREQUAL "")
  set(file_version "${PROJECT_VERSION}")
endif()
set(product_version "${KELVARIS_WINDOWS_PRODUCT_VERSION}")
if(product_version STREQUAL "")
  set(product_version "${PROJECT_VERSION}")
endif()
kelvaris_windows_version(KELVARIS_WINDOWS_FILE_VERSION "${file_version}" KELVARIS_WINDOWS_FILE_VERSION_PARTS)
kelvaris_windows_version(KELVARIS_WINDOWS_PRODUCT_VERSION "${product_version}" KELVARIS_WINDOWS_PRODUCT_VERSION_PARTS)
unset(file_version)
unset(product_version)

set(KELVARIS_WINDOWS_RESOURCE_DIR "${PROJECT_SOURCE_DIR}/tools-src/bootstrap/windows")
# Every program carries an icon: the studio's, or the project's own default
# (made by make_icon.py beside it), so that none shows Windows' blank one.
if(KELVARIS_WINDOWS_ICON STREQUAL "")
  set(KELVARIS_WINDOWS_ICON_PATH "${KELVARIS_WINDOWS_RESOURCE_DIR}/kelvaris.ico")
else()
  get_filename_component(KELVARIS_WINDOWS_ICON_PATH "${KELVARIS_WINDOWS_ICON}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
endif()
if(NOT EXISTS "${KELVARIS_WINDOWS_ICON_PATH}" OR IS_DIRECTORY "${KELVARIS_WINDOWS_ICON_PATH}")
  message(FATAL_ERROR "KELVARIS_WINDOWS_ICON names no file: ${KELVARIS_WINDOWS_ICON_PATH}")
endif()
file(READ "${KELVARIS_WINDOWS_ICON_PATH}" icon_header LIMIT 4 HEX)
if(NOT icon_header STREQUAL "00000100")
  message(FATAL_ERROR "KELVARIS_WINDOWS_ICON is not an .ico file: ${KELVARIS_WINDOWS_ICON_PATH}")
endif()
unset(icon_header)
find_program(KELVARIS_WINDRES NAMES "${CMAKE_RC_COMPILER}" x86_64-w64-mingw32-windres REQUIRED)

# --- Resources ---------------------------------------------------------------

# Compiles the manifest, the version resource and the icon of the program
# <target> (an executable) and links them into it. <description> is its
# FileDescription.
function(kelvaris_windows_resources target description)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  # Paths inside the resource script are string literals.
  if(dir MATCHES "[\"\\\\]" OR KELVARIS_WINDOWS_ICON_PATH MATCHES "[\"\\\\]")
    message(FATAL_ERROR "the build directory and the icon's path must not contain quotes or backslashes")
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name "${target}")
  endif()

  set(MANIFEST_NAME "${KELVARIS_WINDOWS_PRODUCT_NAME}.${output_name}")
  string(REGEX REPLACE "[^A-Za-z0-9.-]" "" MANIFEST_NAME "${MANIFEST_NAME}")
  list(JOIN KELVARIS_WINDOWS_FILE_VERSION_PARTS "." MANIFEST_VERSION)
  configure_file("${KELVARIS_WINDOWS_RESOURCE_DIR}/program.manifest.in" "${dir}/program.manifest" @ONLY)

  set(RC_MANIFEST "${dir}/program.manifest")
  set(RC_ICON "${KELVARIS_WINDOWS_ICON_PATH}")
  list(JOIN KELVARIS_WINDOWS_FILE_VERSION_PARTS "," RC_FILE_VERSION_COMMAS)
  list(JOIN KELVARIS_WINDOWS_PRODUCT_VERSION_PARTS "," RC_PRODUCT_VERSION_COMMAS)
  list(JOIN KELVARIS_WINDOWS_FILE_VERSION_PARTS "." RC_FILE_VERSION)
  list(JOIN KELVARIS_WINDOWS_PRODUCT_VERSION_PARTS "." RC_PRODUCT_VERSION)
  set(RC_COMPANY "${KELVARIS_WINDOWS_COMPANY_NAME}")
  set(RC_PRODUCT "${KELVARIS_WINDOWS_PRODUCT_NAME}")
  set(RC_DESCRIPTION "${description}")
  set(RC_INTERNAL_NAME "${output_name}")
  set(RC_FILE_NAME "${output_name}.exe")
  if(KELVARIS_WINDOWS_COPYRIGHT STREQUAL "")
    set(RC_COPYRIGHT "")
  else()
    set(RC_COPYRIGHT "      VALUE \"LegalCopyright\", \"${KELVARIS_WINDOWS_COPYRIGHT}\"\n")
  endif()
  configure_file("${KELVARIS_WINDOWS_RESOURCE_DIR}/program.rc.in" "${dir}/program.rc" @ONLY)

  set(depends "${dir}/program.rc" "${dir}/program.manifest" "${KELVARIS_WINDOWS_ICON_PATH}")
  # windres runs the C preprocessor: name the toolchain's compiler rather than
  # rely on an unsuffixed x86_64-w64-mingw32-gcc.
  add_custom_command(OUTPUT "${dir}/program.res.o"
    COMMAND "${KELVARIS_WINDRES}" --codepage=65001
      "--preprocessor=${CMAKE_CXX_COMPILER}" --preprocessor-arg=-E --preprocessor-arg=-xc
      --preprocessor-arg=-DRC_INVOKED
      -O coff -i "${dir}/program.rc" -o "${dir}/program.res.o"
    DEPENDS ${depends}
    COMMENT "Compiling the resources of ${output_name}.exe"
    VERBATIM)
  target_sources(${target} PRIVATE "${dir}/program.res.o")
  set_source_files_properties("${dir}/program.res.o" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
endfunction()

# --- Signing -----------------------------------------------------------------

set(KELVARIS_SIGNING OFF)
if(NOT KELVARIS_SIGN_CERT STREQUAL "" OR NOT KELVARIS_SIGN_PKCS12 STREQUAL "")
  if(NOT KELVARIS_SIGN_CERT STREQUAL "" AND NOT KELVARIS_SIGN_PKCS12 STREQUAL "")
    message(FATAL_ERROR "name either KELVARIS_SIGN_CERT (with KELVARIS_SIGN_KEY) or KELVARIS_SIGN_PKCS12, not both")
  endif()
  if(NOT KELVARIS_SIGN_CERT STREQUAL "" AND KELVARIS_SIGN_KEY STREQUAL "")
    message(FATAL_ERROR "KELVARIS_SIGN_CERT needs KELVARIS_SIGN_KEY")
  endif()
  foreach(setting KELVARIS_SIGN_CERT KELVARIS_SIGN_KEY KELVARIS_SIGN_PKCS12 KELVARIS_SIGN_PASSWORD_FILE)
    if(NOT "${${setting}}" STREQUAL "" AND (NOT EXISTS "${${setting}}" OR IS_DIRECTORY "${${setting}}"))
      message(FATAL_ERROR "${setting} names no file: ${${setting}}")
    endif()
  endforeach()
  find_program(KELVARIS_OSSLSIGNCODE osslsigncode)
  if(NOT KELVARIS_OSSLSIGNCODE)
    message(FATAL_ERROR "signing needs osslsigncode (Debian package osslsigncode)")
  endif()
  set(KELVARIS_SIGNING ON)
  if(KELVARIS_SIGN_TIMESTAMP_URL STREQUAL "")
    message(STATUS "Windows programs: signed with Authenticode, without a time stamp")
  else()
    message(STATUS "Windows programs: signed with Authenticode, time-stamped by ${KELVARIS_SIGN_TIMESTAMP_URL}")
  endif()
elseif(NOT KELVARIS_SIGN_KEY STREQUAL "")
  message(FATAL_ERROR "KELVARIS_SIGN_KEY needs KELVARIS_SIGN_CERT")
else()
  message(STATUS "Windows programs: NOT signed (no KELVARIS_SIGN_CERT or KELVARIS_SIGN_PKCS12)")
endif()

# The signing settings in one file that changes only when they do: every
# signed program is linked (and so signed) again when it changes.
file(WRITE "${CMAKE_BINARY_DIR}/windows-signing.txt.new"
  "signing=${KELVARIS_SIGNING}\ncert=${KELVARIS_SIGN_CERT}\nkey=${KELVARIS_SIGN_KEY}\npkcs12=${KELVARIS_SIGN_PKCS12}\npassword=${KELVARIS_SIGN_PASSWORD_FILE}\ntimestamp=${KELVARIS_SIGN_TIMESTAMP_URL}\nname=${KELVARIS_WINDOWS_PRODUCT_NAME}\n")
configure_file("${CMAKE_BINARY_DIR}/windows-signing.txt.new" "${CMAKE_BINARY_DIR}/windows-signing.txt" COPYONLY)

# --- Symbols -----------------------------------------------------------------

find_program(KELVARIS_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)

# The configurations whose programs ship stripped: all but Debug, whose
# programs keep their symbols inside for a debugger under Wine.
set(KELVARIS_WINDOWS_STRIPPED "$<NOT:$<CONFIG:Debug>>")

# Moves the debug sections and symbols of the program <target> into
# <program>.exe.debug beside it after every link, in the configurations of
# KELVARIS_WINDOWS_STRIPPED (cmake/SplitWindowsSymbols.cmake).
function(kelvaris_windows_split_symbols target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DOBJCOPY=${KELVARIS_OBJCOPY}" "-DPROGRAM=$<TARGET_FILE:${target}>"
      "-DSPLIT=${KELVARIS_WINDOWS_STRIPPED}"
      -P "${PROJECT_SOURCE_DIR}/cmake/SplitWindowsSymbols.cmake"
    VERBATIM)
endfunction()

# --- Signing (continued) -----------------------------------------------------

# Makes the program <target> as it ships after every link: its symbols split
# off (kelvaris_windows_split_symbols), then signed with Authenticode when a
# certificate is named; otherwise the build says that it stays unsigned. The
# order matters: stripping a signed program would break its signature.
function(kelvaris_windows_sign target)
  kelvaris_windows_split_symbols(${target})
  set(link_depends "${CMAKE_BINARY_DIR}/windows-signing.txt")
  if(NOT KELVARIS_SIGNING)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${link_depends})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E echo
        "$<TARGET_FILE_NAME:${target}>: NOT signed (no KELVARIS_SIGN_CERT or KELVARIS_SIGN_PKCS12 given)"
      VERBATIM)
    return()
  endif()
  # A new certificate or key signs again.
  foreach(setting KELVARIS_SIGN_CERT KELVARIS_SIGN_KEY KELVARIS_SIGN_PKCS12 KELVARIS_SIGN_PASSWORD_FILE)
    if(NOT "${${setting}}" STREQUAL "")
      list(APPEND link_depends "${${setting}}")
    endif()
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${link_depends})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      "-DOSSLSIGNCODE=${KELVARIS_OSSLSIGNCODE}"
      "-DPROGRAM=$<TARGET_FILE:${target}>"
      "-DCERT=${KELVARIS_SIGN_CERT}" "-DKEY=${KELVARIS_SIGN_KEY}"
      "-DPKCS12=${KELVARIS_SIGN_PKCS12}" "-DPASSWORD_FILE=${KELVARIS_SIGN_PASSWORD_FILE}"
      "-DTIMESTAMP_URL=${KELVARIS_SIGN_TIMESTAMP_URL}"
      "-DNAME=${KELVARIS_WINDOWS_PRODUCT_NAME}"
      -P "${PROJECT_SOURCE_DIR}/cmake/SignWindowsProgram.cmake"
    VERBATIM)
endfunction()

# --- The resource test -------------------------------------------------------

# A test that reads the manifest and version resource back from <target>'s
# built file (windres and objdump of the cross binutils) and compares them with
# this build's settings. <description> as given to kelvaris_windows_resources.
function(kelvaris_windows_resources_test target description)
  find_program(KELVARIS_PYTHON3 python3 REQUIRED)
  find_program(KELVARIS_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  list(JOIN KELVARIS_WINDOWS_FILE_VERSION_PARTS "." file_version)
  list(JOIN KELVARIS_WINDOWS_PRODUCT_VERSION_PARTS "." product_version)
  add_test(NAME windows_resources.${target}
    COMMAND "${KELVARIS_PYTHON3}" "${PROJECT_SOURCE_DIR}/tests/tool/check_windows_resources.py"
      --windres "${KELVARIS_WINDRES}" --objdump "${KELVARIS_OBJDUMP}"
      --program "$<TARGET_FILE:${target}>"
      --file-name "$<TARGET_FILE_NAME:${target}>"
      --product-name "${KELVARIS_WINDOWS_PRODUCT_NAME}"
      --company-name "${KELVARIS_WINDOWS_COMPANY_NAME}"
      --description "${description}"
      --copyright "${KELVARIS_WINDOWS_COPYRIGHT}"
      --file-version "${file_version}" --product-version "${product_version}"
      --icon "${KELVARIS_WINDOWS_ICON_PATH}")
endfunction()

# A test that finds <target>'s symbols where its configuration puts them:
# split off into <program>.debug beside a stripped program, or inside a Debug
# one (tests/tool/check_windows_symbols.py).
function(kelvaris_windows_symbols_test target)
  find_program(KELVARIS_PYTHON3 python3 REQUIRED)
  find_program(KELVARIS_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME windows_symbols.${target}
    COMMAND "${KELVARIS_PYTHON3}" "${PROJECT_SOURCE_DIR}/tests/tool/check_windows_symbols.py"
      --objdump "${KELVARIS_OBJDUMP}" --program "$<TARGET_FILE:${target}>"
      --split "$<BOOL:${KELVARIS_WINDOWS_STRIPPED}>")
endfunction()
