// The manual pages (docs/man/*.1) and the shell completion
// (tools/completion/orvik.bash) against --help: every option that --help
// shows has its entry under the page's OPTIONS and its word in the
// completion, and neither has an option that --help does not show. So
// none of them can drift from what the command takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "options.h"

namespace {

using Names = std::set<std::string>;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An option word's name: "--summary[=FILE]" and "--probes=inline|trap"
// are --summary and --probes.
std::string name_of(const std::string &word) {
    return word.substr(0, word.find_first_of("[={ "));
}

// The options of a help text: the first words of its option lines (two
// blanks, then a dash), each alias of "-p PID, -x PID" counted.
Names help_options(const std::string &help) {
    Names names;
    std::istringstream in(help);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("  -", 0) != 0)
            continue;
        std::string head = l.substr(2, l.find("  ", 2) - 2);
        std::istringstream parts(head);
        for (std::string alias; std::getline(parts, alias, ',');) {
            alias.erase(0, alias.find_first_not_of(' '));
            names.insert(name_of(alias));
        }
    }
    return names;
}

// The options a manual page has entries for: the words with a dash on
// the tag line of each .TP under .SH OPTIONS, without the roff.
Names manual_options(const std::string &page) {
    Names names;
    std::istringstream in(page);
    std::string l;
    bool options = false, tag = false;
    while (std::getline(in, l)) {
        if (l.rfind(".SH", 0) == 0) {
            options = l == ".SH OPTIONS";
            continue;
        }
        if (!options)
            continue;
        if (l == ".TP") {
            tag = true;
            continue;
        }
        if (!tag)
            continue;
        tag = false;
        std::string plain;
        for (size_t i = l.find(' ') == std::string::npos ? l.size() : l.find(' '); i < l.size();
             ++i) {
            if (l.compare(i, 2, "\\-") == 0) {
                plain += '-';
                ++i;
            } else if (l.compare(i, 2, "\\f") == 0) {
                i += 2; // a font change: \fB, \fI, \fR
            } else if (l[i] != '"') {
                plain += l[i];
            }
        }
        std::istringstream words(plain);
        for (std::string w; words >> w;)
            if (w.size() > 1 && w[0] == '-')
                names.insert(name_of(w.substr(0, w.find(','))));
    }
    return names;
}

// The option words of the completion's list `var` ('...' after var=).
Names completion_options(const std::string &script, const std::string &var) {
    Names names;
    size_t at = script.find(var + "='");
    if (at == std::string::npos)
        return names;
    at += var.size() + 2;
    std::istringstream words(script.substr(at, script.find('\'', at) - at));
    for (std::string w; words >> w;)
        names.insert(name_of(w));
    return names;
}

std::string shown(const Names &names) {
    std::string s;
    for (const auto &n : names)
        s += n + " ";
    return s;
}

// The names in `a` that `b` lacks.
Names missing(const Names &a, const Names &b) {
    Names out;
    for (const auto &n : a)
        if (!b.count(n))
            out.insert(n);
    return out;
}

std::string help_of_script(const std::string &script) {
    std::string out;
    if (FILE *p = ::popen(("'" + script + "' --help").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(Manual, TheHelpsOptionsAreTheManualPagesAndTheCompletions) {
    const std::string tree = ORVIK_SOURCE_TREE;
    const std::string completion = read_file(tree + "/tools/completion/orvik.bash");
    struct Case {
        const char *command;
        std::string help;
        std::string page;
        const char *completion_var;
    } cases[] = {
        {"orvik-run", orvik::run::HELP, tree + "/docs/man/orvik-run.1", "_orvik_run_options"},
#ifdef ORVIK_BUILD_SCRIPT
        {"orvik-build", help_of_script(ORVIK_BUILD_SCRIPT), tree + "/docs/man/orvik-build.1",
         "_orvik_build_options"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Names help = help_options(c.help);
        // The parse found the options at all (a change of the help's layout
        // must not make the comparisons vacuous).
        ASSERT_TRUE(help.count("--help")) << shown(help);
        ASSERT_GE(help.size(), 3u) << shown(help);
        Names page = manual_options(read_file(c.page));
        EXPECT_EQ(shown(missing(help, page)), "")
            << "options of --help without an entry in " << c.page;
        EXPECT_EQ(shown(missing(page, help)), "")
            << "entries of " << c.page << " that --help lacks";
        Names words = completion_options(completion, c.completion_var);
        EXPECT_EQ(shown(missing(help, words)), "") << "options of --help the completion lacks";
        EXPECT_EQ(shown(missing(words, help)), "") << "words of the completion that --help lacks";
    }
}

// The library form of -f (NAME@LIB) is in each: --help and the manual
// page spell it, the completion completes it.
TEST(Manual, TheLibraryFormOfFIsInEach) {
    const std::string tree = ORVIK_SOURCE_TREE;
    const std::string help = orvik::run::HELP;
    EXPECT_NE(help.find("NAME@LIB"), std::string::npos) << help;
    for (const char *page : {"/docs/man/orvik-run.1", "/docs/man/orvik-build.1"}) {
        SCOPED_TRACE(page);
        EXPECT_NE(read_file(tree + page).find(".IB NAME @ LIB"), std::string::npos);
    }
#ifdef ORVIK_BUILD_SCRIPT
    EXPECT_NE(help_of_script(ORVIK_BUILD_SCRIPT).find("NAME@LIB"), std::string::npos);
#endif
    EXPECT_NE(read_file(tree + "/tools/completion/orvik.bash").find("_orvik_libraries"),
              std::string::npos);
}

// The comparisons' own parsing, on small texts: what each would miss
// would let a page drift unseen.
TEST(Manual, ReadsOptionsAsTheTextsWriteThem) {
    EXPECT_EQ(shown(help_options("usage: x [-q]\n"
                                 "  -t PROG       the program\n"
                                 "                -z in a description is none\n"
                                 "  -p PID, -x PID\n"
                                 "  --summary[=FILE]\n"
                                 "  --probes=inline|trap\n"
                                 "  -h, --help    this text\n")),
              "--help --probes --summary -h -p -t -x ");
    EXPECT_EQ(shown(manual_options(".SH SYNOPSIS\n.TP\n.B \\-q\n"
                                   ".SH OPTIONS\n"
                                   ".TP\n.BI \\-t \" PROG\"\nThe program, not \\-z.\n"
                                   ".TP\n.BR \\-p \" \\fIPID\\fR, \" \\-x \" \\fIPID\\fR\"\n"
                                   ".TP\n.BR \\-\\-summary [ =\\fIFILE\\fR ]\n"
                                   ".TP\n.BR \\-\\-probes= { inline | trap }\n"
                                   ".TP\n.BR \\-h \", \" \\-\\-help\n"
                                   ".SH ENVIRONMENT\n.TP\n.B \\-w\n")),
              "--help --probes --summary -h -p -t -x ");
    EXPECT_EQ(
        shown(completion_options("a='-q'\nopts='-t --summary --summary= --probes= -h'\n", "opts")),
        "--probes --summary -h -t ");
}

} // namespace
