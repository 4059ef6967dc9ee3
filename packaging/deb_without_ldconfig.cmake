# Run by cpack after it has built the package (CPACK_POST_BUILD_SCRIPTS).
#
# CPack adds postinst and postrm scripts that call ldconfig whenever a shared
# object sits in a folder under /usr/lib, and so for the private
# /usr/lib/xelbdevmgrx/libxelb.so, which the dynamic linker's cache never
# holds (the program opens it by its full path). Such scripts are not needed:
# this takes them out of each .deb again, and only scripts that do nothing
# but call ldconfig.
find_program(DPKG_DEB dpkg-deb REQUIRED)

function(is_ldconfig_only script result)
  file(READ "${script}" text)
  string(REGEX REPLACE "#![^\n]*|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]"
         "" rest "${text}")
  if(rest STREQUAL "" AND text MATCHES "ldconfig")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/without-ldconfig")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${DPKG_DEB}" --raw-extract "${deb}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)
  set(dropped FALSE)
  foreach(name postinst postrm)
    set(script "${tree}/DEBIAN/${name}")
    if(EXISTS "${script}")
      is_ldconfig_only("${script}" only)
      if(only)
        file(REMOVE "${script}")
        set(dropped TRUE)
      endif()
    endif()
  endforeach()
  if(dropped)
    message(STATUS "Package ${deb}: dropped the maintainer scripts that only call ldconfig")
    execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zxz --build "${tree}" "${deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
