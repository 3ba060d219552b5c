// orvik-gen ELF -o OUT.cpp [-f FUNCTION]...: writes the target description
// of a 32-bit x86 executable, for probes on the functions named. Exit status: 0 written; 1 the output could not be written;
// 2 usage error or an executable it cannot describe.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "describe.h"

namespace {

constexpr const char *kUsage =
    "usage: orvik-gen ELF -o OUT.cpp [-f FUNCTION]...\n"
    "Writes the target description of ELF, a 32-bit x86 executable built with\n"
    "-m32 -no-pie (and -g, for the functions' source files and lines), to OUT.cpp:\n"
    "an entry and a return probe on each FUNCTION (default: main), a name or a\n"
    "shell pattern ('parse_*') that picks every function it matches (not the\n"
    "labels inside functions, nor the compilers' pc thunks).\n";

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

} // namespace

int main(int argc, char **argv) {
    const char *elf = nullptr, *out = nullptr;
    std::vector<std::string> functions;
    for (int i = 1; i < argc; i++) {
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

    orvik_gen::Target t;
    std::string error;
    std::vector<std::string> warnings;
    if (orvik_gen::read_target(elf, functions, &t, &error, &warnings) != orvik_gen::ReadStatus::Ok) {
        fprintf(stderr, "orvik-gen: %s\n", one_line(error).c_str());
        return 2;
    }
    for (const std::string &w : warnings)
        fprintf(stderr, "orvik-gen: warning: %s\n", one_line(w).c_str());
    if (!write_file(out, orvik_gen::render_target(t), &error)) {
        fprintf(stderr, "orvik-gen: %s\n", one_line(error).c_str());
        return 1;
    }
    return 0;
}
