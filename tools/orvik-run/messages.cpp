/*
 * Words what the user is told about a run, and finds the file a command name stands for. No
 * function keeps state: each takes strings and returns a result. The target and the file that ran
 * pass through shown_path before they enter a sentence, so a line break in a name cannot split a
 * message. An empty string means "not known" or "does not apply", both in what resolve_command and
 * no_library_warning return and in the ran argument of no_probe_warning.
 */
#include "messages.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::ctl {

std::string shown_path(const std::string &path) {
    // An empty path counts as not plain, so it shows as "" instead of vanishing from the sentence.
    // Bytes from 0x80 up are plain, which leaves UTF-8 names readable.
    bool plain = !path.empty();
    for (unsigned char c : path)
        plain = plain && c >= 0x20 && c != 0x7f;
    if (plain)
        return path;
    std::string out = "\"";
    for (unsigned char c : path) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Three octal digits are written even for small values, so a digit that follows is not
            // read as part of the escape: byte 1 and then "2" gives \0012.
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool is_image_mismatch(const std::string &line) {
    return line.rfind("ERROR: Build-id mismatch: ", 0) == 0 ||
           line.rfind("ERROR: Text mismatch: ", 0) == 0;
}

std::string rebuild_hint(const std::string &target) {
    return "orvik-run: the module was built for another build of " + shown_path(target) +
           ": rebuild it with orvik-build\n";
}

std::string resolve_command(const std::string &prog) {
    auto real = [](const std::string &p) -> std::string {
        char buf[PATH_MAX];
        struct stat st;
        // stat follows links, so a link to a regular file passes and realpath then names its
        // target.
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !::realpath(p.c_str(), buf))
            return "";
        return buf;
    };
    if (prog.empty())
        return "";
    if (prog.find('/') != std::string::npos)
        return real(prog);
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound is <= so that an empty last entry is visited too: "/bin:" gives "/bin" and then
    // "", which stands for the current directory.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string p = (dir.empty() ? "." : dir) + "/" + prog;
        if (::access(p.c_str(), X_OK) == 0) {
            // A directory that may be searched passes the X_OK test; real turns it down and the
            // search goes on.
            std::string r = real(p);
            if (!r.empty())
                return r;
        }
        at = end + 1;
    }
    return "";
}

std::string no_probe_warning(const std::string &target, const std::string &who,
                             const std::string &ran) {
    const std::string head = "orvik-run: warning: no probe was placed: ";
    if (target.empty())
        return head + who + " never ran the program the module traces (see -m)\n";
    if (ran.empty())
        return head + who + " never ran " + shown_path(target) +
               ", the program the module traces (see -m)\n";
    if (ran == target)
        return head + who + " ran " + shown_path(target) +
               ", which the module traces, but no process was seen running it\n";
    // Two different paths can be one file, through a link for example. Device and inode settle it;
    // if either stat fails, the remark is left out.
    struct stat a, b;
    bool same = ::stat(target.c_str(), &a) == 0 && ::stat(ran.c_str(), &b) == 0 &&
                a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return head + "the module traces " + shown_path(target) + ", but " + who + " ran " +
           shown_path(ran) + (same ? ", the same file under another name" : "") +
           " (a module traces the program at the path it was built for: build one for " +
           shown_path(ran) + " with orvik-build, or see -m)\n";
}

std::string no_library_warning(const std::string &target,
                               const std::vector<std::string> &functions) {
    std::vector<std::string> libs;
    for (const std::string &f : functions) {
        size_t at = f.rfind('@');
        if (at == std::string::npos)
            return "";
        std::string lib = f.substr(at + 1);
        if (std::find(libs.begin(), libs.end(), lib) == libs.end())
            libs.push_back(lib);
    }
    if (libs.empty())
        return "";
    std::string list;
    // Three names become "a, b or c", two become "a or b".
    for (size_t i = 0; i < libs.size(); ++i)
        list += (i == 0 ? "" : i + 1 == libs.size() ? " or " : ", ") + libs[i];
    return "orvik-run: warning: no probe was placed: no process of " + shown_path(target) +
           " loaded " + list + " (its functions are traced where the program loads it)\n";
}

} // namespace orvik::ctl
