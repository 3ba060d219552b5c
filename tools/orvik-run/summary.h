// The summary of a trace, computed from its lines alone (so a saved trace
// gives the same summary as the live one): per function and per thread,
// the calls, the returns, the calls left open and the durations of the
// calls that returned, with a log2 histogram, and their self time (less
// the time of the calls made directly from them). With keep_stacks, the
// same pairing gives the folded stacks (--folded).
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
//
// The indentation is the module's count of a thread's entries less its
// returns, so calls that a longjmp (or an exception) left behind stay in
// it: the return of the call that caught the jump comes at their depth,
// naming another function than the innermost open call, and every line
// after it is indented by as many levels too many. So a return at the
// depth of an open call of another function, while a call of its own
// function is open below, is that call's: the calls above it stay open,
// and from then on the thread's lines are read that many levels
// shallower (its skew). A return that names no open call of its function
// matches nothing, as before.
//
// Its memory grows with the threads and the functions the trace names and
// with the calls open at once, never with the trace's length: a line too
// long to be the module's is passed over, and durations are kept as
// Durations keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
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

// The durations of a set of calls (microseconds, none negative), in memory
// that does not grow with their number: each duration once, with how often
// it came. Past KEEP different ones they are kept to their 8 highest bits
// (within 1/256 of what they were: the median and the histogram's rows
// then come from those; the count, total, min and max stay exact).
class Durations {
  public:
    static constexpr size_t KEEP = 4096;
    void push_back(int64_t d);
    bool empty() const { return count_ == 0; }
    uint64_t count() const { return count_; }
    int64_t total() const { return total_; }
    int64_t min() const { return min_; }
    int64_t max() const { return max_; }
    // The lower of the two middle durations for an even count.
    int64_t median() const;
    // False once the durations are kept to their highest bits.
    bool exact() const { return !coarse_; }
    // Each duration kept and how often it came, in increasing order.
    const std::map<int64_t, uint64_t> &counts() const { return counts_; }
    // Every duration kept, in increasing order, each as often as it came.
    std::vector<int64_t> values() const;

  private:
    std::map<int64_t, uint64_t> counts_;
    uint64_t count_ = 0;
    int64_t total_ = 0, min_ = 0, max_ = 0;
    bool coarse_ = false;
};

// Matches each thread's entries with their returns by the rules above,
// for the summary and for the timeline alike (which keeps another clock's
// time of each call beside the line's). A call a line shows will not
// return (lost lines, a longjmp, exit, exec, a signal) is handed to
// `left`, as is one forgotten past OPEN_MAX.
class CallMatcher {
  public:
    // Calls open in one thread at once, at most: past it the outermost
    // are forgotten (they count as left open).
    static constexpr size_t OPEN_MAX = 1 << 20;

    struct Call {
        const std::string *function = nullptr; // the caller's key, stable
        int64_t time_us = 0;                   // its entry line's
        size_t depth = 0;
        int64_t inner_us = 0; // the matched calls made directly from it
        int64_t at = 0;       // the user's: another clock's time of the entry
        uint32_t node = 0;    // the user's: its stack
    };
    std::function<void(pid_t tid, const Call &)> left;

    // The entry line x of `function` (a stable key): the call it opens
    // (`at` and `node` are the caller's to set); *caller is the call it is
    // made from (null: none open).
    Call &entry(const TraceLine &x, const std::string *function, const Call **caller);
    // The return line x: true with the call it ends in *call and its
    // duration (line times) in *us, and with its caller's inner time grown
    // by it; false for a return that matches nothing. *caller as above.
    bool ret(const TraceLine &x, const std::string *function, Call *call, int64_t *us,
             const Call **caller);
    // fn(tid, call) for every call still open, outermost first.
    void each_open(const std::function<void(pid_t, const Call &)> &fn) const;

