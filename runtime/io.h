// Diagnostics: WARNING and ERROR lines for the controller.
#pragma once

#include <cstdarg>

#include "runtime/common.h"

namespace orvik {

enum code { INFO = 0, WARN = 1, ERROR = 2, DBUG = 3 };

void _vnt_vlog(enum code type, const char *func, int line, const char *fmt, va_list args);
// The formats are the module's own engine's (runtime/vsprintf.h), not the C
// library's: its %p takes a 64-bit integer, and it has b, m and M. So they
// carry no printf format attribute, which would demand a pointer for %p.
void _vnt_warn(const char *fmt, ...);
void _vnt_softerror(const char *fmt, ...);
void _vnt_error(const char *fmt, ...);
void _vnt_exit();

} // namespace orvik
