# What a tree installed under /usr, the packages' prefix, leaves out:
# - the RUNPATH of programs and shared libraries: they lie in the system's library directories,
#   where the loader looks by itself; under any other prefix they keep it and run from there;
# - the debug information of static archives, which no -dbgsym package takes up (the test kit's
#   weighs 16 MB with it, 1 MB without).
# cpack installs with DESTDIR (CPACK_SET_DESTDIR), so that the prefix it installs under is /usr.
include_guard(GLOBAL)

# orva_ipc_system_install(<target> COMPONENT <component> DESTINATION <dir relative to the prefix>)
# for a target installed with install(TARGETS) just before, in the same component.
function(orva_ipc_system_install target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT;DESTINATION" "")
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set(action "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
      --enable-deterministic-archives \"${file}\" COMMAND_ERROR_IS_FATAL ANY)")
  else()
    set(action "file(RPATH_REMOVE FILE \"${file}\")")
  endif()
  install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")\n  ${action}\nendif()"
    COMPONENT ${arg_COMPONENT})
endfunction()
