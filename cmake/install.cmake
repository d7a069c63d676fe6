# What `cmake --install` puts under the prefix, the CMake package and
# veltram.pc that consumers find it by, and the packages `make package`
# builds from the same rules (Debian packages on Linux, a zip for Windows).
#
# Components: runtime (the library), tool (the tool, the systemd unit, the
# Wireshark dissector, the documents), dev (header, import library, CMake
# package, veltram.pc).
include(CMakePackageConfigHelpers)

set(VELTRAM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veltram)

target_include_directories(veltram INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The development link libveltram.so belongs to the -dev package.
install(TARGETS veltram EXPORT veltramTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS veltram_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES include/veltram.h include/veltram_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT veltramTargets NAMESPACE veltram:: DESTINATION ${VELTRAM_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(cmake/veltramConfig.cmake.in
  ${PROJECT_BINARY_DIR}/veltramConfig.cmake INSTALL_DESTINATION ${VELTRAM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veltramConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veltramConfig.cmake
  ${PROJECT_BINARY_DIR}/veltramConfigVersion.cmake
  DESTINATION ${VELTRAM_CMAKE_DIR} COMPONENT dev)

# veltram.pc finds the prefix from its own folder, so an installed tree can move.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/veltram.pc.in ${PROJECT_BINARY_DIR}/veltram.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veltram.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(FILES dist/wireshark/veltram.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/veltram/wireshark COMPONENT tool)
if(WIN32)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION . COMPONENT tool)
  install(DIRECTORY docs/ DESTINATION docs COMPONENT tool FILES_MATCHING PATTERN "*.md")
else()
  # Under the prefix's lib/, not the multiarch library folder: where systemd looks.
  install(FILES dist/systemd/veltram-station@.service
    DESTINATION lib/systemd/system COMPONENT tool)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
  install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT tool FILES_MATCHING PATTERN "*.md")
endif()

# make package (only for the project itself, not inside another).
if(NOT VELTRAM_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME veltram)
set(CPACK_PACKAGE_VENDOR "the VELTRAM developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "VELTRAM developers <veltram@example.org>")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME veltram-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tool and -dev depend on the library of the same version (the tool
  # loads it at run time, so shlibdeps cannot see it).
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libveltram1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME veltram)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libveltram-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENTS_ALL runtime tool dev)
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "VELTRAM network service library (libveltram.so.1)")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "The veltram tool: runs and inspects a station; systemd unit, Wireshark dissector")
set(CPACK_COMPONENT_DEV_DESCRIPTION "VELTRAM header, CMake package and pkg-config file")
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
include(CPack)
