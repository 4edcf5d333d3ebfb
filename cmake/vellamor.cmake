# vellamor_tests(<module-library>)
# Every tests/*_test.cpp of the calling folder becomes one GoogleTest executable linked with the
# module library and the shared test support; every other tests/*.cpp is a helper linked into all
# of them. Tests are discovered when ctest runs, so a build never executes test code.
function(vellamor_tests lib)
  file(GLOB suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(REMOVE_ITEM helpers ${suites} "")
  foreach(suite ${suites})
    get_filename_component(name ${suite} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${suite} ${helpers})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${lib} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${lib})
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
