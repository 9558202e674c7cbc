# Installs the library, its headers, a CMake package with namespaced targets and a pkg-config file.
include(CMakePackageConfigHelpers)

set(ORVA_IPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orva-ipc)
set(ORVA_IPC_INSTALL_TARGETS orva-ipc)
if(TARGET hostcore)
  list(APPEND ORVA_IPC_INSTALL_TARGETS hostcore)
  install(FILES platform/HostCore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc)
endif()

install(TARGETS ${ORVA_IPC_INSTALL_TARGETS} EXPORT orva-ipc-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc
  PATTERN testing EXCLUDE)
install(EXPORT orva-ipc-targets NAMESPACE orva-ipc:: DESTINATION ${ORVA_IPC_CMAKE_DIR})

# The test kit has an export file of its own, which the package config reads only when the
# component "testing" is asked for, so that an application without GoogleTest is not bothered.
if(TARGET orva-ipc-testing)
  install(TARGETS orva-ipc-testing EXPORT orva-ipc-testing-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(DIRECTORY include/testing DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc
    COMPONENT development)
  install(EXPORT orva-ipc-testing-targets NAMESPACE orva-ipc:: DESTINATION ${ORVA_IPC_CMAKE_DIR}
    COMPONENT development)
endif()

if(BUILD_SHARED_LIBS)
  set(ORVA_IPC_FIND_FMT "")
  set(ORVA_IPC_PC_PRIVATE "")
else()
  # A static library leaves fmt for the application's link.
  set(ORVA_IPC_FIND_FMT "find_dependency(fmt 9)")
  set(ORVA_IPC_PC_PRIVATE "Libs.private: -lfmt")
endif()

configure_package_config_file(cmake/orva-ipc-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake INSTALL_DESTINATION ${ORVA_IPC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config-version.cmake DESTINATION ${ORVA_IPC_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so the package can be installed under
# any prefix (cmake --install --prefix) or moved afterwards.
file(RELATIVE_PATH ORVA_IPC_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/orva-ipc.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
