# The resources of the Windows executables: version information, the icon,
# the application manifest and the event log's message table.
#
# The version comes from the code's own version text (src/common/version.hpp,
# kVersion), read here at configure time, so that the file's Details tab, the
# log banner and the API's version answer can never disagree. The icon is
# drawn at build time by the committed program assets/draw_icon.cpp, compiled
# for the build machine (16, 24, 32, 48 and 256 pixels in one .ico).
#
#   dravon_windows_resources(<target> DESCRIPTION <text> FILENAME <name>)
# adds the resources to <target>; DESCRIPTION is the file description
# Explorer and the task manager show, FILENAME the file's original name.
include_guard(GLOBAL)

file(STRINGS ${PROJECT_SOURCE_DIR}/src/common/version.hpp version_line REGEX "kVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
if(NOT version_line MATCHES "kVersion = \"(([0-9]+)\\.([0-9]+)\\.([0-9]+))\"")
  message(FATAL_ERROR "src/common/version.hpp holds no kVersion = \"X.Y.Z\"")
endif()
# Cache entries, not plain variables: the function below is called from
# other directories than the one that included this file first.
set(DRAVON_VERSION_TEXT ${CMAKE_MATCH_1} CACHE INTERNAL "")
set(DRAVON_VERSION_COMMAS "${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4},0" CACHE INTERNAL "")
set(DRAVON_VERSION_QUAD "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}.0" CACHE INTERNAL "")
# The version.hpp edit must reach the resources: configure again when it changes.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/common/version.hpp)

set(DRAVON_RC_DIR ${CMAKE_BINARY_DIR}/resources CACHE INTERNAL "")
file(MAKE_DIRECTORY ${DRAVON_RC_DIR})

# The icon: the drawing program runs on the build machine, so it is built
# with the build machine's compiler, not the cross compiler.
find_program(DRAVON_HOST_CXX NAMES g++ c++ REQUIRED DOC "The build machine's C++ compiler (draws the icon)")
set(DRAVON_RC_ICON ${DRAVON_RC_DIR}/dravon-sidecar.ico CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${DRAVON_RC_DIR}/draw_icon
  COMMAND ${DRAVON_HOST_CXX} -O2 -std=c++20 ${PROJECT_SOURCE_DIR}/assets/draw_icon.cpp -o ${DRAVON_RC_DIR}/draw_icon
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/draw_icon.cpp
  COMMENT "Building the icon's drawing program for the build machine"
  VERBATIM)
add_custom_command(
  OUTPUT ${DRAVON_RC_ICON}
  COMMAND ${DRAVON_RC_DIR}/draw_icon --ico ${DRAVON_RC_ICON}
  DEPENDS ${DRAVON_RC_DIR}/draw_icon
  COMMENT "Drawing the executables' icon (16, 24, 32, 48, 256 px)"
  VERBATIM)
add_custom_target(dravon_icon DEPENDS ${DRAVON_RC_ICON})

# The event log's message table (src/windows/eventlog.mc): the executable is
# its own event source's message file.
find_program(DRAVON_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED DOC "The message compiler (binutils)")
set(DRAVON_RC_MESSAGES ${DRAVON_RC_DIR}/eventlog_MSG00409.bin CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${DRAVON_RC_MESSAGES}
  COMMAND ${DRAVON_WINDMC} -b -h ${DRAVON_RC_DIR} -r ${DRAVON_RC_DIR} ${PROJECT_SOURCE_DIR}/src/windows/eventlog.mc
  DEPENDS ${PROJECT_SOURCE_DIR}/src/windows/eventlog.mc
  COMMENT "Compiling the event log's message table"
  VERBATIM)
add_custom_target(dravon_messages DEPENDS ${DRAVON_RC_MESSAGES})

set(DRAVON_RC_MANIFEST ${DRAVON_RC_DIR}/dravon-sidecar.manifest CACHE INTERNAL "")
configure_file(${PROJECT_SOURCE_DIR}/src/windows/dravon-sidecar.manifest.in ${DRAVON_RC_MANIFEST} @ONLY)

function(dravon_windows_resources target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;FILENAME" "" ${ARGN})
  set(DRAVON_RC_DESCRIPTION ${ARG_DESCRIPTION})
  set(DRAVON_RC_FILENAME ${ARG_FILENAME})
  set(rc ${DRAVON_RC_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/windows/resources.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The resource compiler reads these files, which its dependency scan
  # does not see.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${DRAVON_RC_ICON};${DRAVON_RC_MANIFEST};${DRAVON_RC_MESSAGES}")
  add_dependencies(${target} dravon_icon dravon_messages)
endfunction()
