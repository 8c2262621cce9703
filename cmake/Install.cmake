# Installing: the programs, the static library with its public headers, and a
# CMake package so another project can find_package(kelvaris) and link
# kelvaris::update.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVARIS_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kelvaris")

install(TARGETS kelvaris_update EXPORT kelvarisTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/kelvaris"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" FILES_MATCHING PATTERN "*.hpp")
# The limits this library was built with (cmake/Limits.cmake).
install(FILES "${KELVARIS_LIMITS_DIR}/kelvaris/limits.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kelvaris")

install(TARGETS kelvaris-bootstrap RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET kelvaris-publish)
  install(TARGETS kelvaris-publish RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT kelvarisTargets NAMESPACE kelvaris:: DESTINATION "${KELVARIS_INSTALL_CMAKEDIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/kelvarisConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/kelvarisConfig.cmake" INSTALL_DESTINATION "${KELVARIS_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/kelvarisConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/kelvarisConfig.cmake" "${CMAKE_BINARY_DIR}/kelvarisConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/Zstd.cmake"
  DESTINATION "${KELVARIS_INSTALL_CMAKEDIR}")
