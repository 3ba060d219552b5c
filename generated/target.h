// The description of the probed executable that the module is generated
// for: its path, the source of main and the symbol table.
#pragma once

#ifndef ORVIK_TARGET_PATH
#define ORVIK_TARGET_PATH "/opt/orvik/examples/hello"
#endif
#ifndef ORVIK_TARGET_SOURCE
#define ORVIK_TARGET_SOURCE "/opt/orvik/examples/hello.c"
#endif
