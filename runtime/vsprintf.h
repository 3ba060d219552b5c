// The module's own printf engine.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "runtime/common.h"

namespace orvik {

// With a buffer: at most size bytes, NUL-terminated, returns the full
// length. With buf null: measures, reserves in the print buffer, formats
// there (no NUL).
int _vnt_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int _vnt_snprintf(char *buf, size_t size, const char *fmt, ...);

} // namespace orvik
