# Run by cpack after it has made the packages: completes what its Debian generator leaves out.
# - Multi-Arch, which it cannot write, from CPACK_ORVA_IPC_MULTIARCH (package=value), and "same"
#   for the -dbgsym package of a "same" package.
# - The postinst and postrm it adds to a package with shared libraries only to run ldconfig; the
#   package's ldconfig trigger does that, once for every package that dpkg unpacks.
# - No .comment section (the compiler's name and version, once per object) in the programs,
#   libraries and archives, as Debian's dh_strip removes it; md5sums then of what is shipped, by
#   each file's place in the package (cpack writes the paths of its staging tree for a -dbgsym
#   package), and for a -dbgsym package the documentation directory as a link to the one of the
#   package it belongs to and depends on, as Debian's own debug packages have it.
# - Installed-Size of what the package holds: cpack counts the files before it strips them.
# - For each shared library's package (CPACK_ORVA_IPC_SHLIB_PACKAGES, package=development
#   package): the symbols file (dpkg-gensymbols), which tells dpkg-shlibdeps for each symbol the
#   first version that has it, so that an application depends on the oldest library it can run
#   with. The template abi/<package>.symbols.<arch>, where the tree has one, holds those versions;
#   a symbol gone from it, or one new and not yet in it, fails the packaging (scripts/abi.sh
#   update adds it, at a version no earlier build had). A symbol of a version later than this
#   build's fails it too: an application that uses the symbol would accept this build's
#   predecessors, which lack it, so the project's version must move first. Without a template
#   every symbol takes this version.
# - Modes that do not depend on the umask of the build: directories 0755, files 0755 where their
#   owner may run them and 0644 otherwise, debug files 0644, as Debian's tools make them.
# - The same timestamps from two builds: every file dated SOURCE_DATE_EPOCH, which dpkg-deb also
#   writes into the archive's headers.
# Each package is taken apart with dpkg-deb and put together again, owned by root.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ORVA_IPC_SOURCE_DATE_EPOCH})
# For each entry name=value of the list `entries`: <prefix>_<name> set to value.
function(orva_ipc_read_pairs prefix entries)
  foreach(entry IN LISTS ${entries})
    string(REPLACE "=" ";" entry ${entry})
    list(GET entry 0 name)
    list(GET entry 1 value)
    set(${prefix}_${name} ${value} PARENT_SCOPE)
  endforeach()
endfunction()
orva_ipc_read_pairs(multiarch CPACK_ORVA_IPC_MULTIARCH)
orva_ipc_read_pairs(development CPACK_ORVA_IPC_SHLIB_PACKAGES)

