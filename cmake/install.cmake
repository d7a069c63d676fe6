# What `cmake --install` puts under the prefix, the CMake package and
# veltram.pc that consumers find it by, and the Windows zip that `make
# package` builds from the same rules (dist/debian packages the Linux tree).
#
# Components: runtime (the library), tool (the tool, the systemd unit, the
# Wireshark dissector, the configuration, the manual, the documents), dev
# (header, import library, CMake package, veltram.pc, the library's manual),
# bridge (veltram-bridge and its unit, in tools/bridge).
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

# veltram.pc: by default it finds the prefix from its own folder, so an
# installed tree can move; a distribution's package gives plain paths
# instead, which a cross build's sysroot prefixes as it should.
option(VELTRAM_RELOCATABLE_PC "veltram.pc finds its prefix from its own folder" ON)
if(VELTRAM_RELOCATABLE_PC)
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
else()
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(cmake/veltram.pc.in ${PROJECT_BINARY_DIR}/veltram.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veltram.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The build checks the folder again each time (CONFIGURE_DEPENDS), so that a
# new page is installed without a fresh configure.
file(GLOB library_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.3)
if(WIN32)
  # The manual as plain text (groff of the build machine).
  find_program(VELTRAM_GROFF groff REQUIRED)
  set(page_texts)
  foreach(page ${PROJECT_BINARY_DIR}/man/veltram.1 ${PROJECT_SOURCE_DIR}/docs/man/veltram.conf.5 ${library_pages})
    get_filename_component(name ${page} NAME)
    set(text ${PROJECT_BINARY_DIR}/man-text/${name}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${VELTRAM_GROFF} -DPAGE=${page} -DOUT=${text}
        -P ${PROJECT_SOURCE_DIR}/cmake/render_page.cmake
      DEPENDS ${page} ${PROJECT_SOURCE_DIR}/cmake/render_page.cmake
      COMMENT "${name} as text")
    list(APPEND page_texts ${text})
  endforeach()
  add_custom_target(veltram_manual_text ALL DEPENDS ${page_texts})
  add_dependencies(veltram_manual_text veltram_manual_page)
  install(FILES ${page_texts} DESTINATION man COMPONENT tool)
  install(FILES dist/wireshark/veltram.lua DESTINATION share/veltram/wireshark COMPONENT tool)
  install(FILES dist/etc/one-computer.conf DESTINATION share/veltram COMPONENT tool)
  # For consumers of other compilers: the .def an MSVC import library is
  # made from (docs/library.md), and the toolchain file of MinGW's.
  install(FILES ${PROJECT_BINARY_DIR}/src/platform/win32/veltram.def DESTINATION lib COMPONENT dev)
  install(FILES cmake/mingw-i686.cmake DESTINATION ${VELTRAM_CMAKE_DIR} COMPONENT dev)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION . COMPONENT tool)
  install(DIRECTORY docs/ DESTINATION docs COMPONENT tool FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)
else()
  # Where Wireshark loads Lua plugins by itself (its "Global Lua Plugins").
  install(FILES dist/wireshark/veltram.lua
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tool)
  # Under the prefix's lib/, not the multiarch library folder: where systemd looks.
  # (veltram-bridge.service is installed with veltram-bridge, tools/bridge.)
  install(FILES dist/systemd/veltram-station@.service
    DESTINATION lib/systemd/system COMPONENT tool)
  install(FILES dist/sysusers/veltram.conf DESTINATION lib/sysusers.d COMPONENT tool)
  # The commented example configuration and the services' environment
  # (/etc for a /usr prefix, as the distribution's packaging gives it).
  install(FILES dist/etc/veltram.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/veltram COMPONENT tool)
  install(FILES dist/etc/default/veltram DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default COMPONENT tool)
  install(FILES dist/etc/one-computer.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/veltram COMPONENT tool)
  # The alert rules beside the metrics, for Prometheus's rule_files.
  install(FILES dist/prometheus/veltram.rules.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/veltram/prometheus
          COMPONENT tool)
  # The Python package: pure Python over the installed library.
  install(DIRECTORY python/veltram DESTINATION lib/python3/dist-packages COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE
    PATTERN "_tables.py" EXCLUDE)
  # Its tables as this build wrote them from veltram.h.
  install(FILES ${PROJECT_BINARY_DIR}/python/veltram/_tables.py
    DESTINATION lib/python3/dist-packages/veltram COMPONENT python)
  install(PROGRAMS python/examples/historian.py
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-veltram/examples COMPONENT python)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
  install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT tool FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)
  # The manual: the tool's page (written from its command rows) and the
  # configuration's with the tool, the library's pages with -dev.
  install(FILES ${PROJECT_BINARY_DIR}/man/veltram.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES docs/man/veltram.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tool)
  install(FILES ${library_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  # The examples, beside the -dev package's documents.
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libveltram-dev/examples
    COMPONENT dev PATTERN build EXCLUDE)
  install(FILES ${PROJECT_BINARY_DIR}/man/veltram.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME veltram COMPONENT tool)
endif()

# The Windows zip (make package; only for the project itself, not inside
# another). The Debian packages are built as the distribution builds them,
# from dist/debian (scripts/debs).
if(NOT VELTRAM_TOP_LEVEL OR NOT WIN32)
  return()
endif()
set(CPACK_PACKAGE_NAME veltram)
set(CPACK_PACKAGE_VENDOR "the VELTRAM developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "VELTRAM developers <veltram@example.org>")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME veltram-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
