// The status line of long work: nothing on what is not a terminal,
// nothing for work done within a second, then one line rewritten in place
// and cleared, so that the screen is left as it was. The clock is the
// test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "status_line.h"

namespace {

using orvik::run::StatusLine;

// What a StatusLine writes, through a pipe.
struct Screen {
    int fd[2] = {-1, -1};
    Screen() { EXPECT_EQ(::pipe2(fd, O_NONBLOCK), 0); }
    ~Screen() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    std::string take() {
        std::string got;
        char b[4096];
        for (ssize_t n; (n = ::read(fd[0], b, sizeof b)) > 0;)
            got.append(b, size_t(n));
        return got;
    }
};

// What a terminal shows once it has run `out`: the last line, with each
// \r going back to its start and writing over what is there.
std::string shown(const std::string &out) {
    std::string line;
    size_t col = 0;
    for (char c : out) {
        if (c == '\r') {
            col = 0;
            continue;
        }
        if (col < line.size())
            line[col] = c;
        else
            line += c;
        ++col;
    }
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

TEST(StatusLine, ShownOnATerminalOnceTheWorkTakesMoreThanASecond) {
    Screen screen;
    int64_t now = 5000;
    StatusLine s(screen.fd[1], true, 80, [&] { return now; });
    s.set("reading ./prog");
    s.tick();
    now += 1000; // a second, not more
    s.tick();
    EXPECT_EQ(screen.take(), "");
    now += 1;
    s.tick();
    EXPECT_EQ(screen.take(), "\rorvik-run: reading ./prog (1.0 s)");
    // The next step, a shorter line: blanks over the rest of the last one.
    s.set("compiling");
    now += 1250;
    s.tick();
    std::string out = screen.take();
    EXPECT_EQ(out, "\rorvik-run: compiling (2.2 s)" + std::string(5, ' ') +
                       "\rorvik-run: compiling (2.2 s)");
    EXPECT_EQ(shown("\rorvik-run: reading ./prog (1.0 s)" + out), "orvik-run: compiling (2.2 s)");
    // Hidden for a message, back at the next tick; cleared at the end.
    s.hide();
    std::string hidden = screen.take();
    EXPECT_EQ(hidden, "\r" + std::string(28, ' ') + "\r");
    s.tick();
    EXPECT_EQ(screen.take(), "\rorvik-run: compiling (2.2 s)");
    s.clear();
    EXPECT_EQ(shown("\rorvik-run: compiling (2.2 s)" + screen.take()), "");
    // Over: ticks say nothing until there is work again.
    now += 5000;
    s.tick();
    s.hide();
    EXPECT_EQ(screen.take(), "");
}

TEST(StatusLine, NothingOnWhatIsNotATerminal) {
    Screen screen;
    int64_t now = 0;
    {
        StatusLine s(screen.fd[1], false, 80, [&] { return now; });
        s.set("compiling the module for ./prog");
        now += 60000;
        s.tick();
        s.hide();
        s.tick();
        s.clear();
    }
    EXPECT_EQ(screen.take(), "");
}

// A line wider than the terminal would wrap, and its first part would stay
// on the screen: it is cut to one column less than the width, what it does
// shortened and the time kept, or, where even that cannot be, cut short.
TEST(StatusLine, NeverWiderThanTheTerminal) {
    struct Case {
        int columns;
        const char *line;
    } cases[] = {
        {80, "orvik-run: compiling the module for /a/long/path/to/prog (1.5 s)"},
        {40, "orvik-run: compiling the mod... (1.5 s)"},
        {24, "orvik-run: c... (1.5 s)"},
        {23, "orvik-run: compiling t"},
        {20, "orvik-run: compilin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.columns);
        Screen screen;
        int64_t now = 0;
        {
            StatusLine s(screen.fd[1], true, c.columns, [&] { return now; });
            s.set("compiling the module for /a/long/path/to/prog");
            now += 1500;
            s.tick();
            EXPECT_EQ(screen.take(), std::string("\r") + c.line);
        }
        // Ended without clear(): the destructor clears it.
        EXPECT_EQ(screen.take(), "\r" + std::string(std::strlen(c.line), ' ') + "\r");
    }
}

} // namespace
