// The kernel log.
#include "kernel/printk.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/annotations.h"

namespace kernel {

namespace {
table_lock log_lock;
std::string log_text GUARDED_BY(log_lock);
std::vector<std::string> log_records GUARDED_BY(log_lock);
std::vector<std::string> warnings GUARDED_BY(log_lock);
// Any value of the variable turns echo on, even an empty one; klog_echo can change it later.
bool echo = std::getenv("ORVIK_KLOG") != nullptr;
} // namespace

// Adds the text as one record and returns its full length, or 0 with nothing logged if formatting
// fails.
int vprintk(const char *fmt, va_list args) {
    char small[512];
    va_list copy;
    // The first pass consumes the copy, leaving args intact for a second.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text;
    if (n < 0)
        return 0;
    // n excludes the NUL: 511 characters fit in small, 512 need the second pass.
    if (size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, args);
        text.resize(size_t(n));
    }
    // Formatting is finished by now, so the lock covers just the appends and the echo.
    table_guard g(log_lock);
    log_text += text;
    log_records.push_back(text);
    if (echo)
        std::fprintf(stderr, "[klog] %s", text.c_str());
    return n;
}

int printk(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}

// Returns the characters stored, not the length wanted: ten characters into a buffer of 8 give 7.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    if (size == 0)
        return 0;
    int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0)
        return 0;
    return size_t(n) < size ? n : int(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

void __warn(const char *file, int line, const char *fmt, ...) {
    {
        // This scope ends before printk, which takes log_lock itself.
        table_guard g(log_lock);
        warnings.push_back(std::string(file) + ":" + std::to_string(line));
    }
    printk("<4>WARNING: at %s:%d\n", file, line);
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        vprintk(fmt, args);
        va_end(args);
    }
    dump_stack();
}

void dump_stack() { printk("<4>Call Trace: (not recorded)\n"); }

// Returns a copy made under the lock, so later logging does not alter it.
std::string klog_text() {
    table_guard g(log_lock);
    return log_text;
}
std::vector<std::string> klog_records() {
    table_guard g(log_lock);
    return log_records;
}
std::vector<std::string> kwarnings() {
    table_guard g(log_lock);
    return warnings;
}
void klog_clear() {
    table_guard g(log_lock);
    log_text.clear();
    log_records.clear();
    warnings.clear();
}
void klog_echo(bool on) {
    table_guard g(log_lock);
    echo = on;
}

} // namespace kernel
