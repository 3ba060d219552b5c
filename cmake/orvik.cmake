# Helpers shared by the build files.

# orvik_test_dir(DIR LABEL): one test executable per DIR/*_test.cpp, every test
# labelled LABEL; files named *_concurrency_test.cpp also get "concurrency".
function(orvik_test_dir dir label)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_target ${label}_${_name})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE orvik_test_support GTest::gtest GTest::gmock
                          GTest::gtest_main)
    # One label per test (gtest_discover_tests splits a list value): a
    # concurrency test is labelled "<subsystem>-concurrency", which both
    # `ctest -L <subsystem>` and `ctest -L concurrency` select (-L is a
    # regular expression).
    set(_labels ${label})
    if(_name MATCHES "_concurrency_test$")
      set(_labels ${label}-concurrency)
    endif()
    # ORVIK_TEST_TIMEOUT_<target>, where set, gives its tests longer.
    set(_timeout 300)
    if(DEFINED ORVIK_TEST_TIMEOUT_${_target})
      set(_timeout ${ORVIK_TEST_TIMEOUT_${_target}})
    endif()
    gtest_discover_tests(${_target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${_labels}
                         TIMEOUT ${_timeout})
  endforeach()
endfunction()
