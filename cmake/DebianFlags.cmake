# The flags of every build that makes packages: Debian's own (dpkg-buildflags, every hardening
# feature: fortified functions, the strong stack protector, format checks, read-only relocations
# bound at start), the build machine's paths mapped out of the objects, so that two builds of one
# tree at different paths make the same files, and in a Release build the optimisation level
# chosen for the device. On by default in every optimised build (Release, RelWithDebInfo,
# MinSizeRel); a build without them (Debug, the sanitizers') makes no packages: cpack refuses
# (CPackProject.cmake.in). dpkg-buildflags' -g and -O2 are left out: ORVA_IPC_DEBUG_INFO and the
# build type (in Release ORVA_IPC_OPTIMIZE) decide them.
# The DEB_* variables of the environment (DEB_BUILD_OPTIONS=noopt, DEB_CXXFLAGS_APPEND, ...) act
# on the flags as in any Debian package build.
include_guard(GLOBAL)

# The Debian architecture the build is for: the cross toolchain file names it, dpkg the native one.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ORVA_IPC_DEB_HOST_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ORVA_IPC_DEB_HOST_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

find_program(ORVA_IPC_DPKG_BUILDFLAGS dpkg-buildflags)
set(ORVA_IPC_DEBIAN_FLAGS_DEFAULT OFF)
if(ORVA_IPC_MASTER_PROJECT AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND ORVA_IPC_DPKG_BUILDFLAGS AND NOT ORVA_IPC_SANITIZE AND NOT ORVA_IPC_FUZZ)
  set(ORVA_IPC_DEBIAN_FLAGS_DEFAULT ON)
endif()
option(ORVA_IPC_DEBIAN_FLAGS
  "Build with Debian's hardening flags, without the build's paths, at ORVA_IPC_OPTIMIZE"
  ${ORVA_IPC_DEBIAN_FLAGS_DEFAULT})
# -Os: on the device the library spends its time in system calls and waits, not in its own code,
# and the smaller code costs nothing measurable there (docs/DEVICE.md has the figures of -O2,
# -O3 and -Os), while -O2 and -O3 make the library a quarter and a third larger.
set(ORVA_IPC_OPTIMIZE "-Os" CACHE STRING
  "Optimisation level of a Release build with ORVA_IPC_DEBIAN_FLAGS")

if(ORVA_IPC_DEBIAN_FLAGS)
  if(NOT ORVA_IPC_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "ORVA_IPC_DEBIAN_FLAGS needs dpkg-buildflags (apt-get install dpkg-dev)")
  endif()
  # Run in the source directory: its -ffile-prefix-map maps the directory it runs in to ".".
  foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${ORVA_IPC_DEB_HOST_ARCH}
        "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
        "DEB_CXXFLAGS_MAINT_STRIP=-g -O2" ${ORVA_IPC_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(ORVA_IPC_DEBIAN_${kind} UNIX_COMMAND "${flags}")
  endforeach()
  # The build directory is mapped too, wherever it lies and whatever its name, to one fixed name:
  # the compiler runs there, so its path would be in the debug information of every object (the
  # compile directory), and through it in the build id of every program and library. (GCC tries
  # the last map given first, so this one wins for a build directory inside the source tree.)
  set(optimize "")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(optimize ${ORVA_IPC_OPTIMIZE})
  endif()
  add_compile_options(${ORVA_IPC_DEBIAN_CPPFLAGS} ${ORVA_IPC_DEBIAN_CXXFLAGS}
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=./build ${optimize})
  add_link_options(${ORVA_IPC_DEBIAN_LDFLAGS})
  message(STATUS "Debian build flags (${ORVA_IPC_DEB_HOST_ARCH}): ${ORVA_IPC_DEBIAN_CPPFLAGS} "
                 "${ORVA_IPC_DEBIAN_CXXFLAGS} ${optimize}; ${ORVA_IPC_DEBIAN_LDFLAGS}")
endif()
