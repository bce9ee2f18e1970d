# Run by cpack once a package is made. cpack gives the three members of a
# .deb the permissions of the files it packed them from, which follow the
# umask: packed again by ar in its deterministic mode, they are 0644, owned
# by root, and dated 0, whoever packs them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(TARNWICK_AR NAMES ar REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(members "${deb}.members")
  file(REMOVE_RECURSE "${members}")
  file(MAKE_DIRECTORY "${members}")
  execute_process(COMMAND "${TARNWICK_AR}" x "${deb}" WORKING_DIRECTORY "${members}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  execute_process(COMMAND "${TARNWICK_AR}" qcD "${deb}" debian-binary control.tar.gz data.tar.gz
                  WORKING_DIRECTORY "${members}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${members}")
endforeach()