  private:
    // One thread's open calls, innermost last, with how many of each
    // function are among them, and the levels its indentation shows too
    // many (calls left behind by a longjmp).
    struct Stack {
        std::deque<Call> calls;
        std::map<const std::string *, size_t> of;
        size_t skew = 0;
        void push(const Call &c);
        void pop_back();
        void pop_front();
        size_t open_of(const std::string *function) const;
    };
    // Drops the innermost call of tid's stack as left open.
    void leave(pid_t tid, Stack &s);
    size_t depth_of(const TraceLine &x, Stack &s) const;
    std::map<pid_t, Stack> open_;
};

class Summary {
  public:
    // A line longer than this is not one of the module's (its strings are
    // short): its bytes are passed over up to the next newline.
    static constexpr size_t LONGEST_LINE = 65536;
    static constexpr size_t OPEN_MAX = CallMatcher::OPEN_MAX;
    // The functions render() shows by default (those of the highest total).
    static constexpr size_t TOP = 20;

    struct Stats {
        uint64_t calls = 0;   // entry lines
        uint64_t returns = 0; // return lines
        uint64_t matched = 0; // returns matched with their entry
        Durations durations;  // of the matched calls, microseconds
        // Of the matched calls, their durations less those of the matched
        // calls made directly from them. A thread's is the total of its
        // outermost calls: those made from no call that returned (from
        // none, or from one still open or left open).
        int64_t self_us = 0;
        uint64_t open() const { return calls - matched; }
        uint64_t unmatched() const { return returns - matched; }
    };
    struct Thread {
        std::string comm; // the name its last line showed
        Stats stats;
    };

    // Keeps the stacks of the matched calls for folded() (memory grows
    // with the different stacks). Call it before the first line.
    void keep_stacks() { stacks_ = true; }

    // Any pieces of the trace, cut anywhere.
    void feed(const char *data, size_t len);
    // One line, without its newline.
    void line(std::string_view l);
    // The last line, when the trace does not end with a newline.
    void finish();

    const std::map<std::string, Stats> &functions() const { return functions_; }
    const std::map<pid_t, Thread> &threads() const { return threads_; }
    uint64_t lines() const { return lines_; }
    // The "end of tracing" lines, and the lines that are neither those nor
    // trace lines (the program's own output, or what is not a trace).
    uint64_t end_lines() const { return end_lines_; }
    uint64_t other_lines() const { return other_lines_; }
    // Bytes taken so far.
    uint64_t bytes() const { return bytes_; }

    // The summary as text: the `top` functions of the highest total time
    // (0: every one), then the threads.
    std::string render(size_t top = TOP) const;
    // With keep_stacks: the folded stacks of the matched calls, one line
    // "comm-tid;outer;...;function SELF" per stack, SELF its calls' self
    // time in microseconds (stacks of none are left out), sorted. A stack
    // is cut at FOLD_DEPTH frames: the calls deeper than that count as one
    // frame "[deeper]" (a deep recursion would write its depth squared).
    std::string folded() const;
    static constexpr size_t FOLD_DEPTH = 1024;

  private:
    // A stack of calls, as a tree: a thread's root (function null), or a
    // function called from its parent.
    struct Node {
        uint32_t parent;
        const std::string *function;
        pid_t tid;
        int64_t self_us;
        size_t depth; // its frames, the thread's not counted
    };
    uint32_t node(uint32_t parent, const std::string *function, pid_t tid);
    std::map<std::string, Stats> functions_;
    std::map<pid_t, Thread> threads_;
    CallMatcher matcher_;
    bool stacks_ = false;
    std::vector<Node> nodes_;
    std::map<std::tuple<uint32_t, const std::string *, pid_t>, uint32_t> node_of_;
    std::string partial_;
    bool overlong_ = false; // partial_ was cut: the rest of its line is passed over
    uint64_t lines_ = 0, end_lines_ = 0, other_lines_ = 0, bytes_ = 0;
};

// A log2 histogram of values drawn in text: one row per power of two from
// the lowest to the highest one holding a value ("[0]", "[1]", "[2, 4)",
// ..., "[1K, 2K)"), the count, and a bar of up to 52 '@'.
std::string histogram(const std::vector<int64_t> &values);
std::string histogram_of(const Durations &d);

} // namespace orvik::run
