# orva_ipc_install_tool(<target> SUMMARY <text>): installs a program of the tools component with
# a RUNPATH that finds the project's libraries from wherever the tree is installed (none under
# /usr, where the loader finds them), and its man page (section 1), which the program writes from
# its own option tables (`--man-page`) at build time. SUMMARY is kept for the callers; the page's
# NAME line is the program's own.
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/SystemInstall.cmake)

function(orva_ipc_install_tool target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUMMARY" "")
  # Relative to the program itself, so the tree may be installed under any prefix or moved.
  file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  if(NOT ORVA_IPC_INSTALL)
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  orva_ipc_system_install(${target} COMPONENT tools DESTINATION ${CMAKE_INSTALL_BINDIR})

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
