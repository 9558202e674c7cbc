# orva_ipc_install_tool(<target> SUMMARY <text>): installs a program of the tools component with
# a RUNPATH that finds the project's libraries from wherever the tree is installed (none under
# /usr, where the loader finds them), and its man page (section 1), which the program writes from
# its own option tables (`--man-page`) at build time. SUMMARY is kept for the callers; the page's
# NAME line is the program's own.
# orva_ipc_install_tool(<target> HELPER COMPONENT <component>): a program that only the tools run,
# in ORVA_IPC_HELPER_DIR, without a man page.
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/SystemInstall.cmake)

# Where the tools' helpers lie, and the way there from the tools' own directory, by which they
# find them wherever the tree is installed.
set(ORVA_IPC_HELPER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/orva-ipc)
file(RELATIVE_PATH ORVA_IPC_HELPER_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/orva-ipc)

# The programs' files and times are 64-bit also on a 32-bit target (armhf): files past 2 GiB,
# dates past 2038 (`orva-ipc time set now`). Every object of a program takes it, so that all of
# them agree on the types; the libraries leave it to the applications that link them, and
# liborva-ipc has neither type in its interface and calls none of the functions that change.
add_library(orva-ipc-program-abi INTERFACE)
target_compile_definitions(orva-ipc-program-abi INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)

function(orva_ipc_install_tool target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HELPER" "SUMMARY;COMPONENT" "")
  target_link_libraries(${target} PRIVATE orva-ipc-program-abi)
  set(destination ${CMAKE_INSTALL_BINDIR})
  set(component tools)
  if(arg_HELPER)
    set(destination ${ORVA_IPC_HELPER_DIR})
    set(component ${arg_COMPONENT})
  endif()
  # Relative to the program itself, so the tree may be installed under any prefix or moved.
  file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  if(NOT ORVA_IPC_INSTALL)
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component})
  orva_ipc_system_install(${target} COMPONENT ${component} DESTINATION ${destination})
  if(arg_HELPER)
    return()
  endif()

  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  # A cross build's program runs under the emulator.
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORVA_IPC_SOURCE_DATE_EPOCH}
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> --man-page > ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} VERBATIM
    COMMENT "Man page of ${name}")
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
