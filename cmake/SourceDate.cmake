# The date the packages' changelog and the man pages carry: SOURCE_DATE_EPOCH when the caller sets
# it, else the time of the last commit, so that two builds of one tree (amd64 and armhf) make the
# same files, as packages installed side by side must.
include_guard(GLOBAL)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ORVA_IPC_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE ORVA_IPC_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT ORVA_IPC_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    # A tree without its history: the changelog's own time.
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md ORVA_IPC_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