# Whether a file is an ELF object or an ar archive, by its first bytes.
function(orva_ipc_is_object path result)
  file(READ ${path} head LIMIT 8 HEX)
  if(head MATCHES "^7f454c46" OR head STREQUAL "213c617263683e0a")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(packages "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(dir ${file} DIRECTORY)
  file(GLOB found ${dir}/*.deb ${dir}/*.ddeb)
  list(APPEND packages ${found})
endforeach()
list(REMOVE_DUPLICATES packages)

foreach(package IN LISTS packages)
  execute_process(COMMAND dpkg-deb -f ${package} Package OUTPUT_VARIABLE name
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" parent ${name})
  set(multiarch "${multiarch_${parent}}")
  if(NOT name STREQUAL parent AND NOT multiarch STREQUAL "same")
    set(multiarch "")
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  foreach(script IN ITEMS postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script} AND EXISTS ${tree}/DEBIAN/triggers)
      file(READ ${tree}/DEBIAN/${script} text)
      if(text MATCHES "ldconfig")
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endif()
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(md5sums "")
  foreach(path IN LISTS files)
    if(IS_SYMLINK ${tree}/${path})
      continue()
    endif()
    if(NOT path MATCHES "^usr/lib/debug/")
      orva_ipc_is_object(${tree}/${path} object)
      if(object)
        execute_process(COMMAND ${CPACK_ORVA_IPC_OBJCOPY} --remove-section=.comment
            --enable-deterministic-archives ${tree}/${path} COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endif()
    file(MD5 ${tree}/${path} sum)
    string(APPEND md5sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
  if(NOT name STREQUAL parent)
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${parent} ${tree}/usr/share/doc/${name} SYMBOLIC)
  endif()
  if(DEFINED development_${name})
    file(GLOB libraries ${tree}/usr/lib/*/lib*.so.*)
    list(FILTER libraries EXCLUDE REGEX "\\.so\\.[0-9]+$")
    if(libraries)
      set(template ${CPACK_ORVA_IPC_SOURCE_DIR}/abi/${name}.symbols.${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
      set(check -c1)
      if(EXISTS ${template})
        set(check -c4 -I${template})
        # dpkg-gensymbols would quietly lower such a version to the build's.
        file(STRINGS ${template} entries REGEX "^ ")
        foreach(entry IN LISTS entries)
          string(REGEX REPLACE "^ [^ ]+ ([^ ]+).*" "\\1" version "${entry}")
          if(version VERSION_GREATER CPACK_PACKAGE_VERSION)
            string(STRIP "${entry}" entry)
            message(FATAL_ERROR "${template} gives ${entry}, a version later than this "
              "build's (${CPACK_PACKAGE_VERSION}): raise project(VERSION) in CMakeLists.txt to "
              "${version}, so that an application that uses the symbol does not accept an "
              "earlier build, which lacks it")
          endif()
        endforeach()
      endif()
      list(TRANSFORM libraries PREPEND -e)
      execute_process(COMMAND dpkg-gensymbols -a${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} -p${name}
          -P${tree} -v${CPACK_PACKAGE_VERSION} -O${tree}/DEBIAN/symbols ${check} ${libraries}
        WORKING_DIRECTORY ${tree} RESULT_VARIABLE status OUTPUT_VARIABLE diff ERROR_VARIABLE diff)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "The symbols of ${name} differ from ${template}: a symbol gone "
          "breaks the applications built against it, unless the SONAME moves; a new one goes "
          "into the template (scripts/abi.sh update).\n${diff}")
      endif()
      file(READ ${tree}/DEBIAN/symbols symbols)
      # The development package an application's build needs, after the header line.
      if(NOT symbols MATCHES "\n\\* Build-Depends-Package:")
        string(FIND "${symbols}" "\n" end)
        math(EXPR rest "${end} + 1")
        string(SUBSTRING "${symbols}" 0 ${rest} header)
        string(SUBSTRING "${symbols}" ${rest} -1 entries)
        file(WRITE ${tree}/DEBIAN/symbols
          "${header}* Build-Depends-Package: ${development_${name}}\n${entries}")
      endif()
    endif()
  endif()
  # As dpkg counts it: each file in whole KiB, rounded up, and 1 for each directory and link.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${tree}/usr/*)
  set(size 0)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry} OR IS_DIRECTORY ${entry})
      math(EXPR size "${size} + 1")
    else()
      file(SIZE ${entry} bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]*" "\nInstalled-Size: ${size}" control "${control}")
  if(multiarch)
    string(REGEX REPLACE "\nMulti-Arch: [^\n]*" "" control "${control}")
    string(REGEX REPLACE "\n+$" "" control "${control}")
    string(APPEND control "\nMulti-Arch: ${multiarch}\n")
  endif()
  file(WRITE ${tree}/DEBIAN/control "${control}")
  # Modes from what the files are, not from the umask they were made under; symbolic links have
  # none of their own (chmod -R passes them by).
  execute_process(COMMAND chmod -R u=rwX,go=rX ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(IS_DIRECTORY ${tree}/usr/lib/debug)
    execute_process(COMMAND find ${tree}/usr/lib/debug -type f -exec chmod 0644 {} +
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND find ${tree} -exec touch -h -d @${CPACK_ORVA_IPC_SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
