// The calls of a session on one timeline, as Chrome's trace events (the
// JSON that Perfetto and chrome://tracing open).
//
// The lines' own times cannot give it: each thread's restart at its
// outermost call. So the timeline takes what the host world saw of each
// hit instead: its process, its thread, its time (one clock for all) and
// the lines the module's handlers wrote for it. Those lines are paired as
// the summary pairs them (CallMatcher, on the lines' times, so that the
// calls that returned are the summary's), and each call takes the hits'
// times of its entry and its return.
//
// Events: one complete event ("ph":"X") per call that returned, with the
// probe point's file:line and the return value in its args; a call that
// will not return (a longjmp, exit, exec, a signal, its lines lost) is a
// complete event too, with "open": true in its args, up to the hit that
// showed it (the line at its depth or above that came next) or, for one
// open at the end, to its thread's last hit. Not a "B" without its "E":
// both viewers end such a slice at the end of the trace, over every later
// call of the thread, so a call left behind by a longjmp would swallow its
// siblings; an X event ends where the call is known to be over and nests
// as the calls did. "ts" is microseconds (fractions kept) since the first
// hit. Names are the processes' and threads' names as their lines showed
// them ("ph":"M" process_name, thread_name).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "summary.h"

namespace orvik::run {

// A string as the contents of a JSON string: quotes, backslashes and
// control characters escaped, valid UTF-8 kept, and any other byte taken
// as the Latin-1 character of its value (a name is shown, never refused).
std::string json_escape(std::string_view s);

class Timeline {
  public:
    // Times from base_ns on (the session's start on the hits' clock); 0:
    // from the first hit.
    explicit Timeline(int64_t base_ns = 0);
    Timeline(const Timeline &) = delete;
    Timeline &operator=(const Timeline &) = delete;

    // From here times count from base_ns (before the first hit).
    void start(int64_t base_ns) {
        base_ns_ = base_ns;
        started_ = true;
    }
    // One hit: the text its handlers wrote (whole lines), at ns.
    void hit(pid_t pid, pid_t tid, int64_t ns, std::string_view text);
    // The calls still open, the names, and the end of the JSON. Nothing
    // more is taken after it.
    void finish();
    // The JSON written since the last take (the start of it included).
    std::string take();
    size_t pending() const { return out_.size(); }
    // Complete events of calls that returned, and of calls left open.
    uint64_t returned() const { return returned_; }
    uint64_t left_open() const { return left_; }

  private:
    struct Seen {
        pid_t pid = 0;
        std::string comm;
        int64_t last_ns = 0;
    };
    void event(pid_t tid, const CallMatcher::Call &c, int64_t end_ns, const std::string &args);
    void line(pid_t pid, pid_t tid, int64_t ns, std::string_view l);

    CallMatcher matcher_;
    std::map<std::string, int> names_; // function keys for the matcher
    std::map<pid_t, Seen> threads_;
    // Each open call's args (its probe point), by the call's `node`.
    std::map<uint32_t, std::string> at_;
    uint32_t next_ = 0;
    int64_t base_ns_ = 0;
    bool started_ = false;
    int64_t now_ns_ = 0;
    std::string out_;
    bool first_ = true, done_ = false;
    uint64_t returned_ = 0, left_ = 0;
};

} // namespace orvik::run
