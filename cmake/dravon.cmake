# dravon_glob(<var> <dir> [EXCLUDE <file>...]): the .cpp files of one source
# folder for this platform. Files named *_windows.cpp build only for Windows,
# *_posix.cpp only elsewhere, so a platform port only adds files.
function(dravon_glob var dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(out "")
  foreach(f IN LISTS found)
    get_filename_component(base "${f}" NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(WIN32 AND base MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND base MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND out "${f}")
  endforeach()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# dravon_test(<name> <dir> LIBS <lib>... [SOURCES <file>...] [WINDOWS_EXCLUDE <file>...]):
# one GoogleTest executable from the *_test.cpp files of a test folder,
# registered with CTest test by test. WINDOWS_EXCLUDE names test files the
# Windows build leaves out (each list says why where it is given).
function(dravon_test name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;WINDOWS_EXCLUDE" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(WIN32)
    foreach(f IN LISTS ARG_WINDOWS_EXCLUDE)
      list(REMOVE_ITEM found "${dir}/${f}")
    endforeach()
  endif()
  add_executable(${name} ${found} ${ARG_SOURCES})
  # Test files share most of their heavy headers (GoogleTest, Asio, Beast):
  # compiling them a few to a unit parses those once per unit, not per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dravon_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  if(CMAKE_CROSSCOMPILING)
    # A cross-built test cannot be listed by running it here: the programs
    # go next to the bridge's .exe, and scripts/wine-unit-check.sh runs them.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DRAVON_AUTO_LOCATE=0")
endfunction()
