// orvik-run's command line: argument vectors and the record (or the
// one-line error) each gives.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <tuple>

#include "options.h"

namespace orvik::run {

// For the table's comparisons and failure messages.
static auto fields(const Options &o) {
    // std::tie builds a tuple of references to the members and copies nothing, so the result is
    // good only while o lives; both sides of a comparison outlive it. A member that is missing
    // from this list takes no part in the comparison, so a wrong value in it would pass both
    // tables unnoticed. A new option belongs here and in the printer below.
    return std::tie(o.action, o.mode, o.command, o.pid, o.module, o.trace, o.functions, o.output,
                    o.bufsize_mb, o.pin, o.summary, o.summary_file, o.summary_of, o.inline_probes,
                    o.verbose, o.whole_machine, o.mount, o.serve, o.summary_all, o.timeline,
                    o.folded);
}
// This sits in orvik::run and not in the unnamed namespace below because EXPECT_EQ expands inside
// gtest's own templates, which find the operator by argument-dependent lookup in the namespace of
// Options.
bool operator==(const Options &a, const Options &b) {
    return fields(a) == fields(b);
}
// gtest looks this up the same way when a comparison fails. Without it the message would be a dump
// of the object's raw bytes. The labels are mostly the option letters, so that a failure reads
// against the command line in the trace.
std::ostream &operator<<(std::ostream &os, const Options &o) {
    // Action and Mode come out as their numeric values, so a failure has to be matched with the
    // enumerators' order in options.h.
    os << "{action " << int(o.action) << ", mode " << int(o.mode) << ", command [";
    // Quotes around each word keep the word boundaries visible: a shell command prints as
    // '/bin/sh' '-c' 'prog | cat', which is three words and not five.
    for (auto &c : o.command)
        os << "'" << c << "' ";
    os << "], pid " << o.pid << ", -m '" << o.module << "', -t '" << o.trace << "', -f [";
    for (auto &f : o.functions)
        os << "'" << f << "' ";
    // The flags print as 0 or 1. The three summary members are separate: --summary=all shows as
    // summary 1 with an empty file name and all 1, while --summary=./all shows the name and all 0.
    return os << "], -o '"
              << o.output << "', -b " << o.bufsize_mb << ", pin " << o.pin << ", summary "
              << o.summary << " '" << o.summary_file << "', summary-of '" << o.summary_of
              << "', inline " << o.inline_probes << ", -v " << o.verbose << ", -a "
              << o.whole_machine << ", mount '" << o.mount << "' serve " << o.serve << ", all "
              << o.summary_all << ", timeline '" << o.timeline << "', folded '" << o.folded
              << "'}";
}

} // namespace orvik::run

