# Install rules and packages of the camera's build (the real-device back-end only: a simulation
# build's programs carry the simulated drivers and are never put on a camera).
#
#   cmake --install BUILD [--component camera|tools]
#
# camera: snapwright, sornet and lanbeacon in bin/, on the PATH of the camera's start-up scripts and
#         of system_server, which start them by name; tools: the shared-record and settings tools,
#         in bin/ as well but in a package of their own, so a camera can go without them.
# CPack makes a tarball of the whole install tree and one Debian package per component.
include(GNUInstallDirs)

install(TARGETS snapwright sornet lanbeacon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT camera)
# orva-capparam is not installed: it stands in for the camera process that keeps the segment.
install(TARGETS orva-sysinfo orva-config RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Each package carries its copyright, changelog and manual pages, compressed as Debian asks.
set(_orva_gz)
function(_orva_gzip src out)
  add_custom_command(OUTPUT ${out} COMMAND gzip -9n -c ${src} > ${out} DEPENDS ${src} VERBATIM)
  set(_orva_gz ${_orva_gz} ${out} PARENT_SCOPE)
endfunction()
set(_orva_pkgdir ${CMAKE_BINARY_DIR}/packaging)
_orva_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${_orva_pkgdir}/changelog.gz)
foreach(c camera tools)
  set(_pkg orva)
  if(c STREQUAL "tools")
    set(_pkg orva-tools)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_orva_pkgdir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg} COMPONENT ${c})
  file(GLOB _pages ${PROJECT_SOURCE_DIR}/packaging/man/${c}/*.1)
  foreach(page ${_pages})
    get_filename_component(_name ${page} NAME)
    _orva_gzip(${page} ${_orva_pkgdir}/${c}/${_name}.gz)
    install(FILES ${_orva_pkgdir}/${c}/${_name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${c})
  endforeach()
endforeach()
file(MAKE_DIRECTORY ${_orva_pkgdir}/camera ${_orva_pkgdir}/tools)
add_custom_target(orva_package_docs ALL DEPENDS ${_orva_gz})

# The start-up examples, in the camera package's documentation: starting the daemons (and sornet
# again whenever it ends) is the camera's start-up machinery's business, not the package's.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/orva.init ${PROJECT_SOURCE_DIR}/packaging/examples/orva.default
              ${PROJECT_SOURCE_DIR}/packaging/examples/sornet.service
              ${PROJECT_SOURCE_DIR}/packaging/examples/lanbeacon.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orva/examples COMPONENT camera)

set(CPACK_PACKAGE_NAME orva)
set(CPACK_PACKAGE_VENDOR "ORVA maintainers")
set(CPACK_PACKAGE_CONTACT "ORVA maintainers <maintainers@users.noreply.c-seed-4694c3c3.example>")
# No common summary: each package's description starts with its own.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_COMPONENTS_ALL camera tools)
# The tarball is the install tree itself, both components under the prefix.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)

if(CMAKE_CROSSCOMPILING)
  # The camera's CPU: ARMv5TE soft-float little-endian is Debian's armel.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_SYSTEM_NAME ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})  # names the tarball
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_CAMERA_PACKAGE_NAME orva)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orva-tools)
# Exactly what the programs link. A native build asks dpkg-shlibdeps. A cross build cannot (the
# target's libraries are unpacked into a sysroot, not installed), so its list is stated here: the
# packages of the programs' NEEDED libraries at the lowest versions that have every symbol version
# they use, as the libraries' symbols files give them. `./run package --check` computes the same in
# an armel root and fails on any difference. The Codec Engine and CMEM are the platform's, not
# Debian's (README).
if(CMAKE_CROSSCOMPILING)
  set(_orva_base_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 5)")
  set(CPACK_DEBIAN_CAMERA_PACKAGE_DEPENDS "${_orva_base_depends}, libjpeg62-turbo (>= 1.3.1), libupnp13 (>= 1:1.8.3)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_orva_base_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Which JPEG encoder snapwright carries depends on whether the platform's Codec Engine was linked.
if(ORVA_CODEC_LIBS)
  set(_orva_encoder "snapwright encodes with the platform's Codec Engine (jpegenc), linked into this
build, and with libjpeg-turbo only where the engine cannot be opened.")
else()
  set(_orva_encoder "snapwright encodes with libjpeg-turbo: this build carries no Codec Engine (its
stand-in cannot open one). A firmware build links the platform's Codec Engine
and CMEM libraries instead, given as ORVA_CODEC_LIBS to ./run package.")
endif()
set(CPACK_DEBIAN_CAMERA_DESCRIPTION
    "outdoor monitoring camera: picture, datalogger link and LAN programs
snapwright takes one still or vegetation-index (NDVI) picture per run; sornet
links the camera to a field datalogger over RS-232 or RS-485; lanbeacon
announces the camera on the LAN as a UPnP root device.
.
${_orva_encoder}
.
They need the camera's system_server and log process around them; start-up
examples (an init script, systemd units) are in /usr/share/doc/orva/examples.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "outdoor monitoring camera: tools for its shared records and settings
orva-sysinfo reads and changes the camera's shared records by field name;
orva-config reads and changes the camera's settings by number over its
serial link, as a technician's laptop does.")
include(CPack)
