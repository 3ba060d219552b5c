# What `cmake --install` puts under the prefix, and the Debian package
# `cpack -G DEB` makes of it. Included last from the top-level
# CMakeLists.txt, once every target exists.
#
#   bin/                              orvik-run, orvik-build, orvik-gen
#   lib/orvik/                        the kernel layer's shared libraries
#                                     (orvik-run's), and what orvik-build
#                                     compiles a module from: the module's
#                                     objects, its identity's source and the
#                                     headers they include, laid out as in
#                                     the source tree
#   share/man/man1/                   orvik-run(1), orvik-build(1)
#   share/bash-completion/completions/ orvik-run, orvik-build
#   share/doc/orvik/                  the README, the module's protocol
#
# Nothing installed names the build or the source tree: orvik-run finds its
# libraries through a run path relative to itself ($ORIGIN), and
# orvik-build (beside it) finds lib/orvik from its own real path, so the
# whole prefix may be moved or reached through links.

set(ORVIK_INSTALL_BINDIR bin)
set(ORVIK_INSTALL_LIBDIR lib/orvik)
set(ORVIK_INSTALL_MANDIR share/man/man1)
set(ORVIK_INSTALL_COMPLETIONDIR share/bash-completion/completions)
file(RELATIVE_PATH _bin_to_lib /${ORVIK_INSTALL_BINDIR} /${ORVIK_INSTALL_LIBDIR})

# orvik-run and the libraries it links.
set_target_properties(orvik-run PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
set_target_properties(orvik_kernel orvik_host PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS orvik-run RUNTIME DESTINATION ${ORVIK_INSTALL_BINDIR})
install(TARGETS orvik_kernel orvik_host LIBRARY DESTINATION ${ORVIK_INSTALL_LIBDIR})

# orvik-gen, orvik-build and what a module is built from (without libelf
# and libdw the tree has none of them, and orvik-run takes modules with -m
# only).
if(TARGET orvik-build)
  install(TARGETS orvik-gen RUNTIME DESTINATION ${ORVIK_INSTALL_BINDIR})
  install(PROGRAMS ${ORVIK_BUILD_INSTALLED} DESTINATION ${ORVIK_INSTALL_BINDIR}
          RENAME orvik-build)
  install(TARGETS orvik_module_base ARCHIVE DESTINATION ${ORVIK_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/generated/module_info.cpp
          DESTINATION ${ORVIK_INSTALL_LIBDIR}/generated)
  # Every header of the module's code: what a target description and the
  # identity include, and what those include in turn.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/generated ${PROJECT_SOURCE_DIR}/runtime
          DESTINATION ${ORVIK_INSTALL_LIBDIR} FILES_MATCHING PATTERN "*.h"
          PATTERN "targets" EXCLUDE)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/kernel
          DESTINATION ${ORVIK_INSTALL_LIBDIR}/platform/include FILES_MATCHING PATTERN "*.h")
endif()

# The manual pages and the shell completion.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/orvik-run.1 ${PROJECT_SOURCE_DIR}/docs/man/orvik-build.1
        DESTINATION ${ORVIK_INSTALL_MANDIR})
foreach(_command orvik-run orvik-build)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/orvik.bash
          DESTINATION ${ORVIK_INSTALL_COMPLETIONDIR} RENAME ${_command})
endforeach()

# The README and the control protocol of the module's files (for
# controllers of --serve).
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION share/doc/orvik)

# --- The Debian package (cpack -G DEB) -----------------------------------

set(CPACK_PACKAGE_NAME orvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvik developers <orvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "traces the functions of 32-bit programs")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "orvik-run traces main, or any function, of a 32-bit x86 program and of every\n"
       "process that runs it, one timestamped line per call and return, with its\n"
       "instrumentation module run on a stand-in for the kernel it was written for.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Without their debug information (a third of the size); the module
# objects' archive keeps its symbols (CMake strips no static library).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries orvik-run and orvik-gen link, found by dpkg-shlibdeps
# (dpkg-dev); and the compiler that orvik-build links modules with, which
# must be this build's (its standard library and flags).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "g++, binutils")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "clang, binutils")
endif()
# fusermount3 unmounts a --mount left behind by a killed orvik-run; gcc-multilib
# builds the 32-bit programs it traces.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gcc-multilib, bash-completion")
include(CPack)
