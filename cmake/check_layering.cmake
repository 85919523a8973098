# Fails when a source file of one subsystem includes a header of a subsystem
# it is not declared to build on. Run at build time, before the subsystem's
# library is compiled:
#   cmake -DSUBSYSTEM=detection -DALLOWED=runtime,common -DSOURCE_ROOT=src
#         -DSTAMP=file -P check_layering.cmake
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
file(GLOB files "${SOURCE_ROOT}/${SUBSYSTEM}/*.h" "${SOURCE_ROOT}/${SUBSYSTEM}/*.cpp")
file(GLOB subsystem_dirs LIST_DIRECTORIES true RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/*")
set(violations "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
    if(NOT target STREQUAL SUBSYSTEM AND NOT target IN_LIST ALLOWED AND target IN_LIST subsystem_dirs)
      get_filename_component(name "${file}" NAME)
      list(APPEND violations "${SUBSYSTEM}/${name} includes ${target}/")
    endif()
  endforeach()
endforeach()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Layering: ${SUBSYSTEM} may build on [${ALLOWED}] only:\n  ${text}")
endif()
file(TOUCH "${STAMP}")
