# Debian packages of the install components (cpack in the build directory):
#   liborva-ipc0             runtime: liborva-ipc.so.0
#   liborva-ipc-dev          development: headers, CMake package, pkg-config file, link name
#   liborva-ipc-testing-dev  testing: the test kit, when the build has it
#   libhostcore0             hostcore_runtime: the stand-in platform library, when built
#   libhostcore-dev          hostcore_development: its header and link name
#   orva-ipc-tools           tools: the command-line client and the simulator, with man pages
#   orva-ipc-monitor         monitor: the program behind `orva-ipc monitor`, which alone links
#                            the capture library (libpcap), so that the tools need none
# and beside each one holding programs or shared libraries its -dbgsym package, which holds their
# debug symbols; the others are stripped. Included after every install rule, so that only
# components with content become packages.
include(CPackComponent)
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
get_cmake_property(ORVA_IPC_COMPONENTS COMPONENTS)
list(FILTER ORVA_IPC_COMPONENTS INCLUDE
  REGEX "^(runtime|development|testing|hostcore_runtime|hostcore_development|tools|monitor)$")

set(ORVA_IPC_PACKAGE_MAINTAINER "The orva-ipc developers <orva-ipc@example.org>" CACHE STRING
  "Maintainer of the Debian packages: a name and a deliverable mail address")
set(ORVA_IPC_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
# The Debian package that holds the device's platform library, when one does; the runtime package
# then depends on it. dpkg-shlibdeps finds it by itself when the library lies in a system path.
set(ORVA_IPC_PLATFORM_PACKAGE "" CACHE STRING "Debian package of the device's platform library")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva-ipc)
set(CPACK_PACKAGE_VENDOR "The orva-ipc developers")
set(CPACK_PACKAGE_CONTACT "${ORVA_IPC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a synopsis of its own, in its description; cpack would put this one before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVA_IPC_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that the install rules see the packages' own prefix (SystemInstall.cmake).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${ORVA_IPC_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(ORVA_IPC_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}" CACHE STRING
  "Homepage field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORVA_IPC_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shipped files are stripped; their symbols go to the -dbgsym packages, matched by build id.
# (cpack strips them itself then; CPACK_STRIP_FILES would leave nothing to split.)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# Name, section, Multi-Arch and description of each component's package. A library package is
# "same": the amd64 and armhf ones install side by side, so their shared files must not differ.
string(CONCAT ORVA_IPC_ABOUT
  "orva-ipc lets application processes on the building-automation device read\n"
  "and write the settings of the device's IPC server, report status and events,\n"
  "and answer the events the server sends, over UDP on loopback.")
macro(orva_ipc_package component name section multiarch synopsis details)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${synopsis}\n${details}")
  list(APPEND CPACK_ORVA_IPC_MULTIARCH ${name}=${multiarch})
  list(APPEND ORVA_IPC_PACKAGE_NAMES ${name})
endmacro()
orva_ipc_package(runtime liborva-ipc${PROJECT_VERSION_MAJOR} libs same
  "client library for the device's local IPC server"
  "${ORVA_IPC_ABOUT}\n\nThis package holds the shared library.")
orva_ipc_package(development liborva-ipc-dev libdevel same
  "client library for the device's local IPC server - development files"
  "${ORVA_IPC_ABOUT}\n\nThis package holds the headers, the link name, the CMake package and\nthe pkg-config file.")
orva_ipc_package(testing liborva-ipc-testing-dev libdevel same
  "client library for the device's local IPC server - test kit"
  "${ORVA_IPC_ABOUT}\n\nThis package holds the test kit for applications: a GoogleMock mock of the\nclient, the server simulator in-process and a private network namespace.")
orva_ipc_package(hostcore_runtime libhostcore0 libs same
  "stand-in platform library for workstation builds of orva-ipc"
  "Logging, a date-time value and a socket address with the interface of the\ndevice's platform library, so that orva-ipc and its applications build and\nrun on a workstation. It does not belong on the device, which has its own.")
orva_ipc_package(hostcore_development libhostcore-dev libdevel same
  "stand-in platform library for workstation builds of orva-ipc - headers"
  "Header and link name of the stand-in for the device's platform library,\nwhich lets orva-ipc and its applications build on a workstation.")
orva_ipc_package(tools orva-ipc-tools utils foreign
  "command-line client and server simulator for orva-ipc"
  "${ORVA_IPC_ABOUT}\n\nThis package holds orva-ipc, which sends any request from the command line\nand prints the events that arrive, and orva-ipc-sim, a simulator of the\ndevice's server on loopback.")
orva_ipc_package(monitor orva-ipc-monitor utils foreign
  "protocol monitor for orva-ipc"
  "${ORVA_IPC_ABOUT}\n\nThis package holds the program behind `orva-ipc monitor`, which shows the\nprotocol's datagrams on loopback as they pass, paired and timed, reads and\nwrites pcap files and records conversations, and which reads the captures\nthat orva-ipc-sim replays. It brings in the capture library (libpcap).")

# The cross build's architecture comes from its toolchain file; the native one from dpkg.
include(${CMAKE_CURRENT_LIST_DIR}/DebianFlags.cmake)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVA_IPC_DEB_HOST_ARCH})