namespace {

using orvik::run::Action;
using orvik::run::Mode;
using orvik::run::Options;
using orvik::run::parse_options;
using Args = std::vector<std::string>;

// Starting record for rows that run a program directly. Members not set here keep the defaults
// that Options itself gives them, so a row states just what its command line changes.
Options command(Args cmd) {
    Options o;
    o.mode = Mode::Command;
    // cmd is already the function's own copy, so its words can be moved out.
    o.command = std::move(cmd);
    return o;
}
// Lets a table row build its whole expected record in one expression. The record comes in by
// value, f changes that copy through a reference, and the copy is returned. f runs last, so it can
// also override what command() has set.
template <typename F> Options with(Options o, F f) {
    f(o);
    return o;
}
// The command line as a case's trace shows it.
std::string shown(const Args &args) {
    // The quotes matter for rows such as -x with ' 42' or -o with an empty word, which would look
    // like other command lines without them.
    std::string line;
    for (auto &a : args)
        line += "'" + a + "' ";
    return line;
}

// Command lines that must be accepted. The whole record is compared, so a row also asserts that
// nothing beyond its listed members has changed: "-b 9 --version" expects the size 9 to be kept
// beside the Version action.
TEST(OrvikRunOptions, WhatEachCommandLineAsksFor) {
    // The ends of the number ranges are covered from both sides: 1 and 4095 for -b and 2147483647
    // for the process id are accepted here, while 0, 4096 and 2147483648 are refused in the second
    // table.
    struct Case {
        // The words start after the program's own name: the first element is already an option or
        // the command, so a caller with argv has to leave out argv[0].
        Args args;
        Options want;
    } cases[] = {
        {{"--", "./prog"}, command({"./prog"})},
        {{"--", "prog", "-x", "--", "-m"}, command({"prog", "-x", "--", "-m"})},
        // Without "--" the first word that is not an option begins the command.
        {{"prog", "-c", "x"}, command({"prog", "-c", "x"})},
        {{"-m", "m.so", "-o", "out", "-b", "16", "--", "p"},
         with(command({"p"}),
              [](Options &o) { o.module = "m.so", o.output = "out", o.bufsize_mb = 16; })},
        {{"-b", "1", "--", "p"}, with(command({"p"}), [](Options &o) { o.bufsize_mb = 1; })},
        {{"-b", "4095", "--", "p"}, with(command({"p"}), [](Options &o) { o.bufsize_mb = 4095; })},
        {{"-t", "child", "--", "parent"},
         with(command({"parent"}), [](Options &o) { o.trace = "child"; })},
        {{"-t", "prog", "-c", "prog | cat"},
         with(Options{},
              [](Options &o) {
                  // The text after -c stays one word, pipe and all, and becomes the third argument
                  // of /bin/sh, which does the splitting. The process started is thus the shell,
                  // and -t says which program is to be traced.
                  o.mode = Mode::Shell, o.command = {"/bin/sh", "-c", "prog | cat"},
                  o.trace = "prog";
              })},
        {{"-m", "m.so", "-c", "true"},
         with(Options{},
              [](Options &o) {
                  // A module satisfies -c just as -t does, so trace keeps its default here. With
                  // neither of them the line is refused, as the second table shows.
                  o.mode = Mode::Shell, o.command = {"/bin/sh", "-c", "true"}, o.module = "m.so";
              })},
        // -p as strace, ltrace and perf spell it, and -x: the same.
        {{"-x", "42"}, with(Options{}, [](Options &o) { o.mode = Mode::Attach, o.pid = 42; })},
        {{"-p", "42"}, with(Options{}, [](Options &o) { o.mode = Mode::Attach, o.pid = 42; })},
        {{"-x", "2147483647", "-t", "p"},
         with(Options{},
              [](Options &o) { o.mode = Mode::Attach, o.pid = INT_MAX, o.trace = "p"; })},
        {{"-p", "2147483647", "-t", "p"},
         with(Options{},
              [](Options &o) { o.mode = Mode::Attach, o.pid = INT_MAX, o.trace = "p"; })},
        {{"-p", "7", "-f", "b", "-t", "p"},
         with(Options{},
              [](Options &o) {
                  // Attaching needs no -t, as the plain "-p 42" row shows, but takes one, and -f
                  // may come with it.
                  o.mode = Mode::Attach, o.pid = 7, o.functions = {"b"}, o.trace = "p";
              })},
        // -f again for each function, in the order given; patterns as they are.
        {{"-f", "helper", "--", "p"},
         with(command({"p"}), [](Options &o) { o.functions = {"helper"}; })},
        {{"-f", "main", "-f", "parse_*", "-t", "p", "-c", "p | p"},
         with(Options{},
              [](Options &o) {
                  // -f goes with -t here. With -m in place of -t the same -f would be refused,
                  // since the module then picks the functions.
                  o.mode = Mode::Shell, o.command = {"/bin/sh", "-c", "p | p"}, o.trace = "p",
                  o.functions = {"main", "parse_*"};
              })},
        {{"-x", "7", "-f", "b", "-f", "a"},
         with(Options{},
              [](Options &o) { o.mode = Mode::Attach, o.pid = 7, o.functions = {"b", "a"}; })},
        {{"--pin", "--", "p"}, with(command({"p"}), [](Options &o) { o.pin = true; })},
        // --no-pin is the default and kept for older scripts; the last word wins.
        {{"--no-pin", "--", "p"}, command({"p"})},
        {{"--pin", "--no-pin", "--", "p"}, command({"p"})},
        {{"--summary", "--", "p"}, with(command({"p"}), [](Options &o) { o.summary = true; })},
        {{"--summary=s.txt", "--", "p"},
         with(command({"p"}), [](Options &o) { o.summary = true, o.summary_file = "s.txt"; })},
        // "all" is every function; a file of that name is ./all.
        {{"--summary=all", "--", "p"},
         with(command({"p"}), [](Options &o) { o.summary = true, o.summary_all = true; })},
        {{"--summary=s.txt", "--summary=all", "--", "p"},
         with(command({"p"}),
              [](Options &o) { o.summary = true, o.summary_file = "s.txt", o.summary_all = true; })},
        {{"--summary=./all", "--", "p"},
         with(command({"p"}), [](Options &o) { o.summary = true, o.summary_file = "./all"; })},
        {{"--timeline=t.json", "--folded", "f.txt", "--", "p"},
         with(command({"p"}), [](Options &o) { o.timeline = "t.json", o.folded = "f.txt"; })},
        {{"--summary-of", "t", "--folded=f", "--summary=all"},
         with(Options{},
              [](Options &o) {
                  // Mode keeps its default because a saved trace starts and attaches to nothing.
                  // --folded is allowed with it, whereas --timeline is refused, and "all" sets
                  // both summary flags without a file name.
                  o.action = Action::SummaryOf, o.summary_of = "t", o.folded = "f",
                  o.summary = true, o.summary_all = true;
              })},
        {{"--summary-of", "trace.txt"},
         with(Options{},
              [](Options &o) { o.action = Action::SummaryOf, o.summary_of = "trace.txt"; })},
        {{"--summary-of=-", "--summary=out"},
         with(Options{},
              [](Options &o) {
                  // A lone "-" is taken as the value although it begins like an option, and is
                  // stored unchanged.
                  o.action = Action::SummaryOf, o.summary_of = "-", o.summary = true,
                  o.summary_file = "out";
              })},
        // The whole machine, alone (the program named with -t) or while a
        // command runs; the probe ways and -v.
        {{"-a", "-t", "prog"},
         with(Options{}, [](Options &o) { o.whole_machine = true, o.trace = "prog"; })},
        {{"-a", "--", "prog", "x"}, with(Options{}, [](Options &o) {
             // With a command given, -a needs neither -t nor -m; -a alone is refused without one
             // of them. Both whole_machine and the Command mode are set, so code that reads the
             // record must look at both.
             o.whole_machine = true, o.mode = Mode::Command, o.command = {"prog", "x"};
         })},
        {{"--probes=trap", "-v", "--", "prog"}, with(Options{}, [](Options &o) {
             // --probes has no member of its own for the word: "trap" clears inline_probes, and a
             // word other than inline or trap is an error.
             o.inline_probes = false, o.verbose = true, o.mode = Mode::Command,
             o.command = {"prog"};
         })},
        {{"--mount", "/mnt/o", "--", "p"},
         with(command({"p"}), [](Options &o) { o.mount = "/mnt/o"; })},
        {{"--mount=d", "-o", "t.txt", "--summary", "--", "p"},
         with(command({"p"}),
              [](Options &o) { o.mount = "d", o.output = "t.txt", o.summary = true; })},
        {{"--serve", "d", "-b", "4", "--", "p"},
         with(command({"p"}), [](Options &o) { o.mount = "d", o.serve = true, o.bufsize_mb = 4; })},
        {{"--serve=d", "-x", "42"},
         with(Options{},
              [](Options &o) { o.mode = Mode::Attach, o.pid = 42, o.mount = "d", o.serve = true; })},
        {{"--serve", "d", "-t", "p", "-c", "p | cat"},
         with(Options{},
              [](Options &o) {
                  // --serve puts its directory in mount, the same member that --mount fills, and
                  // the serve flag tells the two apart. One member can't hold both directories,
                  // and the second table has the two options refused together in either order.
                  o.mode = Mode::Shell, o.command = {"/bin/sh", "-c", "p | cat"}, o.trace = "p",
                  o.mount = "d", o.serve = true;
              })},
        {{"--clean-cache"}, with(Options{}, [](Options &o) { o.action = Action::CleanCache; })},
        // Help and version win over whatever else is there.
        {{"--help"}, with(Options{}, [](Options &o) { o.action = Action::Help; })},
        {{"-h", "--frobnicate"}, with(Options{}, [](Options &o) { o.action = Action::Help; })},
        {{"-b", "9", "--version"},
         with(Options{}, [](Options &o) { o.action = Action::Version, o.bufsize_mb = 9; })},
        {{"--clean-cache", "--help"}, with(Options{}, [](Options &o) { o.action = Action::Help; })},
    };
    // EXPECT checks don't end the test, so one bad row still lets the rows after it run.
    for (const auto &c : cases) {
        // The checks below have the same source line for all rows, so the command line is attached
        // to any failure until the end of this pass through the loop.
        SCOPED_TRACE(shown(c.args));
        auto p = parse_options(c.args);
        // Checked before the record, so that a line refused by mistake shows its error message
        // ahead of the differences that follow from it.
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.options, c.want);
    }
}

