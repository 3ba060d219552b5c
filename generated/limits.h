// The module's limits that a build may size for the sessions it is made
// for: how many processes it traces at a time (its probe slots), how many
// threads a session may see make a traced call (the entries of its
// indentation arrays), and how many skipped probes end a session. The
// defaults are the module's own (VANT_MAXUPROBE_PROCESSES, MAXMAPENTRIES,
// MAXSKIPPED); a target description made with other limits (orvik-gen
// --max-procs, --max-threads, --max-skipped) sizes its slots itself and
// defines the other two, which then stand in for the defaults below.
#pragma once

namespace orvik {

// What a build may ask for (orvik-gen and orvik-run check it): the slots
// are 64 bytes each, all set when a session starts and looked through for
// each process found and each that ends; each thread costs an entry of
// about 50 bytes in each array, all allocated when a session starts, and
// every hit looks its own up in one of 256 chains that grow with them.
constexpr unsigned VNT_LIMIT_MAX_PROCS = 100000;
constexpr unsigned VNT_LIMIT_MAX_THREADS = 1048576;
constexpr unsigned VNT_LIMIT_MAX_SKIPPED = 1000000000;
constexpr unsigned VNT_LIMIT_MAX_SLOTS = 1u << 20; // processes x sites (64 MB)

// Entries of each indentation array, one per thread that makes a traced
// call in the session (MAXMAPENTRIES by default).
extern const int vnt_max_map_entries;
// More skipped probes than this end the session (MAXSKIPPED by default).
extern const int vnt_max_skipped;

// What the module tells its controller of its limits (exported as
// __module_limits, beside its identity): the slots and the sites that
// share them give the processes traced at a time.
struct vnt_module_limits {
    const int *slots;       // VANT_MAXUPROBES
    const int *sites;       // VANT_NUM_UPROBE_SPECS: slots one process takes
    const int *map_entries; // vnt_max_map_entries
    const int *skipped;     // vnt_max_skipped
};

} // namespace orvik
