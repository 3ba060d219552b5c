// Finding the program to trace and the module that traces it: the program
// looked up as exec looks it up, the module taken from the user's cache or
// built into it by orvik-build.
//
// A module is code that orvik-run runs with its own privileges, usually
// root's, so a cached one is used only from a place no other user could
// have written: the file and its directory owned by the user orvik-run
// runs as and writable by no one else, every directory above them owned
// by that user or root and writable by no one else (or sticky). Under
// sudo the cache is root's, never the invoking user's.
//
// The cache is bounded: each use of a module marks it (its modification
// time), and after a module is built the ones used least recently are
// removed until the cache holds at most ORVIK_CACHE_MAX.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik::run {

class StatusLine;

// PROG as execvp finds it: a name with a slash is a path; any other name
// is looked up in each directory of PATH (unset: /bin:/usr/bin; an empty
// entry: the working directory) for a regular file this user may execute.
// True with *path set; false with the refusal in *why, worded as a shell
// words it ("PROG: command not found", "PROG: Is a directory",
// "PROG: Permission denied", "PROG: No such file or directory").
bool resolve_program(const std::string &prog, std::string *path, std::string *why);

// The GNU build id of an ELF file, in hex; empty when it has none or is
// not an ELF file.
std::string read_build_id(const std::string &path);

// Where the cache is: $XDG_CACHE_HOME/orvik, else $HOME/.cache/orvik, else
// the home directory of the user orvik-run runs as; under sudo always the
// latter (root's).
std::string cache_dir();

// Empty when the directory `dir` (an absolute path) is safe to take code
// from, as above; else why not.
std::string unsafe_dir(const std::string &dir);
// Empty when the file is safe to load (a regular file owned by this user,
// writable by no one else); "missing" when it does not exist; else why not.
std::string unsafe_file(const std::string &path);

// Empty when the module file named by `path` (-m; relative to the working
// directory) may be loaded: the file, every directory on its path and
// every symbolic link on the way (as named and as resolved) owned by root
// or by the user orvik-run runs as, and none writable by anyone else (a
// directory may be, when it is sticky, as /tmp is). Else which of them
// breaks the rule, and how ("/tmp/x belongs to another user (uid 1000)").
std::string unsafe_module(const std::string &path);
// The rule unsafe_module applies, as a sentence for the user.
extern const char *const MODULE_RULE;

// What shapes a module besides the program's build: the functions it
// probes and the tools that build it.
struct ModuleRequest {
    std::string program; // the executable, as resolved
    // Names or patterns, as orvik-build's -f takes them, in this order.
    std::vector<std::string> functions = {"main"};
    // The module's limits, as orvik-build's --max-procs, --max-threads and
    // --max-skipped take them; -1: the module's own.
    long max_procs = -1;
    long max_threads = -1;
    long max_skipped = -1;
};

// orvik-build's options for the limits req asks for, none for the
// module's own.
std::vector<std::string> limit_options(const ModuleRequest &req);

// orvik-build, found beside this orvik-run (its real path, links
// followed): in the build tree (tools/orvik-run/orvik-run and
// tools/orvik-build) or side by side, installed (bin/orvik-run and
// bin/orvik-build). Empty when there is none.
std::string find_builder();

// The module objects that `builder` links: the build tree's
// (tools/../module) or the installed ones (bin/../lib/orvik).
std::string module_objects(const std::string &builder);

// The file name of the module for `req` in the cache: the program's build
// id (or, without one, a hash of its bytes) and a hash of everything else
// that shapes the module (the program's path, its functions, and the
// identity of the builder, orvik-gen and the module objects, and the
// limits asked for).
std::string cache_name(const ModuleRequest &req, const std::string &builder);

struct ModuleFile {
    std::string path;     // the module to load; empty: none (the reason was said)
    std::string temp_dir; // when not empty, remove it (and path) once loaded
    int interrupted = 0;  // the SIGINT or SIGTERM that stopped the build
};

// The module for req: the cached one, or one built now (saying "building
// the module for PROG" once orvik-build compiles it: not for a program
// that orvik-gen refuses). Messages for the user go to `say`, one line
// each without a newline: why a cached module was not used, what orvik-gen
// refused. While it builds, `status` (when given) says which step it is
// at. The caller blocks SIGINT and SIGTERM: one that comes during the
// build stops it (m.interrupted).
ModuleFile module_for(const ModuleRequest &req,
                      const std::function<void(const std::string &)> &say,
                      StatusLine *status = nullptr);

// --- The cache's size ---

// The default most the cache holds: 1 GiB.
inline constexpr uint64_t CACHE_MAX_DEFAULT = uint64_t(1) << 30;

// The most the cache may hold, in bytes, from the setting ORVIK_CACHE_MAX
// (null: not set): a number of bytes, or of K, M, G or T (powers of 1024;
// "500M", "2G", "1.5G"); 0 for no limit. Anything else gives the default,
// with a warning for the user in *warning.
uint64_t cache_limit(const char *setting, std::string *warning);

// What a cache holds, or what was taken out of it.
struct CacheUse {
    size_t modules = 0;
    uint64_t bytes = 0; // on disk (allocated blocks)
};

// Removes the modules of the cache `dir` used least recently first until
// the rest takes at most `limit` bytes (0: no limit), and what builds that
// were stopped left behind. `keep` (the module about to be used) stays
// whatever its size. Returns what was removed.
CacheUse trim_cache(const std::string &dir, uint64_t limit, const std::string &keep);

// Removes every module of the cache `dir`, and what builds that were
// stopped left behind; nothing else there (builds still going on keep
// their files). False with *why when one could not be removed.
bool clean_cache(const std::string &dir, CacheUse *removed, std::string *why);

} // namespace orvik::run