// Command lines that must be refused, with the exact text. Rewording a message in the parser means
// changing its row here too.
TEST(OrvikRunOptions, WhatIsWrongInOneLine) {
    // Where a message names the option, it uses the spelling given: -x and -p get their own
    // wording. For two commands with no process id, as in "-c a -c b", the text falls back to -p
    // PID.
    struct Case {
        // The large process ids test the order of range check and narrowing. 4294967337 is 2^32 +
        // 41 and would become 41 in 32 bits; 18446744073709551658 is 2^64 + 42 and would become 42
        // even in 64 bits. The forms '+42', ' 42' and '42x' are ones that strtol would read as 42,
        // so a parser built on it has to check the characters as well.
        Args args;
        const char *error;
    } cases[] = {
        {{}, "nothing to trace: give -- PROG, -c 'COMMAND', -p PID or -a"},
        {{"-m", "m.so"}, "nothing to trace: give -- PROG, -c 'COMMAND', -p PID or -a"},
        {{"-a", "-x", "1"}, "-a traces the whole machine: give no -x PID with it"},
        {{"-a", "-p", "1"}, "-a traces the whole machine: give no -p PID with it"},
        {{"-a"}, "-a needs -t PROG, the program to trace (or -m MODULE.so)"},
        {{"-a", "-t", "p", "--pin"}, "--pin applies to a command that orvik-run starts, not to -a alone"},
        {{"--"}, "-- needs a program after it"},
        {{"--probes=fast", "--", "p"}, "--probes wants inline or trap, not 'fast'"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-q", "--", "p"}, "unknown option -q"},
        {{"-m"}, "option -m needs a value"},
        {{"-o", "", "--", "p"}, "option -o needs a value"},
        {{"--summary-of"}, "option --summary-of needs a value"},
        {{"--summary=", "--", "p"}, "--summary= needs a file name"},
        {{"-b", "lots", "--", "p"}, "-b wants a size in MB from 1 to 4095, not 'lots'"},
        {{"-b", "0", "--", "p"}, "-b wants a size in MB from 1 to 4095, not '0'"},
        {{"-b", "4096", "--", "p"}, "-b wants a size in MB from 1 to 4095, not '4096'"},
        {{"-b", "-1", "--", "p"}, "-b wants a size in MB from 1 to 4095, not '-1'"},
        {{"-x", "0"}, "-x wants a process id from 1 to 2147483647, not '0'"},
        {{"-x", "+42"}, "-x wants a process id from 1 to 2147483647, not '+42'"},
        {{"-x", " 42"}, "-x wants a process id from 1 to 2147483647, not ' 42'"},
        {{"-x", "42x"}, "-x wants a process id from 1 to 2147483647, not '42x'"},
        // -p as -x, in its own words.
        {{"-p", "0"}, "-p wants a process id from 1 to 2147483647, not '0'"},
        {{"-p", "+42"}, "-p wants a process id from 1 to 2147483647, not '+42'"},
        {{"-p", "2147483648"}, "-p wants a process id from 1 to 2147483647, not '2147483648'"},
        {{"-p"}, "option -p needs a value"},
        {{"-p", "1", "--", "p"}, "give only one of -- PROG, -c 'COMMAND' and -p PID"},
        {{"-p", "1", "-x", "2"}, "give only one of -- PROG, -c 'COMMAND' and -x PID"},
        {{"--pin", "-p", "7"}, "--pin applies to a command that orvik-run starts, not to -p"},
        // --clean-cache does that alone.
        {{"--clean-cache", "--", "p"},
         "--clean-cache empties the module cache: give it nothing else"},
        {{"-v", "--clean-cache"}, "--clean-cache empties the module cache: give it nothing else"},
        // Numbers that a 32-bit pid_t would wrap to a real process.
        {{"-x", "2147483648"}, "-x wants a process id from 1 to 2147483647, not '2147483648'"},
        {{"-x", "4294967337"}, "-x wants a process id from 1 to 2147483647, not '4294967337'"},
        {{"-x", "18446744073709551658"},
         "-x wants a process id from 1 to 2147483647, not '18446744073709551658'"},
        {{"-c", "true", "-x", "1", "-t", "p"}, "give only one of -- PROG, -c 'COMMAND' and -x PID"},
        {{"-x", "1", "--", "p"}, "give only one of -- PROG, -c 'COMMAND' and -x PID"},
        {{"-c", "a", "-c", "b", "-t", "p"}, "give only one of -- PROG, -c 'COMMAND' and -p PID"},
        {{"-c", "true"}, "-c needs -t PROG, the program to trace (or -m MODULE.so)"},
        {{"-m", "m.so", "-t", "p", "--", "p"},
         "-m and -t both say what to trace: give one of them"},
        {{"-m", "a.so", "-m", "b.so", "--", "p"}, "-m given twice"},
        {{"-f"}, "option -f needs a value"},
        {{"-f", "", "--", "p"}, "option -f needs a value"},
        {{"-m", "m.so", "-f", "helper", "--", "p"},
         "-f and -m: the module decides which functions it traces; give one of them"},
        {{"-f", "helper", "-m", "m.so", "-c", "true"},
         "-f and -m: the module decides which functions it traces; give one of them"},
        {{"-b", "1", "-b", "2", "--", "p"}, "-b given twice"},
        {{"--pin", "-x", "7"}, "--pin applies to a command that orvik-run starts, not to -x"},
        {{"--summary-of", "t", "--", "p"},
         "--summary-of reads a saved trace: give it nothing to trace"},
        {{"--mount"}, "option --mount needs a value"},
        {{"--serve=", "--", "p"}, "option --serve needs a value"},
        {{"--mount", "a", "--mount", "b", "--", "p"}, "--mount given twice"},
        {{"--serve", "a", "--serve", "b", "--", "p"}, "--serve given twice"},
        {{"--mount", "a", "--serve", "b", "--", "p"}, "give only one of --mount and --serve"},
        {{"--serve", "a", "--mount", "b", "--", "p"}, "give only one of --mount and --serve"},
        {{"--serve", "d"}, "nothing to trace: give -- PROG, -c 'COMMAND', -p PID or -a"},
        {{"--serve", "d", "-o", "t", "--", "p"},
         "with --serve the controller reads the trace: -o has nothing to write"},
        {{"--serve", "d", "--summary", "--", "p"},
         "with --serve the controller reads the trace: --summary has nothing to sum up"},
        {{"--timeline=a", "--timeline=b", "--", "p"}, "--timeline given twice"},
        {{"--folded=", "--", "p"}, "option --folded needs a value"},
        {{"--summary-of", "t", "--timeline=x"},
         "--timeline takes the times the tracer saw of each hit: give it with a session, not "
         "--summary-of (--folded comes from the lines alone)"},
        {{"--serve", "d", "--folded=f", "--", "p"},
         "with --serve the controller reads the trace: --folded has nothing to draw"},
        {{"--summary-of", "t", "--mount", "d"},
         "--summary-of reads a saved trace: it mounts nothing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.args));
        auto p = parse_options(c.args);
        // p.options is not looked at here: the table says nothing about what the record holds
        // after an error.
        EXPECT_EQ(p.error, c.error);
        // Holds the one-line rule by itself, even for a row whose expected text had a line break
        // in it.
        EXPECT_EQ(p.error.find('\n'), std::string::npos);
    }
}

} // namespace
