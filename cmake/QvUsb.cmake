# SPDX-License-Identifier: Apache-2.0
# Real sensors over USB: the sensor ID list shipped with the library, and the udev rules and probe that
# let the logged-in user open every sensor, listed or found by its OS descriptors. The rules (from
# data/70-qvsensor.rules.in) and the probe (tools/udev) go in the programs' package; the ID list, which
# the library reads, in the library's.
set(QV_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rules are installed, relative to the prefix")
set(QV_UDEV_DIR "lib/udev" CACHE STRING "Where udev's helper programs (the sensor probe) are installed, relative to the prefix")
set(QV_USB_IDS_SOURCE ${PROJECT_SOURCE_DIR}/data/usb-ids)
set(QV_USB_IDS_FILE ${CMAKE_INSTALL_FULL_DATADIR}/qvsensor/usb-ids)
if(IS_ABSOLUTE ${QV_UDEV_RULES_DIR})
  set(QV_UDEV_RULES_FILE ${QV_UDEV_RULES_DIR}/70-qvsensor.rules)
else()
  set(QV_UDEV_RULES_FILE ${CMAKE_INSTALL_PREFIX}/${QV_UDEV_RULES_DIR}/70-qvsensor.rules)
endif()
set(QV_PROBE_NAME qvsensor-probe)
if(IS_ABSOLUTE ${QV_UDEV_DIR})
  cmake_path(SET qv_probe_dir NORMALIZE "${QV_UDEV_DIR}")
else()
  cmake_path(SET qv_probe_dir NORMALIZE "${CMAKE_INSTALL_PREFIX}/${QV_UDEV_DIR}")
endif()
string(REGEX REPLACE "/$" "" qv_probe_dir "${qv_probe_dir}")
# udev runs a helper named without a folder from its own (/usr/lib/udev): the package's probe is named so,
# and a probe installed anywhere else by its full path. Packages are built with the prefix /usr
# (scripts/package.sh), so the rules name the probe where the package puts it.
if(qv_probe_dir STREQUAL "/usr/lib/udev" OR qv_probe_dir STREQUAL "/lib/udev")
  set(QV_PROBE_PATH ${QV_PROBE_NAME})
else()
  set(QV_PROBE_PATH ${qv_probe_dir}/${QV_PROBE_NAME})
endif()

# The rules are made again whenever the list or the template changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_USB_IDS_SOURCE})
file(STRINGS ${QV_USB_IDS_SOURCE} qv_usb_id_lines)
set(QV_ID_LIST_RULES "")
foreach(line IN LISTS qv_usb_id_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]):([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])$")
    message(FATAL_ERROR "${QV_USB_IDS_SOURCE}: \"${line}\" is not VVVV:PPPP")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" vendor)
  string(TOLOWER "${CMAKE_MATCH_2}" product)
  string(APPEND QV_ID_LIST_RULES "ATTR{idVendor}==\"${vendor}\", ATTR{idProduct}==\"${product}\", ENV{ID_QVSENSOR}=\"1\", ENV{ID_QVSENSOR_RULE}=\"id-list\", GOTO=\"qvsensor_access\"\n")
endforeach()
if(QV_ID_LIST_RULES STREQUAL "")
  set(QV_ID_LIST_RULES "# (none: the sensor ID list was empty; sensors are found by the descriptor probe rule below)\n")
endif()
configure_file(${PROJECT_SOURCE_DIR}/data/70-qvsensor.rules.in ${PROJECT_BINARY_DIR}/70-qvsensor.rules @ONLY)

install(FILES ${QV_USB_IDS_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/qvsensor COMPONENT lib)
if(QV_BUILD_PROGRAMS)
  install(FILES ${PROJECT_BINARY_DIR}/70-qvsensor.rules DESTINATION ${QV_UDEV_RULES_DIR} COMPONENT programs)
endif()