# Library dependencies come from dpkg-shlibdeps, which reads them off the ELF files. For a cross
# build it must know the target architecture, to pick the armhf packages' symbol files and the
# cross objdump; CPackProject.cmake sets that in cpack's environment. The packages' own libraries
# (libhostcore beside liborva-ipc, both under the tools) are read from the build tree; the
# component dependencies below name their package. The device's platform library given by path
# lies outside any package, and ORVA_IPC_PLATFORM_PACKAGE names the package that has it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# An application built against this version runs with every later one of the same SONAME: an
# update of the library on the device does not force a rebuild of every application. The symbols
# file (DebianControl.cmake) narrows that to the version that brought each symbol.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
if(NOT TARGET ${ORVA_IPC_PLATFORM_LIBRARY} AND IS_ABSOLUTE ${ORVA_IPC_PLATFORM_LIBRARY})
  get_filename_component(platform_dir ${ORVA_IPC_PLATFORM_LIBRARY} DIRECTORY)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${platform_dir})
endif()
foreach(component IN ITEMS development testing hostcore_development)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SHLIBDEPS OFF)
endforeach()
# The command-line client and the monitor link the platform library themselves, so their
# packages name it too.
if(ORVA_IPC_PLATFORM_PACKAGE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${ORVA_IPC_PLATFORM_PACKAGE}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ORVA_IPC_PLATFORM_PACKAGE}")
  set(CPACK_DEBIAN_MONITOR_PACKAGE_DEPENDS "${ORVA_IPC_PLATFORM_PACKAGE}")
endif()
# An image with the client and the simulator does without the monitor and its capture library.
if("monitor" IN_LIST ORVA_IPC_COMPONENTS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS ${CPACK_DEBIAN_MONITOR_PACKAGE_NAME})
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake.in
  ${CMAKE_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProject.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianControl.cmake)
set(CPACK_ORVA_IPC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_ORVA_IPC_SOURCE_DATE_EPOCH ${ORVA_IPC_SOURCE_DATE_EPOCH})
set(CPACK_ORVA_IPC_SHLIB_PACKAGES
  ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}=${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}
  ${CPACK_DEBIAN_HOSTCORE_RUNTIME_PACKAGE_NAME}=${CPACK_DEBIAN_HOSTCORE_DEVELOPMENT_PACKAGE_NAME})
set(CPACK_ORVA_IPC_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_ORVA_IPC_DEBIAN_FLAGS ${ORVA_IPC_DEBIAN_FLAGS})

