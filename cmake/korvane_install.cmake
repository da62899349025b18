# What `cmake --install` puts in place for programs built against the
# library: the header, the shared object, a pkg-config file, a CMake package
# (korvane::korvane) and the licence. Both descriptions locate the
# installation from their own place, so a tree installed under any prefix or
# moved whole works. `cmake --install ... --strip` leaves out the debug
# information.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Before 1.0 a minor release may change the interface, so the minor version
# is part of the soname: a program finds the release it was built against.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set_target_properties(korvane PROPERTIES SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set_target_properties(korvane PROPERTIES SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
# Full RELRO: relocations resolved at load, then made read-only.
target_link_options(korvane PRIVATE -Wl,-z,relro,-z,now)

# korvane_version.h (KV_VERSION_MAJOR/MINOR/PATCH), included by korvane.h,
# lives in the build tree's include folder, which every target sees.
install(FILES ${KV_VERSION_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvane)

# Consumers of the installed target find the header beside the library.
set_property(TARGET korvane PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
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
