/*
 * Turns probe hits into the text of one JSON trace, built piece by piece in a string that the
 * caller can drain at any point. A hit's text is cut into lines, each line that parses goes to the
 * matcher as an entry or a return, and a finished pair becomes one event. Calls the matcher gives
 * up on arrive through a callback set in the constructor. Finishing flushes the open calls, adds
 * the names and closes the array, so it has to come before the last take.
 */
#include "timeline.h"

#include <cinttypes>
#include <cstdio>

namespace orvik::run {

std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Writes one byte as a two-byte UTF-8 character: 0xe9 gives 0xc3 0xa9.
    auto latin1 = [&out](unsigned char c) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence, whole and shortest (no surrogates, nothing past
        // U+10FFFF), is kept; anything else is a byte on its own.
        size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                                            : c >= 0xf0 && c <= 0xf4 ? 4
                                                                     : 0;
        // The length test comes first, so a sequence cut off by the end of the string is never
        // read past it.
        bool whole = n && i + n <= s.size();
        for (size_t k = 1; whole && k < n; ++k)
            whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (whole) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            // The second byte decides the cases the lead byte leaves open: e0 80 and f0 80 are
            // overlong, ed a0 starts a surrogate, f4 90 is past U+10FFFF.
            if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) ||
                (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))
                whole = false;
        }
        // Only the lead byte is used up; the bytes after it are judged afresh, so a valid
        // character right behind a broken one survives.
        if (!whole) {
            latin1(c);
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

namespace {

// Nanoseconds as microseconds with their fraction.
std::string micros(int64_t ns) {
    char b[32];
    uint64_t a = ns < 0 ? uint64_t(-ns) : uint64_t(ns);
    // The sign is printed apart because the whole part may be zero: -500 gives "-0.500", and
    // 1234567 gives "1234.567".
    std::snprintf(b, sizeof b, "%s%" PRIu64 ".%03" PRIu64, ns < 0 ? "-" : "", a / 1000, a % 1000);
    return b;
}

// The probe point's source place of an entry line
// (...function("NAME@FILE:LINE").call), as JSON args; "" if it has none.
std::string entry_args(std::string_view l) {
    size_t f = l.find(".function(\"");
    if (f == std::string_view::npos)
        return "";
    size_t at = l.find('@', f), end = l.rfind("\")");
    if (at == std::string_view::npos || end == std::string_view::npos || end <= at)
        return "";
    return "\"at\":\"" + json_escape(l.substr(at + 1, end - at - 1)) + "\"";
}

// The return value of a return line (NAME return=VALUE).
std::string return_value(std::string_view l) {
    size_t r = l.rfind(" return=");
    return r == std::string_view::npos ? "" : json_escape(l.substr(r + 8));
}

} // namespace

Timeline::Timeline(int64_t base_ns) : base_ns_(base_ns), started_(base_ns != 0) {
    out_ = "{\"traceEvents\":[";
    // Runs while the matcher works or from finish(), and ends the call at now_ns_, so that must be
    // set beforehand. It captures this, which a copied object would leave pointing at the old one.
    matcher_.left = [this](pid_t tid, const CallMatcher::Call &c) {
        ++left_;
        auto it = at_.find(c.node);
        std::string args = it == at_.end() ? "" : it->second;
        if (it != at_.end())
            at_.erase(it);
        event(tid, c, now_ns_, args + (args.empty() ? "" : ",") + "\"open\":true");
    };
}

void Timeline::event(pid_t tid, const CallMatcher::Call &c, int64_t end_ns,
                     const std::string &args) {
    const Seen &th = threads_[tid];
    // An end before the start gives a zero length, not a negative one.
    int64_t dur = end_ns > c.at ? end_ns - c.at : 0;
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_ += "{\"name\":\"" + json_escape(*c.function) + "\",\"ph\":\"X\",\"ts\":" +
            micros(c.at - base_ns_) + ",\"dur\":" + micros(dur) +
            ",\"pid\":" + std::to_string(th.pid) + ",\"tid\":" + std::to_string(tid) +
            ",\"args\":{" + args + "}}";
}

void Timeline::hit(pid_t pid, pid_t tid, int64_t ns, std::string_view text) {
    if (done_)
        return;
    if (!started_) {
        started_ = true;
        base_ns_ = ns;
    }
    // The hit's own thread is noted even if no line parses; its comm then stays empty and finish()
    // writes no name for it.
    Seen &th = threads_[tid];
    th.pid = pid;
    th.last_ns = ns;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        line(pid, tid, ns, text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

void Timeline::line(pid_t pid, pid_t tid, int64_t ns, std::string_view l) {
    TraceLine x;
    if (!parse_trace_line(l, &x))
        return;
    // The line names the thread as the module saw it; it is the hit's.
    (void)tid;
    Seen &th = threads_[x.tid];
    th.pid = pid;
    th.comm = x.comm;
    th.last_ns = ns;
    // Set before the matcher is called, since a call found abandoned by this line ends at this
    // time.
    now_ns_ = ns;
    // Map keys don't move, so the pointer stays good for as long as the call is open, and equal
    // names share one pointer.
    const std::string *function = &names_.try_emplace(x.function, 0).first->first;
    const CallMatcher::Call *caller = nullptr;
    if (x.entry) {
        CallMatcher::Call &c = matcher_.entry(x, function, &caller);
        // event() measures from this, so it has to be on the hits' clock like the end time.
        c.at = ns;
        c.node = next_++;
        if (std::string a = entry_args(l); !a.empty())
            at_[c.node] = std::move(a);
        return;
    }
    CallMatcher::Call call;
    int64_t us;
    // A return that the matcher doesn't pair writes no event and isn't counted.
    if (!matcher_.ret(x, function, &call, &us, &caller))
        return;
    ++returned_;
    std::string args;
    if (auto it = at_.find(call.node); it != at_.end()) {
        args = it->second + ",";
        at_.erase(it);
    }
    event(x.tid, call, ns, args + "\"return\":\"" + return_value(l) + "\"");
}

void Timeline::finish() {
    if (done_)
        return;
    // Open at the end: up to the last hit of their thread.
    matcher_.each_open([this](pid_t tid, const CallMatcher::Call &c) {
        // Each thread has its own last hit, so the end time is set anew for each call.
        now_ns_ = threads_[tid].last_ns;
        matcher_.left(tid, c);
    });
    std::map<pid_t, std::string> processes;
    // The thread whose tid equals the pid names the process; failing that, the lowest named tid
    // does. With pid 100, tid 90 is taken first, 100 replaces it and 101 is passed over.
    for (auto &[tid, th] : threads_)
        if (!th.comm.empty() && (tid == th.pid || !processes.count(th.pid)))
            processes[th.pid] = th.comm;
    auto meta = [this](const char *what, pid_t pid, pid_t tid, const std::string &name) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_ += std::string("{\"name\":\"") + what + "\",\"ph\":\"M\",\"pid\":" +
                std::to_string(pid) + ",\"tid\":" + std::to_string(tid) +
                ",\"args\":{\"name\":\"" + json_escape(name) + "\"}}";
    };
    for (auto &[pid, comm] : processes)
        meta("process_name", pid, pid, comm + " " + std::to_string(pid));
    for (auto &[tid, th] : threads_)
        if (!th.comm.empty())
            meta("thread_name", th.pid, tid, th.comm);
    out_ += "\n]}\n";
    done_ = true;
}

std::string Timeline::take() {
    // first_ is left alone, so the next piece goes on with its comma and the pieces joined in
    // order make one document.
    std::string t;
    t.swap(out_);
    return t;
}

} // namespace orvik::run
