# SPDX-License-Identifier: Apache-2.0
# What the programs install beside themselves (manual pages, bash completion, documents, licence, udev
# rules), and the Debian packages made from it all with CPack:
#   qvsensor        the programs qvtool, qvsim, qvpreview (and qvbridge with its systemd service), their
#                   manual pages and bash completion, the udev rules and the sensor probe they run
#                   (lib/udev/qvsensor-probe)
#   libqvsensor<ABI>   the shared library (the face: include/qvsensor/) and the sensor ID list it reads
#   libqvsensor-dev headers, static libraries, CMake package, pkg-config file
#   python3-qvsensor   the Python module (python/), for the system's Python 3, on the library package
# Build shared (-DBUILD_SHARED_LIBS=ON) for packages: scripts/package.sh does it all.

if(QV_BUILD_PROGRAMS)
  install(FILES docs/man/qvtool.1 docs/man/qvsim.1 docs/man/qvpreview.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  install(FILES scripts/completion/qvtool scripts/completion/qvsim scripts/completion/qvpreview
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT programs)
  install(FILES docs/record-format.md docs/qvsim.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
  # The udev rules and their probe are installed by cmake/QvUsb.cmake and tools/udev.
endif()
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT lib)

set(CPACK_PACKAGE_NAME qvsensor)
set(CPACK_PACKAGE_VENDOR "qvsensor project")
set(CPACK_PACKAGE_CONTACT "qvsensor developers <qvsensor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs lib dev)
if(QV_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/qvsensor")

# The library package is named by the SONAME's ABI version (qvsensor/CMakeLists.txt).
set(QV_LIB_PACKAGE libqvsensor${QV_ABI_VERSION})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME qvsensor)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "QV optical sensor: qvtool, qvsim and qvpreview
 The command-line tool, the simulated sensor and the preview window of the qvsensor library.")
# The preview's overlay and the plots draw text through cairo, which needs a font on the system.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "fonts-dejavu-core")
# qvbridge's service runs as a user of its own, in the group the udev rules give the sensors to: made at
# installation from its sysusers file.
if(TARGET qvbridge)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/deb/programs/postinst)
  set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "QV optical sensor: qvtool, qvsim, qvpreview and qvbridge
 The command-line tool, the simulated sensor, the preview window of the qvsensor library, and the
 service that publishes a lane's sensors to an MQTT broker.")
endif()
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${QV_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "QV optical sensor host library
 Opens QV sensors, configures them and delivers their pictures and aiming points.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqvsensor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "QV optical sensor host library: development files
 The API's headers (qvsensor/qvsensor.h), the static library and the shared library's link, CMake
 package (find_package(qvsensor)) and pkg-config file.")
if(QV_BUILD_PYTHON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qvsensor)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for one minor version of Python 3 (its file name carries it).
  math(EXPR qv_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${qv_python_next}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "QV optical sensor host library: Python 3 module
 import qvsensor: sensors listed and opened, settings as a mapping, frames with pictures as NumPy
 arrays, recordings read and written, hot-plug callbacks; python3 -m qvsensor list.")
  set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
endif()
set(CPACK_COMPONENT_PROGRAMS_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
# Dependencies among our own packages carry the exact version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Our own shared library is found in the build tree; the programs depend on its package by name above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/qvsensor)
include(CPack)
