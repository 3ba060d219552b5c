// orvik-run's command line: what it is asked to do, as a plain record.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace orvik::run {

// What orvik-run does.
enum class Action {
    Trace,     // run or take something and trace it
    Help,      // print the help text
    Version,   // print the version
    SummaryOf, // summarise a saved trace
    CleanCache, // remove the cached modules
};

// Where the traced processes come from.
enum class Mode {
    None,
    Command, // -- PROG [ARGS...]
    Shell,   // -c 'COMMAND', run by /bin/sh -c
    Attach,  // -p PID (or -x PID)
};

struct Options {
    Action action = Action::Trace;
    Mode mode = Mode::None;
    // Command: PROG and its arguments; Shell: /bin/sh -c COMMAND.
    std::vector<std::string> command;
    pid_t pid = 0;            // Attach
    bool whole_machine = false; // -a: every process of the machine (alone, or with a command)
    std::string module;       // -m: the module to load; empty: one built for the program
    std::string trace;        // -t: the program the module is built for; empty: the default
    // -f: the functions the module is built to probe, names or patterns, in
    // the order given; empty: main.
    std::vector<std::string> functions;
    // --max-procs, --max-threads, --max-skipped: the limits the module is
    // built with; -1: the module's own.
    long max_procs = -1;
    long max_threads = -1;
    long max_skipped = -1;
    std::string output;       // -o: the trace's file; empty: standard output
    int bufsize_mb = 0;       // -b: the relay buffer in MB; 0: the module's default
    bool pin = false;         // --pin
    bool inline_probes = true; // --probes=inline (the default) or --probes=trap
    bool verbose = false;      // -v: how the probes were placed, at the end
    bool summary = false;     // --summary or --summary=FILE
    std::string summary_file; // empty: standard error
    bool summary_all = false; // --summary=all: every function, not the top ones
    std::string timeline;     // --timeline: the calls as Chrome trace events, to this file
    std::string folded;       // --folded: folded stacks weighted by self time, to this file
    std::string summary_of;   // --summary-of: the saved trace ("-": standard input)
    // --mount DIR or --serve DIR: the module's files are mounted at DIR
    // (empty: not mounted). With serve, whoever opens .cmd there is the
    // controller; without it, orvik-run is and the files are there to
    // look at.
    std::string mount;
    bool serve = false;
};

struct Parsed {
    Options options;
    // Empty, or what is wrong with the command line: one line, without
    // the program's name.
    std::string error;
};

// Parses the arguments after the program's name.
Parsed parse_options(const std::vector<std::string> &args);

// The help text.
extern const char *const HELP;

// Empty when `path` can be written as an output file (-o, --summary=FILE,
// --timeline, --folded):
// it is, or can be created as, a regular file this process may write.
// Else why not, as "PATH: reason". Checking leaves nothing behind: a file
// created to find out is removed again.
std::string unwritable_output(const std::string &path);

// Writes text to path as a new file (or over the one there); false with
// "PATH: reason" in *why.
bool write_file(const std::string &path, const std::string &text, std::string *why);

} // namespace orvik::run
