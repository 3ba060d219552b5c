#include "summary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace orvik::run {

namespace {

// The module's strings hold 255 characters; the first field of a line
// (time, thread, indentation) is one of them.
constexpr size_t FIELD_MAX = 255;
// The largest thread id a Linux kernel gives (PID_MAX_LIMIT): a line that
// names another is not the module's.
constexpr int64_t PID_MAX = 4 * 1024 * 1024;

bool digit(char c) {
    return c >= '0' && c <= '9';
}

std::string plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A duration kept to its 8 highest bits.
int64_t coarse(int64_t d) {
    if (d < 256)
        return d;
    int drop = (63 - __builtin_clzll(uint64_t(d))) - 7;
    return d & ~((int64_t(1) << drop) - 1);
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
    const Durations &d = s.durations;
    if (d.empty())
        return "no call returned";
    return "total " + std::to_string(d.total()) + " us, self " + std::to_string(s.self_us) +
           " us, min " + std::to_string(d.min()) +
           ", median " + (d.exact() ? "" : "about ") + std::to_string(d.median()) + ", max " +
           std::to_string(d.max());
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

void Durations::push_back(int64_t d) {
    if (count_ == 0 || d < min_)
        min_ = d;
    if (count_ == 0 || d > max_)
        max_ = d;
    ++count_;
    total_ += d;
    ++counts_[coarse_ ? coarse(d) : d];
    if (coarse_ || counts_.size() <= KEEP)
        return;
    // Too many different ones to keep each: from here on their highest
    // bits, which keeps at most 256 + 128 for each power of two.
    coarse_ = true;
    std::map<int64_t, uint64_t> kept;
    for (auto [v, n] : counts_)
        kept[coarse(v)] += n;
    counts_.swap(kept);
}

int64_t Durations::median() const {
    uint64_t want = (count_ - 1) / 2, seen = 0;
    for (auto [v, n] : counts_) {
        seen += n;
        if (seen > want)
            return v;
    }
    return max_;
}

std::vector<int64_t> Durations::values() const {
    std::vector<int64_t> all;
    for (auto [v, n] : counts_)
        all.insert(all.end(), size_t(n), v);
    return all;
}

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
        while (d < l.size() && digit(l[d]) && tid <= PID_MAX)
            tid = tid * 10 + (l[d++] - '0');
        if (d > open + 1 && tid <= PID_MAX && d + 1 < l.size() && l[d] == ')' && l[d + 1] == ':') {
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
    x.indent = text - colon - 2;
    x.indent_cut = text - 1 - field >= FIELD_MAX;
    std::string_view rest = l.substr(text);
    if (x.entry) {
        // process("PATH").function("NAME@SRC:LINE").call
        size_t f = rest.find(".function(\"");
        if (f == std::string_view::npos)
            return false;
        f += 11;
        size_t end = rest.find_first_of("@\"", f);
        if (end == std::string_view::npos || end == f)
            return false;
        x.function = std::string(rest.substr(f, end - f));
    } else {
        // NAME return=0x...: a C++ name may hold blanks
        // (shop::pair<int, char>), the value none, so the name ends at
        // the last one.
        size_t end = rest.rfind(' ');
        if (end == std::string_view::npos || end == 0 ||
            rest.substr(end + 1).rfind("return=", 0) != 0)
            return false;
        x.function = std::string(rest.substr(0, end));
    }
    *out = std::move(x);
    return true;
}

void Summary::feed(const char *data, size_t len) {
    std::string_view in(data, len);
    bytes_ += len;
    while (!in.empty()) {
        size_t nl = in.find('\n');
        std::string_view piece = in.substr(0, nl);
        if (overlong_) {
            // The rest of a line too long to be one of the module's.
        } else if (partial_.size() + piece.size() > LONGEST_LINE) {
            ++other_lines_;
            overlong_ = true;
            partial_.clear();
        } else if (nl != std::string_view::npos && partial_.empty()) {
            line(piece);
        } else {
            partial_.append(piece);
            if (nl != std::string_view::npos) {
                line(partial_);
                partial_.clear();
            }
        }
        if (nl == std::string_view::npos)
            return;
        overlong_ = false;
        in.remove_prefix(nl + 1);
    }
}

void Summary::finish() {
    if (!partial_.empty())
        line(partial_);
    partial_.clear();
    overlong_ = false;
}

void CallMatcher::Stack::push(const Call &c) {
    calls.push_back(c);
    ++of[c.function];
}

void CallMatcher::Stack::pop_back() {
    if (auto it = of.find(calls.back().function); it != of.end() && --it->second == 0)
        of.erase(it);
    calls.pop_back();
}

void CallMatcher::Stack::pop_front() {
    if (auto it = of.find(calls.front().function); it != of.end() && --it->second == 0)
        of.erase(it);
    calls.pop_front();
}

size_t CallMatcher::Stack::open_of(const std::string *function) const {
    auto it = of.find(function);
    return it == of.end() ? 0 : it->second;
}

void CallMatcher::leave(pid_t tid, Stack &s) {
    if (left)
        left(tid, s.calls.back());
    s.pop_back();
}

size_t CallMatcher::depth_of(const TraceLine &x, Stack &open) const {
    // The depth as the calls that can still return see it: without the
    // levels of calls a longjmp left behind. A line shallower than those
    // levels means the module's count started again (a new thread under
    // the same number): nothing is left behind any more.
    if (x.indent < open.skew)
        open.skew = 0;
    size_t depth = x.indent - open.skew;
    // At the module's string limit the indentation stops growing: the
    // depth is then the deepest the stack can explain.
    if (x.indent_cut && !open.calls.empty())
        depth = std::max(depth, open.calls.back().depth + (x.entry ? 1 : 0));
    return depth;
}

CallMatcher::Call &CallMatcher::entry(const TraceLine &x, const std::string *function,
                                      const Call **caller) {
    Stack &open = open_[x.tid];
    size_t depth = depth_of(x, open);
    // Calls open at this depth or deeper will not return.
    while (!open.calls.empty() && open.calls.back().depth >= depth)
        leave(x.tid, open);
    if (open.calls.size() == OPEN_MAX) {
        if (left)
            left(x.tid, open.calls.front());
        open.pop_front();
    }
    *caller = open.calls.empty() ? nullptr : &open.calls.back();
    Call c;
    c.function = function;
    c.time_us = x.time_us;
    c.depth = depth;
    open.push(c);
    return open.calls.back();
}

bool CallMatcher::ret(const TraceLine &x, const std::string *function, Call *call, int64_t *us,
                      const Call **caller) {
    *caller = nullptr;
    Stack &open = open_[x.tid];
    std::deque<Call> &stack = open.calls;
    size_t depth = depth_of(x, open);
    while (!stack.empty() && stack.back().depth > depth)
        leave(x.tid, open);
    if (stack.empty() || stack.back().depth != depth)
        return false;
    if (stack.back().function != function && open.open_of(function)) {
        // A longjmp out of the calls above this function's innermost open
        // call ended there (each of them is of another function, or it
        // would be the innermost): they stay open, and the module's
        // indentation counts them from now on.
        while (stack.back().function != function)
            leave(x.tid, open);
        open.skew += depth - stack.back().depth;
    }
    if (stack.back().function != function || x.time_us < stack.back().time_us) {
        leave(x.tid, open);
        return false;
    }
    *call = stack.back();
    open.pop_back();
    *us = x.time_us - call->time_us;
    if (!stack.empty()) {
        stack.back().inner_us += *us;
        *caller = &stack.back();
    }
    return true;
}

void CallMatcher::each_open(const std::function<void(pid_t, const Call &)> &fn) const {
    for (auto &[tid, s] : open_)
        for (const Call &c : s.calls)
            fn(tid, c);
}

uint32_t Summary::node(uint32_t parent, const std::string *function, pid_t tid) {
    static const std::string deeper = "[deeper]";
    size_t depth = 0;
    if (function) {
        const Node &p = nodes_[parent];
        if (p.function == &deeper)
            return parent;
        depth = p.depth + 1;
        if (depth > FOLD_DEPTH)
            function = &deeper;
    }
    auto [it, added] = node_of_.try_emplace({parent, function, tid}, uint32_t(nodes_.size()));
    if (added)
        nodes_.push_back({parent, function, tid, 0, depth});
    return it->second;
}

void Summary::line(std::string_view l) {
    TraceLine x;
    if (!parse_trace_line(l, &x)) {
        ++(l == "end of tracing" ? end_lines_ : other_lines_);
        return;
    }
    ++lines_;
    Thread &th = threads_[x.tid];
    th.comm = x.comm;
    auto named = functions_.try_emplace(x.function).first;
    const std::string *function = &named->first;
    Stats &fn = named->second;
    const CallMatcher::Call *caller = nullptr;
    if (x.entry) {
        ++fn.calls;
        ++th.stats.calls;
        CallMatcher::Call &c = matcher_.entry(x, function, &caller);
        if (stacks_)
            c.node = node(caller ? caller->node : node(0, nullptr, x.tid), function, x.tid);
        return;
    }
    ++fn.returns;
    ++th.stats.returns;
    CallMatcher::Call call;
    int64_t d;
    if (!matcher_.ret(x, function, &call, &d, &caller))
        return;
    const int64_t self = d - call.inner_us;
    ++fn.matched;
    fn.durations.push_back(d);
    fn.self_us += self;
    ++th.stats.matched;
    th.stats.durations.push_back(d);
    th.stats.self_us += self;
    if (stacks_)
        nodes_[call.node].self_us += self;
}

namespace {

// A frame of a folded stack: ';' parts frames, and a line ends at its
// newline.
std::string frame(const std::string &name) {
    std::string f = name;
    for (char &c : f)
        if (c == ';' || c == '\n' || c == '\r')
            c = '_';
    return f;
}

} // namespace

std::string Summary::folded() const {
    std::vector<std::string> lines;
    for (const Node &n : nodes_) {
        if (!n.function || n.self_us <= 0)
            continue;
        std::vector<const std::string *> path;
        const Node *at = &n;
        for (; at->function; at = &nodes_[at->parent])
            path.push_back(at->function);
        auto th = threads_.find(n.tid);
        std::string l = frame((th == threads_.end() ? std::string() : th->second.comm) + "-" +
                              std::to_string(n.tid));
        for (auto it = path.rbegin(); it != path.rend(); ++it)
            l += ";" + frame(**it);
        l += " " + std::to_string(n.self_us) + "\n";
        lines.push_back(std::move(l));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l;
    return out;
}

namespace {

// Bucket 0: [0]; 1: [1]; k >= 2: [2^(k-1), 2^k). Negative values do not
// occur in a trace and are left out.
void count_into(std::vector<uint64_t> &buckets, int64_t v, uint64_t n) {
    if (v < 0)
        return;
    int k = v == 0 ? 0 : 1 + (63 - __builtin_clzll(uint64_t(v)));
    buckets[size_t(k)] += n;
}

std::string draw(const std::vector<uint64_t> &buckets);

} // namespace

std::string histogram(const std::vector<int64_t> &values) {
    std::vector<uint64_t> buckets(66, 0);
    for (int64_t v : values)
        count_into(buckets, v, 1);
    return draw(buckets);
}

// A duration kept to its highest bits stays in its power of two's row.
std::string histogram_of(const Durations &d) {
    std::vector<uint64_t> buckets(66, 0);
    for (auto [v, n] : d.counts())
        count_into(buckets, v, n);
    return draw(buckets);
}

namespace {

std::string draw(const std::vector<uint64_t> &buckets) {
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
        int bar = int(double(buckets[k]) / double(top) * WIDTH);
        char row[128];
        std::snprintf(row, sizeof row, "%-16s%8llu |%-52s|\n", label.c_str(),
                      (unsigned long long)buckets[k], std::string(size_t(bar), '@').c_str());
        out += row;
    }
    return out;
}

} // namespace

std::string Summary::render(size_t top) const {
    uint64_t calls = 0;
    for (auto &[name, s] : functions_)
        calls += s.calls;
    std::string out = "summary: " + plural(lines_, "line", "lines") + ", " +
                      plural(calls, "call", "calls") + " of " +
                      plural(functions_.size(), "function", "functions") + " in " +
                      plural(threads_.size(), "thread", "threads") + "\n";
    if (functions_.empty())
        return out;
    out += "durations in microseconds, from each call's entry to its return; self: less the "
           "calls it makes\n";
    // The costliest first; the same total in the order of the names.
    std::vector<const std::pair<const std::string, Stats> *> order;
    for (auto &f : functions_)
        order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) {
        return a->second.durations.total() > b->second.durations.total();
    });
    size_t shown = top && top < order.size() ? top : order.size();
    for (size_t i = 0; i < shown; ++i) {
        const auto &[name, s] = *order[i];
        out += "\n" + name + ": " + counts(s) + "\n";
        out += "  " + durations(s) + "\n";
        out += histogram_of(s.durations);
    }
    if (shown < order.size())
        out += "\n" + plural(order.size() - shown, "more function", "more functions") +
               "; use --summary=all\n";
    out += "\nby thread:\n";
    for (auto &[tid, th] : threads_) {
        out += "  " + th.comm + "(" + std::to_string(tid) + "): " + counts(th.stats) + "; " +
               durations(th.stats) + "\n";
    }
    return out;
}

} // namespace orvik::run
