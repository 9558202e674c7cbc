# The device's platform library, when the build links it in place of the bundled stand-in: the
# imported target orva-ipc::platform, with the directory of HostCore.h, which the public headers
# include. The installed package names the same target and its config file finds the library and
# the header where the machine that uses the package has them (orva-ipc-platform.cmake.in), so no
# path of this machine goes into the package.
#
# ORVA_IPC_PLATFORM_LIBRARY is a path, a library name (found as find_library finds one) or a
# target. What the installed package looks for:
#   ORVA_IPC_PLATFORM_FILE_NAME  the library's file name, for find_library ("libhostcore.so")
#   ORVA_IPC_PLATFORM_LINK_FLAG  its link option, for the pkg-config file ("-lhostcore")
include_guard(GLOBAL)

set(platform ${ORVA_IPC_PLATFORM_LIBRARY})
add_library(orva-ipc::platform INTERFACE IMPORTED)
if(TARGET ${platform})
  target_link_libraries(orva-ipc::platform INTERFACE ${platform})
  set(ORVA_IPC_PLATFORM_FILE_NAME "$<TARGET_LINKER_FILE_NAME:${platform}>")
  set(ORVA_IPC_PLATFORM_LINK_FLAG "-l:$<TARGET_LINKER_FILE_NAME:${platform}>")
else()
  if(IS_ABSOLUTE ${platform})
    set(location ${platform})
  else()
    string(REGEX REPLACE "^-l" "" platform ${platform})
    find_library(ORVA_IPC_PLATFORM_LOCATION NAMES ${platform})
    if(NOT ORVA_IPC_PLATFORM_LOCATION)
      message(FATAL_ERROR "The platform library ${platform} was not found: give its path in "
                          "ORVA_IPC_PLATFORM_LIBRARY")
    endif()
    set(location ${ORVA_IPC_PLATFORM_LOCATION})
  endif()
  target_link_libraries(orva-ipc::platform INTERFACE ${location})
  get_filename_component(ORVA_IPC_PLATFORM_FILE_NAME ${location} NAME)
  # "-lhostcore" for libhostcore.so or libhostcore.a, else the file by its name.
  if(ORVA_IPC_PLATFORM_FILE_NAME MATCHES "^lib(.+)\\.(so|a)$")
    set(ORVA_IPC_PLATFORM_LINK_FLAG "-l${CMAKE_MATCH_1}")
  else()
    set(ORVA_IPC_PLATFORM_LINK_FLAG "-l:${ORVA_IPC_PLATFORM_FILE_NAME}")
  endif()
endif()
if(ORVA_IPC_PLATFORM_INCLUDE_DIR)
  target_include_directories(orva-ipc::platform SYSTEM INTERFACE ${ORVA_IPC_PLATFORM_INCLUDE_DIR})
endif()
