#include "status_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvik::run {

int64_t StatusLine::monotonic_ms() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

StatusLine::StatusLine(int fd, bool terminal, int columns, Clock clock)
    : fd_(fd), terminal_(terminal), columns_(columns > 1 ? columns : 80), clock_(std::move(clock)) {
}

StatusLine StatusLine::for_stderr() {
    bool tty = ::isatty(2) == 1;
    winsize ws{};
    int columns = tty && ::ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 80;
    return StatusLine(2, tty, columns);
}

void StatusLine::set(const std::string &doing) {
    doing_ = doing;
    if (started_ < 0)
        started_ = clock_();
}

void StatusLine::tick() {
    if (!terminal_ || started_ < 0)
        return;
    int64_t took = clock_() - started_;
    if (took <= DELAY_MS)
        return;
    char t[32];
    std::snprintf(t, sizeof t, " (%lld.%lld s)", (long long)(took / 1000),
                  (long long)(took % 1000 / 100));
    // Cut to fit, the time kept: what is cut is the end of what it does
    // (a long path), else, on a very narrow terminal, the end of the line.
    const size_t width = size_t(columns_ - 1), fixed = 11 + std::strlen(t);
    std::string line = "orvik-run: " + doing_ + t;
    if (line.size() > width && width >= fixed + 4)
        line = "orvik-run: " + doing_.substr(0, width - fixed - 3) + "..." + t;
    else if (line.size() > width)
        line.resize(width);
    // Written over the last one, with blanks over what it left.
    std::string out = "\r" + line;
    if (line.size() < shown_)
        out += std::string(shown_ - line.size(), ' ') + "\r" + line;
    put(out);
    shown_ = line.size();
}

void StatusLine::hide() {
    if (!shown_)
        return;
    put("\r" + std::string(shown_, ' ') + "\r");
    shown_ = 0;
}

void StatusLine::clear() {
    hide();
    started_ = -1;
    doing_.clear();
}

void StatusLine::put(const std::string &s) {
    // Best effort: a status that cannot be shown is no error of the work.
    for (size_t at = 0; at < s.size();) {
        ssize_t n = ::write(fd_, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

} // namespace orvik::run
