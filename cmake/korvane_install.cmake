# What `cmake --install` puts in place for programs built against the
# library: the header, the shared object, a pkg-config file and a CMake
# package (korvane::korvane). Both descriptions locate the installation from
# their own place, so a tree installed under any prefix or moved whole works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Consumers of the installed target find the header beside the library.
set_property(TARGET korvane PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS korvane EXPORT korvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/korvane.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KV_PC_TO_PREFIX /prefix/${KV_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" KV_PC_TO_PREFIX "${KV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc DESTINATION ${KV_PKGCONFIG_DIR})

set(KV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)
install(EXPORT korvaneTargets NAMESPACE korvane:: DESTINATION ${KV_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvaneConfig.cmake INSTALL_DESTINATION ${KV_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvaneConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/korvaneConfigVersion.cmake DESTINATION ${KV_CMAKE_DIR})
