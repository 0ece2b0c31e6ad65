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

# dravon_test(<name> <dir> LIBS <lib>...): one GoogleTest executable from the
# *_test.cpp files of a test folder, registered with CTest test by test.
function(dravon_test name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  add_executable(${name} ${found} ${ARG_SOURCES})
  # Test files share most of their heavy headers (GoogleTest, Asio, Beast):
  # compiling them a few to a unit parses those once per unit, not per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dravon_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DRAVON_AUTO_LOCATE=0")
endfunction()
