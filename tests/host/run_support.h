// What the orvik-run tests share: the module for an example and the
// parsing of trace lines. Included by tests that get the build's paths
// (ORVIK_HOST_HELLO_MODULE, ORVIK_HOST_BUILD, ORVIK_HOST_MODULE_DIR).
#pragma once

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host_support.h"

// Without the build's paths (no orvik-run or examples) the tests skip;
// these only keep them compiling.
#ifndef ORVIK_HOST_HELLO_MODULE
#define ORVIK_HOST_HELLO_MODULE ""
#endif
#ifndef ORVIK_HOST_BUILD
#define ORVIK_HOST_BUILD ""
#endif
#ifndef ORVIK_HOST_MODULE_DIR
#define ORVIK_HOST_MODULE_DIR ""
#endif

namespace host_test {

// The module `out` that traces main of the program at `path`, built by
// orvik-build ("" when that failed). Kept while newer than the tree's own
// module (built from the same objects, so it changes whenever they do)
// and than the program.
inline std::string module_for_program(const std::string &path, const std::string &out) {
    struct stat mine, tree, prog;
    if (::stat(out.c_str(), &mine) == 0 && ::stat(ORVIK_HOST_HELLO_MODULE, &tree) == 0 &&
        ::stat(path.c_str(), &prog) == 0 && mine.st_mtim.tv_sec > tree.st_mtim.tv_sec &&
        mine.st_mtim.tv_sec > prog.st_mtim.tv_sec)
        return out;
    std::string tmp = out + "." + std::to_string(::getpid());
    std::string cmd =
        std::string(ORVIK_HOST_BUILD) + " " + path + " -o " + tmp + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || ::rename(tmp.c_str(), out.c_str()) != 0)
        return "";
    return out;
}

// The module that traces main of an example: built by orvik-build once
// into the tests' module directory (hello's is the one the tree builds).
inline std::string module_for(const char *name) {
    if (std::string(name) == "hello")
        return ORVIK_HOST_HELLO_MODULE;
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    return module_for_program(example(name),
                              std::string(ORVIK_HOST_MODULE_DIR) + "/orvik_" + name + ".so");
}

// One trace line: "USER, T comm(tid): <indent>rest" (entry) or
// "USER T comm(tid): <indent>rest" (return); the time T is not kept.
struct Line {
    bool entry = false;
    std::string comm;
    pid_t tid = 0;
    size_t indent = 0;
    std::string rest;
};

inline std::vector<Line> trace_lines(const std::string &out, std::vector<std::string> *others) {
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        Line x;
        size_t at = 0;
        if (l.rfind("USER, ", 0) == 0)
            x.entry = true, at = 6;
        else if (l.rfind("USER ", 0) == 0)
            at = 5;
        size_t open = at ? l.find('(', at) : std::string::npos;
        size_t close = open == std::string::npos ? open : l.find("): ", open);
        size_t time = at ? l.find_first_not_of(' ', at) : std::string::npos;
        size_t comm = time == std::string::npos ? time : l.find(' ', time);
        if (close == std::string::npos || comm == std::string::npos || comm > open ||
            l.find_first_not_of("0123456789", time) != comm) {
            others->push_back(l);
            continue;
        }
        x.comm = l.substr(comm + 1, open - comm - 1);
        x.tid = pid_t(std::stol(l.substr(open + 1, close - open - 1)));
        size_t text = l.find_first_not_of(' ', close + 3);
        x.indent = (text == std::string::npos ? l.size() : text) - (close + 3);
        x.rest = text == std::string::npos ? "" : l.substr(text);
        lines.push_back(x);
    }
    return lines;
}

} // namespace host_test
