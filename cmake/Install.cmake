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
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orva-ipc)
install(EXPORT orva-ipc-targets NAMESPACE orva-ipc:: DESTINATION ${ORVA_IPC_CMAKE_DIR})

configure_package_config_file(cmake/orva-ipc-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake INSTALL_DESTINATION ${ORVA_IPC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc-config-version.cmake DESTINATION ${ORVA_IPC_CMAKE_DIR})

configure_file(cmake/orva-ipc.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orva-ipc.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
