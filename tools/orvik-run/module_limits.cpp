/*
 * Turns a module's built-in limits into text for the user: one line that states them up front,
 * then notes that explain the module's own warning and error lines. The notes depend on order,
 * since a line saying the session was ended over skipped probes is only remembered, and changes
 * the note given when the later count line arrives. With limits unknown, no notes are made.
 */
#include "module_limits.h"

#include <cstdlib>
#include <string>

#include "messages.h"

namespace orvik::ctl {

namespace {

// How the user changes a limit: orvik-run's option, or orvik-build's for a
// module given with -m.
std::string option(const char *name, bool module_given) {
    return std::string(module_given ? "orvik-build " : "") + name + " N";
}

// Searching backwards from position 0 can match only at the very start, so the rest of a long line
// is never scanned.
bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

} // namespace

std::string limits_line(const Limits &l, bool module_given) {
    if (!l.known)
        return "orvik-run: limits: the module does not say which it was built with\n";
    return "orvik-run: limits: " + std::to_string(l.procs) + " processes traced at a time, " +
           std::to_string(l.threads) + " threads with traced calls in the session, " +
           std::to_string(l.skipped) + " skipped probes before it ends (" +
           (module_given ? "built into the module: " : "") +
           option("--max-procs", module_given) + ", --max-threads N, --max-skipped N)\n";
}

std::string LimitNotes::after(const std::string &line) {
    if (!limits_.known)
        return "";
    if (starts_with(line, "ERROR: Skipped too many probes")) {
        gave_up_ = true;
        return "";
    }
    // A repeated overflow line falls through to the count check, fails its prefix test and gets
    // "".
    if (starts_with(line, "ERROR: Array overflow, check MAXMAPENTRIES") && !overflow_) {
        overflow_ = true;
        return "orvik-run: the module keeps an entry for each thread that makes a traced call in "
               "the session, " +
               std::to_string(limits_.threads) + " at most, and one more ended it (" +
               option("--max-threads", module_given_) + " for more)\n";
    }
    const char *count = "WARNING: Number of errors: ";
    size_t at = line.find(", skipped probes: ");
    if (!starts_with(line, count) || at == std::string::npos)
        return "";
    // 18 is the length of ", skipped probes: ", so parsing starts at the number: "WARNING: Number
    // of errors: 0, skipped probes: 12" gives 12. Text that is no number gives 0 and so no note.
    long skipped = std::strtol(line.c_str() + at + 18, nullptr, 10);
    if (skipped <= 0)
        return "";
    std::string slots = limits_.procs == 1
                            ? "its one process slot was in use"
                            : "its " + std::to_string(limits_.procs) +
                                  " process slots were all in use";
    std::string note = "orvik-run: skipped probes count what the module could not do while the "
                       "session ran: place the " +
                       std::to_string(limits_.sites) + " probes of a process it found while " +
                       slots + " (" + option("--max-procs", module_given_) +
                       " for more) or of one that runs another build, or run a hit it had to "
                       "pass over";
    if (gave_up_)
        note += "; more than " + std::to_string(limits_.skipped) + " ended the session (" +
                option("--max-skipped", module_given_) + "), so processes that ran " +
                shown_path(traced_) +
                " after that were not traced nor counted, and those inside a traced call "
                "then have no return line";
    return note + "\n";
}

} // namespace orvik::ctl
