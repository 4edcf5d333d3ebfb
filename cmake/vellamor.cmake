# The test sound server (scripts/pulse-null-sink): one runtime folder per build tree, so two
# trees testing at once do not stop each other's daemon. Its socket path stays short.
string(MD5 _vellamor_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_vellamor_tree_hash}" 0 8 _vellamor_tree_hash)
set(VELLAMOR_PULSE_DIR "/tmp/vellamor-pulse-${_vellamor_tree_hash}")
set(VELLAMOR_PULSE_ENV
    "VELLAMOR_PULSE_DIR=${VELLAMOR_PULSE_DIR}"
    "XDG_RUNTIME_DIR=${VELLAMOR_PULSE_DIR}"
    "PULSE_SERVER=unix:${VELLAMOR_PULSE_DIR}/pulse/native")

# vellamor_tests(<module-library> [PULSE <suite>...] [XVFB <suite>...])
# Every tests/*_test.cpp of the calling folder becomes one GoogleTest executable linked with the
# module library and the shared test support; every other tests/*.cpp is a helper linked into all
# of them. Tests are discovered when ctest runs, so a build never executes test code. The suites
# named after PULSE (file names without .cpp) play through the test sound server: each runs as
# one ctest test that needs the fixture `pulse` and gets its environment (VELLAMOR_PULSE_ENV).
# The suites named after XVFB open windows: each runs as one ctest test on a virtual display of
# its own (xvfb-run -a).
function(vellamor_tests lib)
  cmake_parse_arguments(T "" "" "PULSE;XVFB" ${ARGN})
  file(GLOB suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(REMOVE_ITEM helpers ${suites} "")
  foreach(suite ${suites})
    get_filename_component(name ${suite} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${suite} ${helpers})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${lib} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    if(name IN_LIST T_PULSE OR name IN_LIST T_XVFB)
      # One ctest test for the whole suite: discovered tests cannot carry a list-valued
      # ENVIRONMENT, and one display serves the whole suite.
      set(command $<TARGET_FILE:${target}>)
      if(name IN_LIST T_XVFB)
        set(command xvfb-run -a -s "-screen 0 1920x1080x24" ${command})
      endif()
      add_test(NAME ${target} COMMAND ${command})
      set_tests_properties(${target} PROPERTIES LABELS ${lib})
      if(name IN_LIST T_XVFB)
        set_tests_properties(${target} PROPERTIES LABELS "${lib};window")
      endif()
      if(name IN_LIST T_PULSE)
        set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED pulse RESOURCE_LOCK pulse
                             ENVIRONMENT "${VELLAMOR_PULSE_ENV}")
      endif()
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS ${lib})
    endif()
  endforeach()
endfunction()

# vellamor_module(<name> [LIBS ...])
# A static library of every src/*.cpp of the calling folder (main.cpp excepted).
function(vellamor_module name)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/src/*/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_LIBS})
endfunction()
