# Debian packages of the install components (cpack -G DEB in the build directory):
#   liborva-ipc0     runtime: liborva-ipc.so.0 and, when built, the stand-in libhostcore.so.0
#   liborva-ipc-dev  development: headers, CMake package, pkg-config file, link names, static libs
#   orva-ipc-tools   tools: the command-line client and the simulator, when the build has them
# Included after every install rule, so that only components with content become packages.
include(CPackComponent)
get_cmake_property(ORVA_IPC_COMPONENTS COMPONENTS)
list(FILTER ORVA_IPC_COMPONENTS INCLUDE REGEX "^(runtime|development|tools)$")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva-ipc)
set(CPACK_PACKAGE_VENDOR "orva-ipc developers")
set(CPACK_PACKAGE_CONTACT "orva-ipc developers <orva-ipc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${ORVA_IPC_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborva-ipc${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborva-ipc-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orva-ipc-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)

# The cross build's architecture comes from its toolchain file; the native one from dpkg.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Library dependencies come from dpkg-shlibdeps, which reads them off the ELF files. For a cross
# build it must know the target architecture, to pick the armhf packages' symbol files and the
# cross objdump; CPackProject.cmake sets that in cpack's environment. The packages' own libraries
# (libhostcore beside liborva-ipc, both under the tools) are read from the build tree; the
# component dependencies below name their package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
if(CMAKE_CROSSCOMPILING)
  set(ORVA_IPC_DEB_HOST_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake.in
    ${CMAKE_BINARY_DIR}/CPackProject.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProject.cmake)
endif()

# What a build against the development package needs: the headers of Boost (Asio) and the link
# names of the libraries the CMake package and pkg-config file name.
set(ORVA_IPC_DEV_DEPENDS "libboost-dev (>= 1.74), libboost-system-dev (>= 1.74)")
if(NOT BUILD_SHARED_LIBS)
  string(APPEND ORVA_IPC_DEV_DEPENDS ", libfmt-dev (>= 9)")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ORVA_IPC_DEV_DEPENDS}")

# A static build leaves the runtime component empty, and nothing depends on it.
set(ORVA_IPC_NEEDS_RUNTIME "")
if("runtime" IN_LIST ORVA_IPC_COMPONENTS)
  set(ORVA_IPC_NEEDS_RUNTIME DEPENDS runtime)
  cpack_add_component(runtime DISPLAY_NAME "Shared libraries"
    DESCRIPTION "${PROJECT_DESCRIPTION}: shared libraries")
endif()
cpack_add_component(development DISPLAY_NAME "Development files" ${ORVA_IPC_NEEDS_RUNTIME}
  DESCRIPTION "${PROJECT_DESCRIPTION}: headers, CMake package and pkg-config file")
if("tools" IN_LIST ORVA_IPC_COMPONENTS)
  cpack_add_component(tools DISPLAY_NAME "Tools" ${ORVA_IPC_NEEDS_RUNTIME}
    DESCRIPTION "${PROJECT_DESCRIPTION}: command-line client and device server simulator")
endif()

include(CPack)
