# Helpers shared by the build files, and what they find out about the
# compilers: included from the top-level CMakeLists.txt before any
# directory, so every directory can use them.

# --- The module ---------------------------------------------------------

# Compiler flags of the module's code (its objects, the modules built from
# them, and orvik-build's links).
set(ORVIK_MODULE_FLAGS -fvisibility=hidden -fvisibility-inlines-hidden)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # gcc's; clang emits no unique symbols to begin with.
  list(APPEND ORVIK_MODULE_FLAGS -fno-gnu-unique)
endif()

# The reference target description.
set(ORVIK_REFERENCE_TARGET ${PROJECT_SOURCE_DIR}/generated/targets/hello_reference.cpp)

# orvik_module(NAME TARGET_CPP [MODULE_NAME name]): NAME.so probing the
# executable that TARGET_CPP describes, from the module's objects
# (orvik_module_objs, module/CMakeLists.txt).
function(orvik_module name target_cpp)
  cmake_parse_arguments(ARG "" "MODULE_NAME" "" ${ARGN})
  if(NOT ARG_MODULE_NAME)
    set(ARG_MODULE_NAME orvik)
  endif()
  add_library(${name} MODULE $<TARGET_OBJECTS:orvik_module_objs> ${target_cpp}
                             ${PROJECT_SOURCE_DIR}/generated/module_info.cpp)
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_compile_options(${name} PRIVATE ${ORVIK_MODULE_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}
                                             ${PROJECT_SOURCE_DIR}/platform/include)
  target_compile_definitions(${name} PRIVATE ORVIK_MODULE_NAME="${ARG_MODULE_NAME}")
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
endfunction()

# orvik_module_static(NAME TARGET_CPP): the module probing what TARGET_CPP
# describes, as a static library for tests that call its pieces.
function(orvik_module_static name target_cpp)
  add_library(${name} STATIC $<TARGET_OBJECTS:orvik_module_objs> ${target_cpp}
                             ${PROJECT_SOURCE_DIR}/generated/module_info.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}
                                            ${PROJECT_SOURCE_DIR}/platform/include)
  target_compile_definitions(${name} PRIVATE ORVIK_MODULE_NAME="orvik")
  target_link_libraries(${name} PUBLIC orvik_kernel)
endfunction()

# --- 32-bit programs ------------------------------------------------------

# Can the C compiler build and link 32-bit programs (gcc-multilib)? The
# examples, the module that traces hello and the test programs need it.
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-m32")
set(CMAKE_REQUIRED_LINK_OPTIONS -m32 -no-pie -pthread)
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles("#include <pthread.h>
#include <stdio.h>
int main(void) { printf(\"%lu\", (unsigned long)pthread_self()); return 0; }"
                        ORVIK_HAVE_M32)
# And the C++ compiler (g++-multilib), for the C++ examples?
check_cxx_source_compiles("#include <cstdio>
#include <stdexcept>
int main() { try { throw std::runtime_error(\"x\"); } catch (const std::exception &e) { std::puts(e.what()); } }"
                          ORVIK_HAVE_CXX_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)

# Where examples/CMakeLists.txt puts the examples (build/examples/NAME).
set(ORVIK_EXAMPLES_DIR ${PROJECT_BINARY_DIR}/examples)

# orvik_program(OUT SRC COMPILER FLAGS...): OUT built from SRC with
# COMPILER, rebuilt when SRC or a header it includes changes.
function(orvik_program out src compiler)
  add_custom_command(OUTPUT ${out} COMMAND ${compiler} ${ARGN} -MD -MF ${out}.d -o ${out} ${src}
                     DEPENDS ${src} DEPFILE ${out}.d VERBATIM)
endfunction()
# orvik_c_program(OUT SRC FLAGS...): OUT built from SRC with the C compiler.
function(orvik_c_program out src)
  orvik_program(${out} ${src} ${CMAKE_C_COMPILER} ${ARGN})
endfunction()

# --- Tests ----------------------------------------------------------------

# orvik_test_dir(DIR LABEL): one test executable per DIR/*_test.cpp, every test
# labelled LABEL; files named *_concurrency_test.cpp also get "concurrency".
function(orvik_test_dir dir label)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_target ${label}_${_name})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE orvik_test_support GTest::gtest GTest::gtest_main)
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
