# Clipper2 (polygon offsetting for the detector's box growth).
#
# By default the library is compiled from the sources that scripts/setup.sh
# unpacks into third_party/clipper2. To use a copy installed on the system
# instead, configure with -DOZMI_SYSTEM_CLIPPER2=ON (headers under
# <prefix>/include/clipper2, library libClipper2), or point
# -DOZMI_CLIPPER2_SOURCE_DIR at any Clipper2Lib folder holding include/ and src/.
option(OZMI_SYSTEM_CLIPPER2 "Link an installed Clipper2 instead of compiling its sources" OFF)
set(OZMI_CLIPPER2_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/third_party/clipper2"
    CACHE PATH "Folder with Clipper2Lib's include/ and src/")

if(OZMI_SYSTEM_CLIPPER2)
  find_path(CLIPPER2_INCLUDE_DIR clipper2/clipper.h REQUIRED)
  find_library(CLIPPER2_LIBRARY NAMES Clipper2 REQUIRED)
  add_library(ozmi_clipper2 INTERFACE)
  target_include_directories(ozmi_clipper2 SYSTEM INTERFACE ${CLIPPER2_INCLUDE_DIR})
  target_link_libraries(ozmi_clipper2 INTERFACE ${CLIPPER2_LIBRARY})
else()
  if(NOT EXISTS "${OZMI_CLIPPER2_SOURCE_DIR}/include/clipper2/clipper.h")
    message(FATAL_ERROR
      "Clipper2 sources not found in ${OZMI_CLIPPER2_SOURCE_DIR}. "
      "Run scripts/setup.sh, or configure with -DOZMI_SYSTEM_CLIPPER2=ON.")
  endif()
  add_library(ozmi_clipper2 STATIC
    ${OZMI_CLIPPER2_SOURCE_DIR}/src/clipper.engine.cpp
    ${OZMI_CLIPPER2_SOURCE_DIR}/src/clipper.offset.cpp
    ${OZMI_CLIPPER2_SOURCE_DIR}/src/clipper.rectclip.cpp)
  target_include_directories(ozmi_clipper2 SYSTEM PUBLIC ${OZMI_CLIPPER2_SOURCE_DIR}/include)
endif()
