/*
 * Turns trace text into per-function and per-thread statistics and renders them as a report. Bytes
 * enter through feed, which cuts them into lines; line parses each one and updates the counters,
 * using a per-thread stack of open calls to pair returns with entries. Since pairing rests on that
 * stack, the lines of a thread must arrive in trace order. After the last piece, finish must run
 * before render, or a final line without a newline is not counted.
 */
#include "summary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace orvik::run {

namespace {

// The module's strings hold 255 characters; the first field of a line
// (time, thread, indentation) is one of them.
constexpr size_t FIELD_MAX = 255;

bool digit(char c) {
    return c >= '0' && c <= '9';
}

std::string plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The lower median: a duration that occurred.
int64_t median(std::vector<int64_t> v) {
    auto mid = v.begin() + long((v.size() - 1) / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

std::string counts(const Summary::Stats &s) {
    std::string t = plural(s.calls, "call", "calls") + ", " +
                    plural(s.returns, "return", "returns") + ", " + std::to_string(s.open()) +
                    " left open";
    // Mentioned only when nonzero, for example when tracing began inside a call.
    if (s.unmatched())
        t += ", " + plural(s.unmatched(), "return", "returns") + " without its entry";
    return t;
}

std::string durations(const Summary::Stats &s) {
    // Also guards the dereferences of lo and hi and the call to median below.
    if (s.durations.empty())
        return "no call returned";
    int64_t total = 0;
    for (int64_t d : s.durations)
        total += d;
    auto [lo, hi] = std::minmax_element(s.durations.begin(), s.durations.end());
    return "total " + std::to_string(total) + " us, min " + std::to_string(*lo) + ", median " +
           std::to_string(median(s.durations)) + ", max " + std::to_string(*hi);
}

// The label of 2^power: 1, 2, ..., 512, 1K, ..., 512K, 1M, ...
std::string power_label(int power) {
    const char *suffix = "";
    for (const char *s : {"K", "M", "G", "T", "P"}) {
        if (power < 10)
            break;
        power -= 10;
        suffix = s;
    }
    return std::to_string(uint64_t(1) << power) + suffix;
}

} // namespace

// Works from left to right and gives up at the first part that does not fit. *out is written only
// on success, so a caller's value survives a rejected line.
bool parse_trace_line(std::string_view l, TraceLine *out) {
    TraceLine x;
    size_t at;
    if (l.rfind("USER, ", 0) == 0)
        x.entry = true, at = 6;
    else if (l.rfind("USER ", 0) == 0)
        at = 5;
    else
        return false;
    size_t field = at;
    // The time, right-aligned in at least six columns.
    while (at < l.size() && l[at] == ' ')
        ++at;
    bool negative = at < l.size() && l[at] == '-';
    if (negative)
        ++at;
    size_t digits = at;
    int64_t t = 0;
    // Eighteen digits always fit in int64_t. A longer number stops the loop on a digit, and the
    // check for a blank then rejects the line.
    while (at < l.size() && digit(l[at]) && at - digits < 18)
        t = t * 10 + (l[at++] - '0');
    if (at == digits || at >= l.size() || l[at] != ' ')
        return false;
    x.time_us = negative ? -t : t;
    // comm(tid): the name may hold anything, so the thread is the first
    // "(digits):" after it.
    size_t name = ++at, colon = std::string_view::npos;
    for (size_t open = l.find('(', name); open != std::string_view::npos;
         open = l.find('(', open + 1)) {
        size_t d = open + 1;
        int64_t tid = 0;
        // Stops once tid passes INT32_MAX, so a long run of digits cannot overflow the int64_t.
        while (d < l.size() && digit(l[d]) && tid <= INT32_MAX)
            tid = tid * 10 + (l[d++] - '0');
        // For "a(b)(12):" the first parenthesis has no digits after it and is passed over; the
        // second gives comm "a(b)" and tid 12.
        if (d > open + 1 && tid <= INT32_MAX && d + 1 < l.size() && l[d] == ')' &&
            l[d + 1] == ':') {
            x.comm = std::string(l.substr(name, open - name));
            x.tid = pid_t(tid);
            colon = d + 1;
            break;
        }
    }
    if (colon == std::string_view::npos)
        return false;
    // The indentation, then one blank, then the rest.
    size_t text = l.find_first_not_of(' ', colon + 1);
    if (text == std::string_view::npos || text == colon + 1)
        return false;
    // With the colon at 20 and the text at 24 there are three blanks: one is the separator, so the
    // indentation is 2.
    x.indent = text - colon - 2;
    x.indent_cut = text - 1 - field >= FIELD_MAX;
    std::string_view rest = l.substr(text);
    if (x.entry) {
        // process("PATH").function("NAME@SRC:LINE").call
        size_t f = rest.find(".function(\"");
        if (f == std::string_view::npos)
            return false;
        f += 11;
        // The name ends at '@', or at the closing quote when no source position follows.
        size_t end = rest.find_first_of("@\"", f);
        if (end == std::string_view::npos || end == f)
            return false;
        x.function = std::string(rest.substr(f, end - f));
    } else {
        // NAME return=0x...
        size_t end = rest.find(' ');
        if (end == std::string_view::npos || rest.substr(end + 1).rfind("return=", 0) != 0)
            return false;
        x.function = std::string(rest.substr(0, end));
    }
    *out = std::move(x);
    return true;
}

void Summary::feed(const char *data, size_t len) {
    std::string_view in(data, len);
    while (!in.empty()) {
        size_t nl = in.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(in);
            return;
        }
        if (partial_.empty()) {
            line(in.substr(0, nl));
        } else {
            // Only a line split across pieces is copied; the others are parsed in place from the
            // caller's buffer.
            partial_.append(in.substr(0, nl));
            line(partial_);
            partial_.clear();
        }
        in.remove_prefix(nl + 1);
    }
}

void Summary::finish() {
    if (!partial_.empty())
        line(partial_);
    partial_.clear();
}

void Summary::line(std::string_view l) {
    TraceLine x;
    if (!parse_trace_line(l, &x))
        return;
    ++lines_;
    // Reached only by parsed lines, so other output creates no thread or function. The references
    // stay valid because map insertions do not move existing elements.
    Thread &th = threads_[x.tid];
    th.comm = x.comm;
    Stats &fn = functions_[x.function];
    std::vector<Open> &stack = open_[x.tid];
    // At the module's string limit the indentation stops growing: the
    // depth is then the deepest the stack can explain.
    size_t depth = x.indent;
    // A cut entry counts as one deeper than the innermost open call, and a cut return as level
    // with it. With a call open at 230 and 228 shown, an entry gets 231 and a return 230.
    if (x.indent_cut && !stack.empty())
        depth = std::max(depth, stack.back().depth + (x.entry ? 1 : 0));
    if (x.entry) {
        ++fn.calls;
        ++th.stats.calls;
        // Calls open at this depth or deeper will not return.
        while (!stack.empty() && stack.back().depth >= depth)
            stack.pop_back();
        stack.push_back({x.function, x.time_us, depth});
        return;
    }
    ++fn.returns;
    ++th.stats.returns;
    // Strictly deeper, unlike for an entry: the call at this very depth is the one that may be
    // returning. With calls open at 0, 1 and 2, a return at 1 drops the last and leaves the second
    // on top.
    while (!stack.empty() && stack.back().depth > depth)
        stack.pop_back();
    if (stack.empty() || stack.back().depth != depth)
        return;
    Open call = stack.back();
    // Popped before the checks, so on a different name or a time running backwards the call stays
    // counted as open and the return as unmatched.
    stack.pop_back();
    if (call.function != x.function || x.time_us < call.time_us)
        return;
    int64_t d = x.time_us - call.time_us;
    ++fn.matched;
    fn.durations.push_back(d);
    ++th.stats.matched;
    th.stats.durations.push_back(d);
}

std::string histogram(const std::vector<int64_t> &values) {
    // Bucket 0: [0]; 1: [1]; k >= 2: [2^(k-1), 2^k). Negative values do
    // not occur in a trace and are left out.
    std::vector<uint64_t> buckets(66, 0);
    for (int64_t v : values) {
        if (v < 0)
            continue;
        // Zero is handled apart because __builtin_clzll(0) is undefined. For 5 it gives 61, so k
        // is 3, the bucket [4, 8). The largest int64_t lands in 63, within the vector.
        int k = v == 0 ? 0 : 1 + (63 - __builtin_clzll(uint64_t(v)));
        buckets[size_t(k)]++;
    }
    size_t lo = 0, hi = 0;
    uint64_t top = 0;
    bool any = false;
    for (size_t k = 0; k < buckets.size(); ++k) {
        if (!buckets[k])
            continue;
        if (!any)
            lo = k;
        any = true;
        hi = k;
        top = std::max(top, buckets[k]);
    }
    std::string out;
    if (!any)
        return out;
    constexpr int WIDTH = 52;
    // Empty buckets between lo and hi still get a row, which keeps the scale even.
    for (size_t k = lo; k <= hi; ++k) {
        // Appended piece by piece: gcc 12 at -O3 takes "[" + std::string
        // for an overlapping copy (-Wrestrict).
        std::string label = k == 0 ? "[0]" : "[1]";
        if (k > 1) {
            label = "[";
            label += power_label(int(k) - 1);
            label += ", ";
            label += power_label(int(k));
            label += ")";
        }
        // Scaled to the fullest bucket and rounded down: 1 against a top of 100 draws no bar,
        // though the count still shows. top is at least 1 here.
        int bar = int(double(buckets[k]) / double(top) * WIDTH);
        char row[128];
        std::snprintf(row, sizeof row, "%-16s%8llu |%-52s|\n", label.c_str(),
                      (unsigned long long)buckets[k], std::string(size_t(bar), '@').c_str());
        out += row;
    }
    return out;
}

std::string Summary::render() const {
    uint64_t calls = 0;
    for (auto &[name, s] : functions_)
        calls += s.calls;
    std::string out = "summary: " + plural(lines_, "line", "lines") + ", " +
                      plural(calls, "call", "calls") + " of " +
                      plural(functions_.size(), "function", "functions") + " in " +
                      plural(threads_.size(), "thread", "threads") + "\n";
    if (functions_.empty())
        return out;
    out += "durations in microseconds, from each call's entry to its return (the calls it "
           "makes included)\n";
    // The maps keep their keys sorted, so functions come out by name and threads by tid, whatever
    // order the trace had.
    for (auto &[name, s] : functions_) {
        out += "\n" + name + ": " + counts(s) + "\n";
        out += "  " + durations(s) + "\n";
        out += histogram(s.durations);
    }
    out += "\nby thread:\n";
    for (auto &[tid, th] : threads_)
        out += "  " + th.comm + "(" + std::to_string(tid) + "): " + counts(th.stats) + "; " +
               durations(th.stats) + "\n";
    return out;
}

} // namespace orvik::run
