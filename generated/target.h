// The description of the probed executable that the module is generated
// for: its path, the source of main and the symbol table.
#pragma once

#ifndef ORVIK_TARGET_PATH
#define ORVIK_TARGET_PATH "/opt/orvik/examples/hello"
#endif
#ifndef ORVIK_TARGET_MAIN
#define ORVIK_TARGET_MAIN 0x080483e4ul
#endif
#ifndef ORVIK_TARGET_SOURCE
#define ORVIK_TARGET_SOURCE "/opt/orvik/examples/hello.c"
#endif

// Where the script library was installed when the module was generated;
// script locations name their files under it.
#ifndef ORVIK_TAPSET_DIR
#define ORVIK_TAPSET_DIR "/usr/share/orvik/tapset/"
#endif

// The probe points of the entry and the return of main.
#define ORVIK_PP_MAIN "process(\"" ORVIK_TARGET_PATH "\").function(\"main@" ORVIK_TARGET_SOURCE ":3\")"
#define ORVIK_PP_CALL ORVIK_PP_MAIN ".call"
#define ORVIK_PP_RETURN ORVIK_PP_MAIN ".return"
