# orva_ipc_install_tool(<target> SUMMARY <text>): installs a program of the tools component with
# a RUNPATH that finds the project's libraries from wherever the tree is installed (none under
# /usr, where the loader finds them), and its man page (section 1), made from the program's own
# --help by help2man at build time.
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/SystemInstall.cmake)
find_program(ORVA_IPC_HELP2MAN help2man)
if(ORVA_IPC_INSTALL AND NOT ORVA_IPC_HELP2MAN)
  message(WARNING "help2man not found: the tools are installed without man pages "
                  "(apt-get install help2man)")
endif()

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
  if(NOT ORVA_IPC_HELP2MAN)
    return()
  endif()

  # help2man names the page after the program it runs; a cross build's program runs under the
  # emulator, through a script of the program's name.
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(program $<TARGET_FILE:${target}>)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(program ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
    file(GENERATE OUTPUT ${program}
      CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${target}> \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORVA_IPC_SOURCE_DATE_EPOCH}
      ${ORVA_IPC_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
      --name=${arg_SUMMARY} --output=${page} ${program}
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} VERBATIM
    COMMENT "Man page of ${name}")
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
