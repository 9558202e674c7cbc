# Installs the library, its headers, a CMake package with namespaced targets and pkg-config files.
# Components, each a package of its own (cmake/Package.cmake):
#   runtime                the shared library
#   development            everything a build against it needs
#   testing                the test kit for applications, with what it needs of GoogleTest
#   hostcore_runtime       the bundled stand-in platform library, for workstations only
#   hostcore_development   its header and link name
# A build against the device's platform library has no hostcore components.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/SystemInstall.cmake)

set(ORVA_IPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orva-ipc)
if(TARGET hostcore)
  install(TARGETS hostcore EXPORT orva-ipc-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hostcore_runtime
      NAMELINK_COMPONENT hostcore_development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hostcore_development)
  if(BUILD_SHARED_LIBS)
    orva_ipc_system_install(hostcore COMPONENT hostcore_runtime DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    orva_ipc_system_install(hostcore COMPONENT hostcore_development
      DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(FILES platform/HostCore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc
    COMPONENT hostcore_development)
endif()

install(TARGETS orva-ipc EXPORT orva-ipc-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(BUILD_SHARED_LIBS)
  orva_ipc_system_install(orva-ipc COMPONENT runtime DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  orva_ipc_system_install(orva-ipc COMPONENT development DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc COMPONENT development
  PATTERN testing EXCLUDE)
install(EXPORT orva-ipc-targets NAMESPACE orva-ipc:: DESTINATION ${ORVA_IPC_CMAKE_DIR}
  COMPONENT development)

# The test kit has an export file of its own, which the package config reads only when the
# component "testing" is asked for, so that an application without GoogleTest is not bothered.
if(TARGET orva-ipc-testing)
  install(TARGETS orva-ipc-testing EXPORT orva-ipc-testing-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT testing)
  orva_ipc_system_install(orva-ipc-testing COMPONENT testing DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY include/testing DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc
    COMPONENT testing)
  install(EXPORT orva-ipc-testing-targets NAMESPACE orva-ipc:: DESTINATION ${ORVA_IPC_CMAKE_DIR}
    COMPONENT testing)
endif()

if(BUILD_SHARED_LIBS)
  set(ORVA_IPC_FIND_FMT "")
  set(ORVA_IPC_PC_PRIVATE "")
else()
  # A static library leaves fmt for the application's link.
  set(ORVA_IPC_FIND_FMT "find_dependency(fmt 9)")
  set(ORVA_IPC_PC_PRIVATE "Libs.private: -lfmt")
endif()

# The device's platform library, in a build that links it: found by the package's user where
# their machine has it (cmake/Platform.cmake), as the library's own build found it.
set(ORVA_IPC_FIND_PLATFORM "")
if(NOT TARGET hostcore)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/orva-ipc-platform.cmake.in ORVA_IPC_FIND_PLATFORM)
  string(CONFIGURE "${ORVA_IPC_FIND_PLATFORM}" ORVA_IPC_FIND_PLATFORM @ONLY)
endif()
configure_package_config_file(cmake/orva-ipc-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake.configured
  INSTALL_DESTINATION ${ORVA_IPC_CMAKE_DIR})
# The platform's file name is known only at generation time when a target names it.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake.configured)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config-version.cmake DESTINATION ${ORVA_IPC_CMAKE_DIR}
  COMPONENT development)

# The pkg-config file finds its prefix from where it lies, so the package can be installed under
# any prefix (cmake --install --prefix) or moved afterwards.
file(RELATIVE_PATH ORVA_IPC_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
# The platform library: the stand-in installed beside this one, or the device's by its link name
# or its own pkg-config module, never by a path of this machine.
set(ORVA_IPC_PLATFORM_PKGCONFIG "" CACHE STRING
  "pkg-config module of the device's platform library, which orva-ipc.pc then requires")
set(ORVA_IPC_PC_REQUIRES "")
if(TARGET hostcore)
  set(ORVA_IPC_PC_PLATFORM "-lhostcore")
elseif(ORVA_IPC_PLATFORM_PKGCONFIG)
  set(ORVA_IPC_PC_PLATFORM "")
  set(ORVA_IPC_PC_REQUIRES "Requires: ${ORVA_IPC_PLATFORM_PKGCONFIG}")
else()
  set(ORVA_IPC_PC_PLATFORM "${ORVA_IPC_PLATFORM_LINK_FLAG}")
endif()
configure_file(cmake/orva-ipc.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc.configured @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc.configured)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
if(TARGET orva-ipc-testing)
  configure_file(cmake/orva-ipc-testing.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-testing.pc
    @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-testing.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT testing)
endif()