# The libraries are found through ldconfig's cache, which dpkg's trigger renews after the package
# is unpacked; DebianControl.cmake drops the maintainer scripts that cpack adds for the same.
file(WRITE ${CMAKE_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
foreach(component IN ITEMS runtime hostcore_runtime)
  string(TOUPPER ${component} upper)
  if(BUILD_SHARED_LIBS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/triggers)
  endif()
endforeach()

# What a build against the development package needs: the headers of Boost (Asio) and the link
# names of the libraries the CMake package and pkg-config file name. Boost's own release, the one
# this build used: its types are in the public headers' signatures and its symbols among the
# exported ones, and every Boost release is a new ABI, so an application built against another
# cannot mix with this library.
math(EXPR boost_next "${Boost_VERSION_MINOR} + 1")
set(boost_from "(>= ${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR})")
set(boost_below "(<< ${Boost_VERSION_MAJOR}.${boost_next})")
string(CONCAT ORVA_IPC_DEV_DEPENDS "libboost-dev ${boost_from}, libboost-dev ${boost_below}, "
  "libboost-system-dev ${boost_from}, libboost-system-dev ${boost_below}")
if(NOT BUILD_SHARED_LIBS)
  string(APPEND ORVA_IPC_DEV_DEPENDS ", libfmt-dev (>= 9)")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ORVA_IPC_DEV_DEPENDS}")
# The kit's headers include GoogleMock's, and its pkg-config file requires gmock.
set(CPACK_DEBIAN_TESTING_PACKAGE_DEPENDS "libgmock-dev, libgtest-dev")

# Every package carries the licence and the changelogs: the project's own, and the packaging's.
string(TIMESTAMP ORVA_IPC_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(DEFINED ORVA_IPC_SOURCE_DATE_EPOCH)
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${ORVA_IPC_SOURCE_DATE_EPOCH})
  string(TIMESTAMP ORVA_IPC_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()
set(ORVA_IPC_DOC_DIR ${CMAKE_BINARY_DIR}/debian/doc)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " ORVA_IPC_LICENCE_TEXT " ${licence}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-copyright.in ${ORVA_IPC_DOC_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-changelog.in ${ORVA_IPC_DOC_DIR}/changelog.Debian
  @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
# -n leaves name and time out of the header, so the files depend only on their content.
execute_process(COMMAND gzip -9nc INPUT_FILE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT_FILE ${ORVA_IPC_DOC_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${ORVA_IPC_DOC_DIR}/changelog.Debian
  OUTPUT_FILE ${ORVA_IPC_DOC_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS ORVA_IPC_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(name ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${ORVA_IPC_DOC_DIR}/copyright ${ORVA_IPC_DOC_DIR}/changelog.gz
    ${ORVA_IPC_DOC_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
    COMPONENT ${component})
  # lintian asks the first revision to close the bug that announced the package in Debian's
  # archive; these packages go into device images and workstations, never into the archive.
  if(ORVA_IPC_PACKAGE_RELEASE STREQUAL "1")
    file(WRITE ${CMAKE_BINARY_DIR}/debian/overrides/${name}
      "# Not uploaded to Debian, so no bug announces it.\n"
      "${name}: initial-upload-closes-no-bugs\n")
    install(FILES ${CMAKE_BINARY_DIR}/debian/overrides/${name}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

# Dependencies between the packages, each on the same version of the other.
set(ORVA_IPC_NEEDS_RUNTIME "")
if("runtime" IN_LIST ORVA_IPC_COMPONENTS)
  set(ORVA_IPC_NEEDS_RUNTIME runtime)
endif()
set(ORVA_IPC_NEEDS_HOSTCORE "")
if("hostcore_runtime" IN_LIST ORVA_IPC_COMPONENTS)
  set(ORVA_IPC_NEEDS_HOSTCORE hostcore_runtime)
endif()
set(ORVA_IPC_NEEDS_HOSTCORE_DEV "")
if("hostcore_development" IN_LIST ORVA_IPC_COMPONENTS)
  set(ORVA_IPC_NEEDS_HOSTCORE_DEV hostcore_development)
endif()
cpack_add_component(hostcore_runtime)
cpack_add_component(hostcore_development DEPENDS ${ORVA_IPC_NEEDS_HOSTCORE})
cpack_add_component(runtime DEPENDS ${ORVA_IPC_NEEDS_HOSTCORE})
cpack_add_component(development DEPENDS ${ORVA_IPC_NEEDS_RUNTIME} ${ORVA_IPC_NEEDS_HOSTCORE_DEV})
cpack_add_component(testing DEPENDS development)
cpack_add_component(tools DEPENDS ${ORVA_IPC_NEEDS_RUNTIME} ${ORVA_IPC_NEEDS_HOSTCORE})
cpack_add_component(monitor DEPENDS tools)

include(CPack)
