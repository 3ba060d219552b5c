# For a build of a tree whose top-level CMakeLists.txt does not add fuzz/
# yet: -DCMAKE_PROJECT_INCLUDE=<this file> reads fuzz/CMakeLists.txt after
# everything else, as the top-level file would. Once the top-level file
# adds it, this does nothing.
if(ORVIK_FUZZ)
  file(READ ${CMAKE_SOURCE_DIR}/CMakeLists.txt _orvik_top)
  if(NOT _orvik_top MATCHES "add_subdirectory\\(fuzz\\)")
    set(ORVIK_FUZZ_LISTFILE ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${ORVIK_FUZZ_LISTFILE})
  endif()
endif()
