// The kernel log and the kernel's own bounded formatter.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace kernel {

// Appends to the kernel log; a leading "<N>" level is kept in the text.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);

// Bounded formatting: vsnprintf returns the full length, vscnprintf the
// characters actually written (at most size - 1; 0 when size is 0).
int vscnprintf(char *buf, std::size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Kernel warnings with a backtrace location.
void __warn(const char *file, int line, const char *fmt, ...);
#define WARN_ON(cond)                                                                              \
    ({                                                                                             \
        bool __c = !!(cond);                                                                       \
        if (__c)                                                                                   \
            ::kernel::__warn(__FILE__, __LINE__, nullptr);                                         \
        __c;                                                                                       \
    })
#define WARN(cond, ...)                                                                            \
    ({                                                                                             \
        bool __c = !!(cond);                                                                       \
        if (__c)                                                                                   \
            ::kernel::__warn(__FILE__, __LINE__, __VA_ARGS__);                                     \
        __c;                                                                                       \
    })
void dump_stack();

// For tests and worlds: the log as one text, as one record per printk call,
// and the recorded warnings ("file:line").
std::string klog_text();
std::vector<std::string> klog_records();
std::vector<std::string> kwarnings();
void klog_clear();
// Also copy every record to stderr (default: when ORVIK_KLOG is set).
void klog_echo(bool on);

} // namespace kernel
