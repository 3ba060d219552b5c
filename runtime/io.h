// Diagnostics: WARNING and ERROR lines for the controller.
#pragma once

#include <cstdarg>

#include "runtime/common.h"

namespace orvik {

enum code { INFO = 0, WARN = 1, ERROR = 2, DBUG = 3 };

void _vnt_vlog(enum code type, const char *func, int line, const char *fmt, va_list args);
void _vnt_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _vnt_softerror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _vnt_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _vnt_exit();

} // namespace orvik
