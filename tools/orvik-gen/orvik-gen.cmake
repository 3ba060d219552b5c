# orvik-gen, orvik-build and the module that traces the example hello
# (orvik_hello). Included from tools/CMakeLists.txt, so orvik-gen and
# orvik-build land side by side in ${CMAKE_BINARY_DIR}/tools.
#
# Needs libelf and libdw (pkg-config) for orvik-gen (and Capstone, for main
# of a stripped program, where it is there), and a C compiler that
# builds -m32 programs for orvik_hello and the programs of orvik-gen's
# tests; without them, the parts that need them are left out with a
# message.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ELF QUIET libelf)
  pkg_check_modules(DW QUIET libdw)
endif()
if(NOT ELF_FOUND OR NOT DW_FOUND)
  message(STATUS "orvik-gen: libelf or libdw not found (pkg-config, libelf-dev, libdw-dev): "
                 "orvik-gen, orvik-build and orvik_hello are not built")
  return()
endif()

add_library(
  orvik_gen_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/describe.cpp ${CMAKE_CURRENT_LIST_DIR}/main_source.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/stripped.cpp)
target_include_directories(orvik_gen_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_include_directories(orvik_gen_lib SYSTEM PUBLIC ${ELF_INCLUDE_DIRS} ${DW_INCLUDE_DIRS})
target_compile_options(orvik_gen_lib PUBLIC ${ELF_CFLAGS_OTHER} ${DW_CFLAGS_OTHER})
target_link_libraries(orvik_gen_lib PUBLIC ${DW_LINK_LIBRARIES} ${ELF_LINK_LIBRARIES} orvik_libpath)
# main of a stripped program, from its entry point's code: the reader the
# host world shares (platform/host/program), which decodes with Capstone;
# without it, stripped programs are traced by the functions they export.
if(TARGET orvik_host_program)
  target_link_libraries(orvik_gen_lib PUBLIC orvik_host_program)
endif()
if(TARGET orvik_host_program AND ORVIK_PROGRAM_DECODES)
  target_compile_definitions(orvik_gen_lib PUBLIC ORVIK_GEN_CAPSTONE=1)
endif()

# A stripped program's symbol table from a debuginfod server (where
# DEBUGINFOD_URLS names one): libdwfl fetches the debug information
# itself; libdebuginfod names the file it fetched.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(GEN_DEBUGINFOD QUIET libdebuginfod)
endif()
if(GEN_DEBUGINFOD_FOUND)
  target_include_directories(orvik_gen_lib SYSTEM PRIVATE ${GEN_DEBUGINFOD_INCLUDE_DIRS})
  target_link_libraries(orvik_gen_lib PUBLIC ${GEN_DEBUGINFOD_LINK_LIBRARIES})
  target_compile_definitions(orvik_gen_lib PUBLIC ORVIK_GEN_DEBUGINFOD=1)
else()
  message(STATUS "orvik-gen: libdebuginfod not found (pkg-config, libdebuginfod-dev): a "
                 "stripped program's static functions are not named from a debuginfod server")
endif()

add_executable(orvik-gen ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(orvik-gen PRIVATE orvik_gen_lib)
set_target_properties(orvik-gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# orvik-build links modules the way orvik_module() does (with the module's
# flags for this compiler), with the objects of this tree; in a sanitizer
# build those objects need the sanitizer at link time.
set(ORVIK_GEN_PATH ${CMAKE_CURRENT_BINARY_DIR}/orvik-gen)
set(ORVIK_MODULE_BASE_PATH ${CMAKE_BINARY_DIR}/module/liborvik_module_base.a)
list(JOIN ORVIK_MODULE_FLAGS " " ORVIK_BUILD_MODULE_FLAGS)
set(ORVIK_BUILD_EXTRA_FLAGS "")
if(ORVIK_SANITIZE)
  set(ORVIK_BUILD_EXTRA_FLAGS "-fsanitize=${ORVIK_SANITIZE} -fno-sanitize-recover=all")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/../orvik-build.in ${CMAKE_CURRENT_BINARY_DIR}/orvik-build
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# What orvik-build needs besides itself.
add_custom_target(orvik-build DEPENDS orvik-gen orvik_module_base)

# The module that traces hello and the programs for orvik-gen's tests are
# built from 32-bit programs (cmake/orvik.cmake finds out whether the C
# compiler builds them).
if(NOT ORVIK_HAVE_M32)
  message(STATUS "orvik-gen: ${CMAKE_C_COMPILER} cannot build -m32 programs (gcc-multilib): "
                 "orvik_hello is not built")
  return()
endif()

# The module that traces the example hello.
set(ORVIK_HELLO_TARGET ${CMAKE_BINARY_DIR}/generated/hello_target.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(OUTPUT ${ORVIK_HELLO_TARGET}
                   COMMAND orvik-gen ${ORVIK_EXAMPLES_DIR}/hello -o ${ORVIK_HELLO_TARGET}
                   DEPENDS orvik-gen ${ORVIK_EXAMPLES_DIR}/hello VERBATIM)
orvik_module(orvik_hello ${ORVIK_HELLO_TARGET})
# hello is built in examples/.
add_dependencies(orvik_hello orvik_examples)

# Executables orvik-gen must refuse or describe with a warning, for the host
# tests (tests/host/gen_test.cpp).
set(_cases ${CMAKE_CURRENT_BINARY_DIR}/gen-cases)
set(_hello ${PROJECT_SOURCE_DIR}/examples/hello.c)
file(MAKE_DIRECTORY ${_cases})
orvik_c_program(${_cases}/hello-pie ${_hello} -m32 -fPIE -pie -g -O0)
orvik_c_program(${_cases}/hello-64 ${_hello} -g -O0)
orvik_c_program(${_cases}/hello-nodebug ${_hello} -m32 -no-pie -O0)
orvik_c_program(${_cases}/hello-stripped ${_hello} -m32 -no-pie -g -O0 -s)
orvik_c_program(${_cases}/hello.o ${_hello} -m32 -g -O0 -c)
orvik_c_program(${_cases}/nomain ${PROJECT_SOURCE_DIR}/tests/host/nomain.c -m32 -no-pie -g
                -nostdlib -static)
# examples/labels with every local label the assembler made kept as a
# symbol (.LFB0 at each function, .L2 at each branch target, ...).
orvik_c_program(${_cases}/labels-keep ${PROJECT_SOURCE_DIR}/examples/labels.c -m32 -no-pie -g -O0
                -Wa,-L)
# Stripped programs: nomain, whose entry point calls nothing; calls
# exporting its functions (-rdynamic), stripped; the example calls
# stripped, its symbols and debug information in calls-debuglink.debug
# beside it, which its .gnu_debuglink names.
orvik_c_program(${_cases}/nomain-stripped ${PROJECT_SOURCE_DIR}/tests/host/nomain.c -m32 -no-pie
                -nostdlib -static -s)
# hello linked statically: _start calls __libc_start_main directly.
orvik_c_program(${_cases}/hello-static ${_hello} -m32 -static -O0)
add_custom_command(OUTPUT ${_cases}/hello-static-stripped
                   COMMAND ${CMAKE_STRIP} -o ${_cases}/hello-static-stripped ${_cases}/hello-static
                   DEPENDS ${_cases}/hello-static VERBATIM)
# hello position-independent, stripped: main from its entry point, whose
# start files take it from the GOT.
add_custom_command(OUTPUT ${_cases}/hello-pie-stripped
                   COMMAND ${CMAKE_STRIP} -o ${_cases}/hello-pie-stripped ${_cases}/hello-pie
                   DEPENDS ${_cases}/hello-pie VERBATIM)
orvik_c_program(${_cases}/calls-rdynamic ${PROJECT_SOURCE_DIR}/examples/calls.c -m32 -no-pie -O0
                -rdynamic)
add_custom_command(OUTPUT ${_cases}/calls-stripped
                   COMMAND ${CMAKE_STRIP} -o ${_cases}/calls-stripped ${_cases}/calls-rdynamic
                   DEPENDS ${_cases}/calls-rdynamic VERBATIM)
add_custom_command(
  OUTPUT ${_cases}/calls-debuglink ${_cases}/calls-debuglink.debug
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${ORVIK_EXAMPLES_DIR}/calls
          ${_cases}/calls-debuglink.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${_cases}/calls-debuglink.debug
          ${ORVIK_EXAMPLES_DIR}/calls ${_cases}/calls-debuglink
  DEPENDS ${ORVIK_EXAMPLES_DIR}/calls VERBATIM)
add_custom_target(
  orvik_gen_cases
  DEPENDS ${_cases}/hello-pie ${_cases}/hello-64 ${_cases}/hello-nodebug
          ${_cases}/hello-stripped ${_cases}/hello.o ${_cases}/nomain ${_cases}/labels-keep
          ${_cases}/nomain-stripped ${_cases}/calls-stripped ${_cases}/calls-debuglink
          ${_cases}/hello-static-stripped ${_cases}/hello-pie-stripped)
# calls-debuglink is made from the example.
add_dependencies(orvik_gen_cases orvik_examples)

# What the host tests of orvik-gen and orvik-build link and are told.
add_library(orvik_gen_test_env INTERFACE)
target_link_libraries(orvik_gen_test_env INTERFACE orvik_gen_lib)
target_compile_definitions(
  orvik_gen_test_env
  INTERFACE ORVIK_GEN_PATH="$<TARGET_FILE:orvik-gen>"
            ORVIK_BUILD_PATH="${CMAKE_CURRENT_BINARY_DIR}/orvik-build"
            ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVIK_EXAMPLES_DIR="${ORVIK_EXAMPLES_DIR}"
            ORVIK_GEN_CASES_DIR="${_cases}" ORVIK_HELLO_MODULE="$<TARGET_FILE:orvik_hello>")
