// The summary of a trace, computed from its lines alone (so a saved trace
// gives the same summary as the live one): per function and per thread,
// the calls, the returns, the calls left open and the durations of the
// calls that returned, with a log2 histogram.
//
// A call's duration is its return line's time minus its entry line's
// time. Both are microseconds since the thread's outermost call began
// (the module's indent helper resets a thread's time base whenever it
// finds the thread at depth 0), so they share a base. An entry is matched
// with the next return of the same thread at the same indentation (the
// call depth) naming the same function; an entry at a depth where a call
// is still open, or a return below it, means the calls deeper than that
// will not return (their lines were lost, or they ended by longjmp, exit,
// exec or a signal): they stay open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvik::run {

// One line of the trace.
struct TraceLine {
    bool entry = false;
    int64_t time_us = 0;
    std::string comm;
    pid_t tid = 0;
    size_t indent = 0;
    // The module cuts its first field (time, thread, indentation) at 255
    // characters: from there the indentation shows at least the depth.
    bool indent_cut = false;
    std::string function;
};

// Parses one line (without its newline); false for anything that is not
// an entry or return line ("end of tracing", the program's own output).
bool parse_trace_line(std::string_view line, TraceLine *out);

class Summary {
  public:
    struct Stats {
        uint64_t calls = 0;             // entry lines
        uint64_t returns = 0;           // return lines
        uint64_t matched = 0;           // returns matched with their entry
        std::vector<int64_t> durations; // of the matched calls, microseconds
        uint64_t open() const { return calls - matched; }
        uint64_t unmatched() const { return returns - matched; }
    };
    struct Thread {
        std::string comm; // the name its last line showed
        Stats stats;
    };

    // Any pieces of the trace, cut anywhere.
    void feed(const char *data, size_t len);
    // One line, without its newline.
    void line(std::string_view l);
    // The last line, when the trace does not end with a newline.
    void finish();

    const std::map<std::string, Stats> &functions() const { return functions_; }
    const std::map<pid_t, Thread> &threads() const { return threads_; }
    uint64_t lines() const { return lines_; }

    // The summary as text.
    std::string render() const;

  private:
    struct Open {
        std::string function;
        int64_t time_us;
        size_t depth;
    };
    std::map<std::string, Stats> functions_;
    std::map<pid_t, Thread> threads_;
    std::map<pid_t, std::vector<Open>> open_;
    std::string partial_;
    uint64_t lines_ = 0;
};

// A log2 histogram of values drawn in text: one row per power of two from
// the lowest to the highest one holding a value ("[0]", "[1]", "[2, 4)",
// ..., "[1K, 2K)"), the count, and a bar of up to 52 '@'.
std::string histogram(const std::vector<int64_t> &values);

} // namespace orvik::run
