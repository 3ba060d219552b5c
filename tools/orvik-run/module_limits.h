// What the controller tells the user about the limits of the module it
// loaded (generated/limits.h): which hold, at the start of a session that
// takes what it is given (-a, -x), and what the module's reports of
// skipped probes and full arrays mean in their terms.
#pragma once

#include <string>

namespace orvik::ctl {

struct Limits {
    bool known = false; // the module says (an older one does not)
    int procs = 0;      // processes traced at a time
    int sites = 0;      // probe slots each takes: two per function
    int threads = 0;    // threads that may make a traced call in a session
    int skipped = 0;    // skipped probes the session goes on after
};

// The line that says which limits hold, and how to change them: with the
// options of orvik-run, or of orvik-build for a module given with -m.
std::string limits_line(const Limits &l, bool module_given);

// Follows the module's warning and error lines; for some, the line to add
// after it on what it means: the skip count (what it counts, and what it
// does not once the module has ended the session over it), a full
// indentation array. "" for the others.
class LimitNotes {
  public:
    LimitNotes(const Limits &l, std::string traced, bool module_given)
        : limits_(l), traced_(std::move(traced)), module_given_(module_given) {}
    std::string after(const std::string &line);

  private:
    Limits limits_;
    std::string traced_;
    bool module_given_;
    bool gave_up_ = false;  // the module ended the session over skipped probes
    bool overflow_ = false; // said once
};

} // namespace orvik::ctl
