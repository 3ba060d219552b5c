// A line on the terminal that says what a long piece of work is doing
// (building a module): shown only once the work has taken more than a
// second, rewritten in place as it goes on, and cleared when it ends, so
// that nothing of it stays on the screen. On a stream that is not a
// terminal (a file, a pipe) it writes nothing at all: a log or a test
// sees the messages of the work and no status.
//
// One thread uses it: the one doing the work, which calls tick() while it
// waits (every 100 ms or so).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvik::run {

class StatusLine {
  public:
    // The clock, in milliseconds (tests give their own).
    using Clock = std::function<int64_t()>;
    static int64_t monotonic_ms();

    // Writes to fd when `terminal` (isatty(fd), usually), lines cut to
    // `columns` less one (a full line would wrap and not be cleared).
    StatusLine(int fd, bool terminal, int columns, Clock clock = monotonic_ms);
    // The line for standard error, as wide as its terminal.
    static StatusLine for_stderr();
    ~StatusLine() { clear(); }
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;

    // What the work is doing from now on ("compiling the module for
    // PROG"); the first call starts the work's time.
    void set(const std::string &doing);
    // Shows or refreshes the line when the work has taken more than a
    // second: "orvik-run: DOING (T s)".
    void tick();
    // Takes the line off the screen (before a message is printed, and at
    // the end of the work); the next tick shows it again.
    void hide();
    // The work is over: hidden, and nothing more until the next set().
    void clear();

    static constexpr int64_t DELAY_MS = 1000;

  private:
    void put(const std::string &s);

    int fd_;
    bool terminal_;
    int columns_;
    Clock clock_;
    std::string doing_;
    int64_t started_ = -1; // -1: no work going on
    size_t shown_ = 0;     // the length of the line on the screen; 0: none
};

} // namespace orvik::run
