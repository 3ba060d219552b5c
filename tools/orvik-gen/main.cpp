// orvik-gen ELF -o OUT.cpp [-f FUNCTION|-f FUNCTION@LIB]... [--max-procs N] [--max-threads N]
// [--max-skipped N]: writes the target description of a 32-bit x86
// executable, for probes on the functions named, in a module with those
// limits. Exit status: 0 written; 1 the output could not be written; 2
// usage error or an executable it cannot describe.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "describe.h"

namespace {

constexpr const char *kUsage =
    "usage: orvik-gen ELF -o OUT.cpp [-f FUNCTION]...\n"
    "Writes the target description of ELF, a 32-bit x86 executable built with\n"
    "-m32 (and -g, for the functions' source files and lines), to OUT.cpp:\n"
    "an entry and a return probe on each FUNCTION (default: main), a name or a\n"
    "shell pattern ('parse_*') that picks every function it matches (not the\n"
    "labels inside functions, nor the compilers' pc thunks); NAME@LIB a function\n"
    "of the shared library LIB, a soname the program's loader finds or a path.\n"
    "The module's limits (default: its own):\n"
    "  --max-procs N    processes traced at a time (286)\n"
    "  --max-threads N  threads that make a traced call in a session (2048)\n"
    "  --max-skipped N  skipped probes a session goes on after (100)\n"
    "orvik-gen --list-functions ELF prints, one a line, the names of the\n"
    "functions of ELF that -f '*' picks, as -f takes them (a C++ function\n"
    "qualified: shop::Till::add), for the shell's completion.\n";

// A decimal number of digits only that fits 32 bits (the ranges of the
// limits are checked after).
bool parse_count(const char *s, uint32_t *out) {
    uint64_t v = 0;
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + uint64_t(*s - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *out = uint32_t(v);
    return true;
}

int usage_error(const char *msg, const char *arg) {
    fprintf(stderr, "orvik-gen: %s%s\n%s", msg, arg, kUsage);
    return 2;
}

// A message as one line: the names it quotes come from the program, and
// one with a newline in it would add lines of its own to what the user
// (or orvik-run, which relays them) reads.
std::string one_line(const std::string &msg) {
    std::string out;
    char hex[8];
    for (unsigned char c : msg) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Writes `text` to `path` through a temporary beside it, so a failed run
// never leaves a partial file for the build to pick up.
bool write_file(const std::string &path, const std::string &text, std::string *error) {
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    int saved = errno;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    if (ok)
        saved = errno;
    remove(tmp.c_str());
    *error = "cannot write " + path + ": " + strerror(saved);
    return false;
}

// The names of `elf`'s functions that a pattern picks, each once, as -f
// takes them; one with a control character in it would not be one line,
// and is left out. Nothing, with status 2, for a program it refuses.
int list_functions(const char *elf) {
    orvik_gen::Target t;
    std::string error;
    std::vector<std::string> warnings;
    if (orvik_gen::read_target(elf, {"*"}, &t, &error, &warnings) != orvik_gen::ReadStatus::Ok) {
        fprintf(stderr, "orvik-gen: %s\n", one_line(error).c_str());
        return 2;
    }
    std::vector<std::string> names;
    for (const orvik_gen::Function &f : t.functions)
        if (!orvik_gen::has_control(f.name))
            names.push_back(f.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &n : names)
        printf("%s\n", n.c_str());
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *elf = nullptr, *out = nullptr;
    std::vector<std::string> functions;
    orvik_gen::Limits limits;
    struct LimitOption {
        const char *name;
        uint32_t *value;
        bool seen;
    } limit_options[] = {{"--max-procs", &limits.procs, false},
                         {"--max-threads", &limits.threads, false},
                         {"--max-skipped", &limits.skipped, false}};
    for (int i = 1; i < argc; i++) {
        LimitOption *limit = nullptr;
        const char *value = nullptr;
        for (LimitOption &l : limit_options) {
            size_t len = strlen(l.name);
            if (!strncmp(argv[i], l.name, len) && (argv[i][len] == '\0' || argv[i][len] == '=')) {
                limit = &l;
                value = argv[i][len] == '=' ? argv[i] + len + 1 : nullptr;
            }
        }
        if (limit) {
            if (!value && ++i < argc)
                value = argv[i];
            if (!value)
                return usage_error(limit->name, " needs a number");
            if (limit->seen)
                return usage_error(limit->name, " given twice");
            limit->seen = true;
            if (!parse_count(value, limit->value)) {
                fprintf(stderr, "orvik-gen: %s wants %s, not '%s'\n", limit->name,
                        orvik_gen::limit_range(limit->name).c_str(), one_line(value).c_str());
                return 2;
            }
            continue;
        }
        if (!strcmp(argv[i], "--list-functions")) {
            if (i + 2 != argc)
                return usage_error("--list-functions takes one executable", "");
            return list_functions(argv[i + 1]);
        }
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (!strcmp(argv[i], "-o")) {
            if (++i == argc)
                return usage_error("-o needs a file name", "");
            if (out)
                return usage_error("more than one -o", "");
            out = argv[i];
        } else if (!strcmp(argv[i], "-f")) {
            if (++i == argc || !argv[i][0])
                return usage_error("-f needs a function name", "");
            functions.push_back(argv[i]);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage_error("unknown option ", argv[i]);
        } else if (elf) {
            return usage_error("more than one executable: ", argv[i]);
        } else {
            elf = argv[i];
        }
    }
    if (!elf)
        return usage_error("no executable given", "");
    if (!out)
        return usage_error("no output file given (-o OUT.cpp)", "");

    std::string error = orvik_gen::check_limits(limits, 1);
    if (!error.empty()) {
        fprintf(stderr, "orvik-gen: %s\n", error.c_str());
        return 2;
    }

    orvik_gen::Target t;
    std::vector<std::string> warnings;
    if (orvik_gen::read_target(elf, functions, &t, &error, &warnings) != orvik_gen::ReadStatus::Ok) {
        fprintf(stderr, "orvik-gen: %s\n", one_line(error).c_str());
        return 2;
    }
    // The slots grow with the functions as well.
    error = orvik_gen::check_limits(limits, t.functions.size());
    if (!error.empty()) {
        fprintf(stderr, "orvik-gen: %s\n", error.c_str());
        return 2;
    }
    t.limits = limits;
    for (const std::string &w : warnings)
        fprintf(stderr, "orvik-gen: warning: %s\n", one_line(w).c_str());
    if (!write_file(out, orvik_gen::render_target(t), &error)) {
        fprintf(stderr, "orvik-gen: %s\n", one_line(error).c_str());
        return 1;
    }
    return 0;
}
