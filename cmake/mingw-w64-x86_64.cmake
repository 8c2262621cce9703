# Toolchain for 64-bit Windows with Debian's mingw-w64 cross compilers.
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DKELVARIS_WINDOWS_DEPS=<prefix printed by scripts/windows-deps>
#
# KELVARIS_WINDOWS_DEPS (or the environment variable of that name) is the
# prefix of the static OpenSSL, curl (with nghttp2), zstd and GoogleTest built
# by scripts/windows-deps; find_package(OpenSSL), find_package(CURL),
# find_package(GTest) and a search for zstd.h and libzstd.a find them there and
# nowhere on the build machine. Programs link the C and C++ runtimes
# statically and import only Windows' own DLLs. Built programs run under Wine
# through scripts/wine-run (CTest and gtest_discover_tests use it).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix flavour: GCC 12's win32 flavour has no std::thread or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT KELVARIS_WINDOWS_DEPS AND DEFINED ENV{KELVARIS_WINDOWS_DEPS})
  set(KELVARIS_WINDOWS_DEPS "$ENV{KELVARIS_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVARIS_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(KELVARIS_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KELVARIS_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix holds static libraries only. With this set, CMake's FindOpenSSL
# adds ws2_32 and crypt32 to OpenSSL::Crypto; curl's and GoogleTest's CMake
# packages carry their own system libraries.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No libgcc, libstdc++ or winpthread DLLs next to the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
