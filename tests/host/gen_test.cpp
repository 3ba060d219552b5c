// orvik-gen and orvik-build on real executables: the description of the
// example hello against the executable itself, the executables refused, the
// functions names and patterns pick (and the labels they do not), names
// written out so that they cannot forge trace lines, the limits a module
// is built with, the form of the description (the reference target,
// rewritten), and modules built from a description holding the target and
// loading.
#include <gtest/gtest.h>

#ifndef ORVIK_GEN_PATH

TEST(OrvikGen, NotBuilt) {
    GTEST_SKIP() << "orvik-gen or the 32-bit examples were not built (libelf, libdw, -m32)";
}

#else

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <gelf.h>
#include <libelf.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "describe.h"
#include "generated/context.h"
#include "generated/limits.h"
#include "generated/target.h"
#include "generated/uprobes.h"
#include "runtime/map.h"
#include "harness.h"
#include "run_support.h"

namespace fs = std::filesystem;

namespace {

using namespace host_test;

// These paths are as the build wrote them. orvik-gen puts resolved paths into a description but
// repeats its argument unchanged in its messages, so the tests compare descriptions with
// canonical() of a path and messages with the path itself.
const std::string kExamples = ORVIK_EXAMPLES_DIR;
const std::string kCases = ORVIK_GEN_CASES_DIR;
const std::string kHello = kExamples + "/hello";

// fs::canonical resolves symbolic links and throws when the path does not exist, so the file or
// directory must be made before this is called. canonical(dir / ".") gives a temporary directory's
// real name, without the dot.
std::string canonical(const std::string &p) {
    return fs::canonical(p).string();
}

// What the test reads from an ELF file itself, with libelf.
struct ElfFile {
    std::map<std::string, GElf_Sym> symtab; // first of each name
    std::vector<std::string> dynsym;
    std::map<std::string, GElf_Shdr> sections;
    std::map<std::string, std::string> section_bytes; // of allocated PROGBITS and NOTE; .comment
};

ElfFile read_elf(const std::string &path) {
    ElfFile e;
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    Elf *elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    size_t shstrndx = 0;
    if (!elf || elf_getshdrstrndx(elf, &shstrndx) != 0) {
        ADD_FAILURE() << "cannot read " << path;
    } else {
        for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            gelf_getshdr(scn, &sh);
            std::string name = elf_strptr(elf, shstrndx, sh.sh_name);
            e.sections[name] = sh;
            Elf_Data *d = elf_getdata(scn, nullptr);
            if (d && d->d_buf && ((sh.sh_flags & SHF_ALLOC) || name == ".comment") &&
                (sh.sh_type == SHT_PROGBITS || sh.sh_type == SHT_NOTE))
                e.section_bytes[name].assign(static_cast<char *>(d->d_buf), d->d_size);
            if (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM)
                continue;
            for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; i++) {
                GElf_Sym sym;
                gelf_getsym(d, static_cast<int>(i), &sym);
                std::string n = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (sh.sh_type == SHT_DYNSYM)
                    e.dynsym.push_back(n);
                else
                    e.symtab.emplace(n, sym);
            }
        }
    }
    if (elf)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    return e;
}

// The bytes of a defined data symbol of `e`, from its section's contents.
std::string symbol_bytes(const ElfFile &e, const std::string &name) {
    // Without the symbol or its bytes the answer is a text in parentheses, not a failure here: the
    // caller's comparison fails on it and prints the reason.
    auto s = e.symtab.find(name);
    if (s == e.symtab.end())
        return "(no symbol " + name + ")";
    // A symbol's value is an address, so the section that spans it gives the offset: a symbol at
    // 0x4010 in a section at 0x4000 starts at byte 16. Asking for section_bytes too passes over
    // sections that are not loaded, such as debug information: they have address 0 and can seem to
    // span a small address of a shared object.
    for (const auto &[sec, sh] : e.sections) {
        if (sh.sh_addr <= s->second.st_value && s->second.st_value < sh.sh_addr + sh.sh_size &&
            e.section_bytes.count(sec))
            return e.section_bytes.at(sec).substr(s->second.st_value - sh.sh_addr,
                                                  s->second.st_size);
    }
    return "(no contents for " + name + ")";
}

template <class T> T symbol_value(const ElfFile &e, const std::string &name) {
    std::string b = symbol_bytes(e, name);
    T v{};
    EXPECT_EQ(b.size(), sizeof v) << name;
    memcpy(&v, b.data(), std::min(b.size(), sizeof v));
    return v;
}

// The line and address of each record of vnt_target_functions in a
// module (its name and source are pointers, relocated at load).
struct FunctionRecord {
    int line = 0;
    unsigned long addr = 0;
};
// Reads the array out of the module's file without loading it, by its mangled name in .symtab; a
// stripped module would have no such symbol. Offsets and step come from the vnt_function this test
// is compiled with, so the module must be built with the same definition for the same machine.
std::vector<FunctionRecord> function_records(const ElfFile &so) {
    std::string b = symbol_bytes(so, "_ZN5orvik20vnt_target_functionsE");
    std::vector<FunctionRecord> out;
    for (size_t at = 0; at + sizeof(orvik::vnt_function) <= b.size();
         at += sizeof(orvik::vnt_function)) {
        FunctionRecord r;
        // memcpy, since the bytes of a string need not be aligned for an int or a long.
        memcpy(&r.line, b.data() + at + offsetof(orvik::vnt_function, line), sizeof r.line);
        memcpy(&r.addr, b.data() + at + offsetof(orvik::vnt_function, addr), sizeof r.addr);
        out.push_back(r);
    }
    // A remainder means that the symbol's size and this test's vnt_function disagree, or that
    // symbol_bytes answered with its text; b is printed to tell which.
    EXPECT_EQ(b.size() % sizeof(orvik::vnt_function), 0u) << b;
    return out;
}

// Base 0 takes both forms a description uses: "16" is 16 and "0x10" is 16 too, but a leading zero
// alone means octal, so "010" is 8. strtoul stops at once on an empty string with *end already
// '\0', hence the separate test for it. After a failure the value read so far is returned and
// parsing goes on.
uint32_t number(const std::string &s) {
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    EXPECT_TRUE(!s.empty() && *end == '\0') << "not a number: " << s;
    return static_cast<uint32_t>(v);
}

// The text after the first `open`, up to the last `close` on the same line.
std::string between(const std::string &text, const std::string &open, const std::string &close) {
    // Taking the last `close` keeps a closing mark inside the value from cutting it short: in
    // "a\"b" the escaped quote is passed over. The value is returned as written, escapes included.
    // A text in parentheses stands for what was not found, which number() then reports.
    size_t a = text.find(open);
    if (a == std::string::npos)
        return "(no " + open + ")";
    a += open.size();
    size_t b = text.rfind(close, text.find('\n', a));
    return b == std::string::npos || b < a ? "(no " + close + ")" : text.substr(a, b - a);
}

// The newlines are dropped. A last line without one still counts, and a newline at the very end
// adds no empty line.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A target description read back from its text: every fact it renders.
struct Parsed {
    // The generator's own type, so that a description read back can go straight to render_target
    // and be compared with the text it came from.
    orvik_gen::Target t;
    std::string module_name;
    std::string section_count; // as the section record states it
};

// "    {"main", "/src/hello.c", 3, 0x080483e4},": a function of the
// description (names and paths without escapes).
orvik_gen::Function parse_function(const std::string &l) {
    orvik_gen::Function f;
    // In the line shown above, a is 4 and b is 10, so the name is the 4 characters from 6; the
    // source starts at 14 and c is 26. What follows, "3, 0x080483e4},", is split at the comma and
    // cut at the brace. When b is not found c takes npos from it, so the one test below covers
    // both.
    size_t a = l.find("{\""), b = l.find("\", \"", a + 2);
    size_t c = b == std::string::npos ? b : l.find("\", ", b + 4);
    if (c == std::string::npos) {
        ADD_FAILURE() << "function record: " << l;
        return f;
    }
    f.name = l.substr(a + 2, b - a - 2);
    f.source = l.substr(b + 4, c - b - 4);
    std::istringstream in(l.substr(c + 3));
    std::string line, addr;
    std::getline(in, line, ',');
    in >> addr;
    f.line = static_cast<int>(number(line));
    f.addr = number(addr.substr(0, addr.find('}')));
    return f;
}

Parsed parse(const std::string &text) {
    Parsed p;
    orvik_gen::Target &t = p.t;
    t.path = between(text, "#define TARGET_PATH \"", "\"");
    t.section_size = number(between(text, "{\".absolute\", 0, ", ", _vnt_module_0_symbols_0"));
    p.section_count = between(text, "_vnt_module_0_symbols_0, ", ", nullptr, 0, 0}");

    // "extern const unsigned long vnt_target_link_base = 0x00000000;": a PIE's.
    t.pie = text.find("\nextern const bool vnt_target_pie = true;\n") != std::string::npos;
    if (t.pie)
        t.load_base = number(between(text, "vnt_target_link_base = ", ";"));
    const std::vector<std::string> ls = lines(text);
    bool in_id = false, in_functions = false, in_text = false;
    size_t text_entries = 0;
    for (size_t i = 0; i < ls.size(); i++) {
        const std::string &l = ls[i];
        if (l == "const vnt_function vnt_target_functions[] = {") {
            in_functions = true;
            continue;
        }
        if (l == "vnt_text_bytes vnt_target_text[] = {") {
            in_text = true;
            continue;
        }
        if (l == "};")
            in_functions = in_text = false;
        if (in_functions) {
            t.functions.push_back(parse_function(l));
            continue;
        }
        // "    {0x080483e4, 16, {0x55, 0x89, ...}},": a function's first bytes.
        if (in_text) {
            if (text_entries >= t.functions.size()) {
                ADD_FAILURE() << "more first bytes than functions: " << l;
                continue;
            }
            orvik_gen::Function &f = t.functions[text_entries++];
            std::string bytes = between(l, ", {", "}},");
            for (size_t at = bytes.find("0x"); at != std::string::npos;
                 at = bytes.find("0x", at + 2))
                f.text.push_back(static_cast<unsigned char>(number(bytes.substr(at, 4))));
            EXPECT_EQ(number(l.substr(5, 10)), f.addr) << l;
            EXPECT_EQ(l.find(", " + std::to_string(f.text.size()) + ", {"), 15u) << l;
            continue;
        }
        // "    {0x080482b8, "_init"},"
        if (l.rfind("    {0x", 0) == 0 && l.size() > 21 && l.compare(l.size() - 3, 3, "\"},") == 0)
            t.symbols.push_back({number(l.substr(5, 10)), 0, l.substr(18, l.size() - 21)});
        if (l.rfind("static unsigned char _vnt_module_0_build_id[", 0) == 0)
            in_id = true;
        else if (l == "};")
            in_id = false;
        else if (in_id)
            for (size_t at = l.find("0x"); at != std::string::npos; at = l.find("0x", at + 2))
                t.build_id.push_back(static_cast<unsigned char>(number(l.substr(at, 4))));
        // "    "hello", vnt_target_path, _vnt_module_0_sections, 1, ..."
        if (l.find("vnt_target_path, _vnt_module_0_sections, 1,") != std::string::npos &&
            i + 1 < ls.size()) {
            size_t q = l.find('"');
            p.module_name = l.substr(q + 1, l.find('"', q + 1) - q - 1);
            // "    EH_FRAME, 0, BITS, BUILD_ID_OFFSET, 0, BUILD_ID_LEN,"
            std::vector<std::string> f;
            std::istringstream in(ls[i + 1]);
            for (std::string tok; in >> tok;)
                f.push_back(tok.substr(0, tok.find(',')));
            if (f.size() != 6) {
                ADD_FAILURE() << "module record: " << ls[i + 1];
                continue;
            }
            t.eh_frame_addr = number(f[0]);
            t.build_id_offset = number(f[3]);
            EXPECT_EQ(f[2], t.build_id.empty() ? "nullptr" : "_vnt_module_0_build_id");
            EXPECT_EQ(number(f[5]), t.build_id.size());
        }
    }
    EXPECT_EQ(text_entries, t.functions.size());
    return p;
}

// The one function of a description made for main alone.
const orvik_gen::Function &main_of(const orvik_gen::Target &t) {
    // Static, so that the reference returned after a failure stays valid. The failure does not
    // stop the test: the checks that follow compare against an empty function.
    static const orvik_gen::Function none;
    if (t.functions.size() != 1 || t.functions[0].name != "main") {
        ADD_FAILURE() << t.functions.size() << " functions, not main alone";
        return none;
    }
    return t.functions[0];
}

bool has_symbol(const orvik_gen::Target &t, const std::string &name) {
    return std::any_of(t.symbols.begin(), t.symbols.end(),
                       [&](const orvik_gen::Symbol &s) { return s.name == name; });
}

// The module exports only its entry points and identity, and loads.
void expect_loadable_module(const std::string &so) {
    // The exports are read from .dynsym, what another object can link to; the vnt_ names stay in
    // .symtab, where symbol_bytes finds them.
    ElfFile e = read_elf(so);
    for (const char *sym : {"init_module", "cleanup_module", "__this_module", "__module_params"})
        EXPECT_NE(std::find(e.dynsym.begin(), e.dynsym.end(), sym), e.dynsym.end()) << sym;
    for (const std::string &sym : e.dynsym)
        EXPECT_EQ(sym.find("vnt_"), std::string::npos) << sym << " is exported";
    orvik_test::Harness h;
    // Fatal, because mod() is used next. It leaves only this helper: the calling test goes on.
    ASSERT_EQ(h.load("", so.c_str()), 0);
    EXPECT_STREQ(h.mod()->name, "orvik");
    EXPECT_EQ(h.unload(), 0);
}

// The description without its leading comment, whitespace runs as one space.
std::string shape(const std::string &text) {
    // Everything ahead of the first #include is dropped, so two descriptions may differ in their
    // opening comment. A text without an #include makes substr throw.
    std::string body = text.substr(text.find("#include"));
    std::string out;
    // A run of whitespace becomes one space but does not vanish: line breaks and indentation may
    // differ, while a space where the other text has none is still a difference.
    for (char c : body)
        if (!isspace(static_cast<unsigned char>(c)))
            out += c;
        else if (out.empty() || out.back() != ' ')
            out += ' ';
    return out;
}

// hello as linked at its fixed address, and built position-independent:
// every address is the file's own (a PIE's from 0, which each process
// moves by its image's bias), and only the PIE is marked as one.
TEST(OrvikGen, DescribesHello) {
    struct Case {
        std::string prog, module;
        bool pie;
        uint32_t base; // its lowest loaded address
    } cases[] = {
        {kHello, "hello", false, 0x08048000u},
        {kCases + "/hello-pie", "hello-pie", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog);
        TempDir dir;
        Result r = run({ORVIK_GEN_PATH, c.prog, "-o", dir / "hello.cpp"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string text = read_file(dir / "hello.cpp");
        Parsed p = parse(text);
        const orvik_gen::Target &t = p.t;
        ElfFile elf = read_elf(c.prog);
        EXPECT_EQ(t.pie, c.pie);
        EXPECT_EQ(t.load_base, c.pie ? c.base : 0u); // said only for a PIE
        EXPECT_EQ(shape(orvik_gen::render_target(t)), shape(text));

        EXPECT_EQ(t.path, canonical(c.prog));
        EXPECT_EQ(main_of(t).source, canonical(ORVIK_SOURCE_DIR "/examples/hello.c"));
        EXPECT_EQ(main_of(t).line, 3);
        EXPECT_EQ(main_of(t).addr, elf.symtab.at("main").st_value);
        EXPECT_EQ(p.module_name, c.module);

        // Sorted, every entry a symbol of the executable at its address, and
        // functions, objects and untyped symbols in; files and imports out.
        EXPECT_EQ(p.section_count, std::to_string(t.symbols.size()));
        EXPECT_TRUE(std::is_sorted(t.symbols.begin(), t.symbols.end(), [](auto &a, auto &b) {
            return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
        }));
        for (const orvik_gen::Symbol &s : t.symbols) {
            auto it = elf.symtab.find(s.name);
            ASSERT_NE(it, elf.symtab.end()) << s.name;
            EXPECT_EQ(s.addr, it->second.st_value) << s.name;
        }
        for (const char *name : {"main", "_start", "_edata", "_IO_stdin_used"})
            EXPECT_TRUE(has_symbol(t, name)) << name;
        for (const char *name : {"hello.c", "puts", "puts@GLIBC_2.0", "__gmon_start__", ""})
            EXPECT_FALSE(has_symbol(t, name)) << name;
        EXPECT_GT(c.base + t.section_size, t.symbols.back().addr);

        const GElf_Shdr &notes = elf.sections.at(".note.gnu.build-id");
        ASSERT_EQ(t.build_id.size(), 20u);
        EXPECT_EQ(std::string(t.build_id.begin(), t.build_id.end()),
                  elf.section_bytes.at(".note.gnu.build-id").substr(16));
        EXPECT_EQ(t.build_id_offset, notes.sh_addr + 16);
        EXPECT_EQ(t.eh_frame_addr, elf.sections.at(".eh_frame").sh_addr);
        // main's first bytes, as the file holds them.
        const GElf_Sym &main_sym = elf.symtab.at("main");
        ASSERT_EQ(main_of(t).text.size(), std::min<size_t>(16, main_sym.st_size));
        const GElf_Shdr &text_sh = elf.sections.at(".text");
        EXPECT_EQ(std::string(main_of(t).text.begin(), main_of(t).text.end()),
                  elf.section_bytes.at(".text").substr(main_sym.st_value - text_sh.sh_addr,
                                                       main_of(t).text.size()));
    }
}

// A description of a program at a fixed address is what it has always
// been, byte for byte: hello's, against the one kept beside this test (made
// by the compiler it names, so another one here skips), with the trees'
// paths and the build id (which hashes them) put back in.
TEST(OrvikGen, WritesHelloAsItAlwaysHas) {
    std::string golden = read_file(ORVIK_SOURCE_DIR "/tests/host/hello_target.golden");
    const std::string compiler = between(golden, "compiler: ", "\n");
    golden = golden.substr(golden.find('\n') + 1);
    ElfFile elf = read_elf(kHello);
    const std::string comment = elf.section_bytes.at(".comment").c_str();
    if (comment != compiler)
        GTEST_SKIP() << "hello is built by " << comment << ", the kept description by "
                     << compiler;
    TempDir dir;
    Result r = run({ORVIK_GEN_PATH, kHello, "-o", dir / "hello.cpp"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string want;
    for (const std::string &l : lines(golden))
        want += l == "    @BUILD_ID@" ? "" : l + "\n";
    auto put = [&](const std::string &mark, const std::string &what) {
        for (size_t at; (at = want.find(mark)) != std::string::npos;)
            want.replace(at, mark.size(), what);
    };
    put("@EXAMPLES@", canonical(kExamples));
    put("@SOURCE@", canonical(ORVIK_SOURCE_DIR));
    std::string got;
    bool in_id = false;
    for (const std::string &l : lines(read_file(dir / "hello.cpp"))) {
        if (in_id && l == "};")
            in_id = false;
        if (!in_id)
            got += l + "\n";
        in_id = in_id || l.rfind("static unsigned char _vnt_module_0_build_id[", 0) == 0;
    }
    EXPECT_EQ(got, want);
}

// The build id of `path` as hex, "" without one.
std::string build_id_hex(const std::string &path) {
    // The same 16 bytes of note header are skipped as in DescribesHello; a note with nothing after
    // them counts as no build id.
    ElfFile e = read_elf(path);
    auto it = e.section_bytes.find(".note.gnu.build-id");
    if (it == e.section_bytes.end() || it->second.size() <= 16)
        return "";
    std::string hex;
    char b[3];
    // unsigned char, because a negative char would be widened before printing: 0xe5 would become
    // ffffffe5, and the buffer has room for two digits and the NUL.
    for (unsigned char c : it->second.substr(16)) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

// The warning is compared whole, so it has to name each place in the order searched. The program
// appears as it was given, the directories searched for .debug files by their real path.
TEST(OrvikGen, WithoutDebugInfoSaysWhereItLooked) {
    TempDir dir;
    const std::string prog = kCases + "/hello-nodebug";
    Result r = run({ORVIK_GEN_PATH, prog, "-o", dir / "out.cpp"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string id = build_id_hex(prog);
    // 20 bytes make 40 digits: the first two name a directory under .build-id, the other 38 the
    // file in it. The substr calls below rely on this length.
    ASSERT_EQ(id.size(), 40u);
    const std::string cases = canonical(kCases);
    EXPECT_EQ(r.err, "orvik-gen: warning: no debug information for main in " + prog +
                         ": none in the executable, no /usr/lib/debug/.build-id/" +
                         id.substr(0, 2) + "/" + id.substr(2) + ".debug, no .gnu_debuglink, no " +
                         cases + "/hello-nodebug.debug, " + cases +
                         "/.debug/hello-nodebug.debug or /usr/lib/debug" + cases +
                         "/hello-nodebug.debug; its source is \"??\" and its line 0 (build it "
                         "with -g to name them)\n");
    std::string text = read_file(dir / "out.cpp");
    orvik_gen::Target t = parse(text).t;
    EXPECT_EQ(main_of(t).source, "??");
    EXPECT_EQ(main_of(t).line, 0);
    EXPECT_EQ(main_of(t).addr, read_elf(prog).symtab.at("main").st_value);
    EXPECT_NE(text.find("ORVIK_PP(TARGET_PATH, \"main\", \"??\", 0) \".call\""),
              std::string::npos);
}

// Where main is defined, over what real compilers and linkers write. Each
// case builds `prog` in a directory of its own from the sources below.
const std::map<std::string, std::string> kSources = {
    {"hello.c", "#include <stdio.h>\n"
                "\n"
                "int main(void) {\n"
                "    puts(\"Hello, world!\");\n"
                "    return 0;\n"
                "}\n"},
    // A member function named main, defined in a header, and called.
    {"runner.h", "// A runner whose entry point is called main.\n"
                 "#pragma once\n"
                 "struct Runner {\n"
                 "    int n = 0;\n"
                 "    int main() { return n + 1; }\n"
                 "};\n"},
    {"usesheader.cpp", "#include \"runner.h\"\n"
                       "\n"
                       "\n"
                       "int main() {\n"
                       "    Runner r;\n"
                       "    return r.main() - 1;\n"
                       "}\n"},
    // Another function named main, in a unit linked first.
    {"toolmain.cpp", "namespace tool {\n"
                     "int counter;\n"
                     "int main() { return ++counter; }\n"
                     "} // namespace tool\n"},
    // At -O2 g++ moves main's unlikely branch into main.cold: main's DIE
    // has ranges, no low pc.
    {"cold3.cpp", "#include <cstdio>\n"
                  "#include <cstdlib>\n"
                  "namespace tool { int main(); }\n"
                  "int main(int argc, char **argv) { if (__builtin_expect(argc > 5, 0)) {\n"
                  "        for (int i = 0; i < argc; i++)\n"
                  "            std::fprintf(stderr, \"too many: %s\\n\", argv[i]);\n"
                  "        std::abort();\n"
                  "    }\n"
                  "    return tool::main() - 1;\n"
                  "}\n"},
    // Hand-written: main is a label without .type.
    {"asmmain.s", "\t.text\n"
                  "\t.globl main\n"
                  "main:\n"
                  "\tmovl $7, %eax\n"
                  "\tret\n"
                  "\t.section .note.GNU-stack,\"\",@progbits\n"},
};

struct SourceCase {
    const char *name;
    const char *needs; // a command the case needs ("" none)
    std::string build; // shell commands run in the case's directory
    const char *file;  // main's source file in that directory; "" none
    int line;
    std::string warning; // what orvik-gen's warning holds; "" none
    std::string cleanup = "";
};

// Defined ahead of the table on purpose of order: globals of one file are initialized from top to
// bottom, and the rows below are joined from these strings when the program starts.
const std::string kGcc = "gcc -m32 -no-pie ";
const std::string kDebugPath = "/usr/lib/debug/.build-id";
// Moves prog's debug information to the build-id path under /usr/lib/debug.
const std::string kToBuildIdPath =
    " && objcopy --only-keep-debug prog prog.dbg && objcopy --strip-debug prog"
    " && id=$(readelf -n prog | sed -n 's/.*Build ID: //p')"
    " && mkdir -p " +
    kDebugPath +
    "/${id%${id#??}}"
    " && mv prog.dbg " +
    kDebugPath +
    "/${id%${id#??}}/${id#??}.debug"
    " && echo $id > id";

const SourceCase kSourceCases[] = {
    {"GccDwarf2", "", kGcc + "-gdwarf-2 hello.c -o prog", "hello.c", 3, ""},
    {"GccDwarf4", "", kGcc + "-gdwarf-4 hello.c -o prog", "hello.c", 3, ""},
    {"GccDwarf5", "", kGcc + "-gdwarf-5 hello.c -o prog", "hello.c", 3, ""},
    // DW_AT_decl_file 0: in DWARF 5 the unit's primary source file.
    {"ClangDwarf5", "clang", "clang -m32 -no-pie -g hello.c -o prog", "hello.c", 3, ""},
    // No function DIE: the line of main's first instruction.
    {"ClangLineTablesOnly", "clang", "clang -m32 -no-pie -gline-tables-only hello.c -o prog",
     "hello.c", 3, ""},
    {"AssemblyMainWithoutType", "", kGcc + "-g asmmain.s -o prog", "asmmain.s", 4, ""},
    {"GccSplitDwarf", "", kGcc + "-g -gsplit-dwarf hello.c -o prog", "hello.c", 3, ""},
    {"GccSplitDwarf4", "", kGcc + "-gdwarf-4 -gsplit-dwarf hello.c -o prog", "hello.c", 3, ""},
    {"GccSplitDwarfWithoutItsDwo", "",
     kGcc + "-g -gsplit-dwarf hello.c -o prog && rm prog-hello.dwo", "hello.c", 3,
     "prog-hello.dwo is missing, so the line is that of main's first instruction "
     "(keep the .dwo files where they were built, or build without -gsplit-dwarf)"},
    {"MemberMainInAHeaderClang", "clang++", "clang++ -m32 -no-pie -g usesheader.cpp -o prog",
     "usesheader.cpp", 4, ""},
    {"MemberMainInAHeaderGcc", "g++", "g++ -m32 -no-pie -g usesheader.cpp -o prog",
     "usesheader.cpp", 4, ""},
    {"HotAndColdMainAfterAnotherMain", "g++",
     "g++ -m32 -no-pie -g -O2 toolmain.cpp cold3.cpp -o prog", "cold3.cpp", 4, ""},
    {"Debuglink", "objcopy",
     kGcc + "-g hello.c -o prog && objcopy --only-keep-debug prog prog.dbg"
            " && objcopy --strip-debug --add-gnu-debuglink=prog.dbg prog",
     "hello.c", 3, ""},
    {"DebuglinkInDotDebug", "objcopy",
     kGcc + "-g hello.c -o prog && objcopy --only-keep-debug prog prog.dbg"
            " && objcopy --strip-debug --add-gnu-debuglink=prog.dbg prog"
            " && mkdir .debug && mv prog.dbg .debug/",
     "hello.c", 3, ""},
    {"BuildIdPath", "objcopy", kGcc + "-g hello.c -o prog" + kToBuildIdPath, "hello.c", 3, "",
     "id=$(cat id) && rm -f " + kDebugPath + "/${id%${id#??}}/${id#??}.debug" +
         " && rmdir --ignore-fail-on-non-empty " + kDebugPath + "/${id%${id#??}}"},
    {"ZlibCompressed", "", kGcc + "-g -gz hello.c -o prog", "hello.c", 3, ""},
    // Decided below by what this libelf can decompress.
    {"ZstdCompressed", "ld.gold",
     kGcc + "-g -fuse-ld=gold -Wl,--compress-debug-sections=zstd hello.c -o prog", "hello.c", 3,
     "zstd"},
    {"NoDebugInformation", "", kGcc + "hello.c -o prog", "", 0, ".debug, no .gnu_debuglink, no "},
    {"NoDebugInformationNorBuildId", "", kGcc + "-Wl,--build-id=none hello.c -o prog", "", 0,
     "none in the executable, no build id, no .gnu_debuglink, no "},
};

// The name goes into the shell command unquoted, so it must be a plain command name.
bool have_command(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Can this libelf decompress the zstd-compressed sections of `path`?
bool libelf_reads_zstd(const std::string &path) {
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    Elf *elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    // True for a file that has no compressed sections at all, false for one that cannot be opened.
    bool ok = elf != nullptr;
    for (Elf_Scn *scn = elf ? elf_nextscn(elf, nullptr) : nullptr; scn;
         scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        // Type 0 asks elf_compress to decompress the section, in memory only: the file is open for
        // reading and is never written back. A negative result means that this libelf cannot
        // handle the compression used.
        if (gelf_getshdr(scn, &sh) && (sh.sh_flags & SHF_COMPRESSED) && elf_compress(scn, 0, 0) < 0)
            ok = false;
    }
    if (elf)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    return ok;
}

// What gdb says of the line at `addr` ("FILE:LINE", the file's last
// component), "" when it cannot tell.
std::string gdb_line(const std::string &prog, uint32_t addr) {
    char at[32];
    // -nx below keeps a user's gdb settings from changing the answer.
    snprintf(at, sizeof at, "info line *0x%x", addr);
    Result r = run({"gdb", "-nx", "-batch", "-ex", at, prog});
    size_t l = r.out.find("Line "), q = r.out.find(" of \"");
    if (r.code != 0 || l != 0 || q == std::string::npos)
        return "";
    size_t end = r.out.find('"', q + 5);
    std::string file = r.out.substr(q + 5, end - q - 5);
    // When there is no slash, npos + 1 is 0 and the whole name is kept.
    return file.substr(file.rfind('/') + 1) + ":" + r.out.substr(5, q - 5);
}

// googletest finds this by the type of its argument and uses it to print a parameter; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const SourceCase &c, std::ostream *os) {
    *os << c.name;
}

class MainSource : public ::testing::TestWithParam<SourceCase> {};

// Builds one row of kSourceCases in an empty directory, runs orvik-gen on the result and compares
// source, line and warning. A tool that is not installed or a build that does not work skips the
// case, since compilers differ in the options they accept.
TEST_P(MainSource, IsWhereMainIsDefined) {
    const SourceCase &c = GetParam();
    if (c.needs[0] && !have_command(c.needs))
        GTEST_SKIP() << c.needs << " is not installed";
    // The case that installs into the system's debug directory is known by the path in its build
    // command. A directory that does not exist fails access() too, so the case is skipped there as
    // well.
    if (c.build.find(kDebugPath) != std::string::npos && access("/usr/lib/debug", W_OK) != 0)
        GTEST_SKIP() << "/usr/lib/debug is not writable here";
    TempDir dir;
    const std::string here = canonical(dir / ".");
    for (const auto &[name, text] : kSources)
        std::ofstream(dir / name) << text;
    // What a case put outside its directory goes when it ends.
    struct Cleanup {
        std::string cmd;
        // Runs on every way out of the test from here on, including a failed build or a fatal
        // check. The object is declared after dir and so destroyed before it: the case's
        // directory, and the id file in it, are still there when the command runs.
        ~Cleanup() {
            if (!cmd.empty())
                (void)std::system(cmd.c_str());
        }
    } cleanup{c.cleanup.empty() ? "" : "cd " + shell_quote(here) + " && " + c.cleanup};
    Result built = run({"sh", "-c", "cd " + shell_quote(here) + " && " + c.build});
    if (built.code != 0)
        GTEST_SKIP() << "cannot build the case here: " << built.err;
    const std::string prog = dir / "prog";
    if (std::string(c.name) == "HotAndColdMainAfterAnotherMain") {
        // If the compiler left main in one piece, the case would pass without having tried a main
        // described by ranges.
        ASSERT_TRUE(read_elf(prog).symtab.count("main.cold")) << "main was not split";
    }

    std::string file = c.file, warning = c.warning;
    // "zstd" in the table is a mark, not a text to look for. When libelf can decompress the file,
    // the case expects the source and no warning; when it cannot, it expects this warning and no
    // source.
    if (warning == "zstd") {
        warning =
            libelf_reads_zstd(prog) ? "" : "is compressed with zstd, which this libdw (elfutils ";
        if (!warning.empty())
            file = "";
    }
    Result r = run({ORVIK_GEN_PATH, prog, "-o", dir / "out.cpp"});
    ASSERT_EQ(r.code, 0) << r.err;
    orvik_gen::Target t = parse(read_file(dir / "out.cpp")).t;
    if (c.build.find("--build-id=none") != std::string::npos) {
        // rfind from position 0 asks whether the output starts with this text: the warning about
        // the build id comes first, and the one about debug information, checked below, after it.
        EXPECT_EQ(
            r.err.rfind("orvik-gen: warning: " + prog +
                            " has no build id: a module built "
                            "for it tells another build of it only by the bytes of main (link "
                            "it with -Wl,--build-id)\n",
                        0),
            0u)
            << r.err;
    }
    // A case without an expected warning must print nothing at all, so a new warning shows up in
    // every one of them.
    if (warning.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    }
    if (file.empty()) {
        EXPECT_EQ(main_of(t).source, "??");
        EXPECT_EQ(main_of(t).line, 0);
        return;
    }
    EXPECT_EQ(main_of(t).source, here + "/" + file);
    EXPECT_EQ(main_of(t).line, c.line);
    // The line gdb gives for main's address, where it can tell.
    if (have_command("gdb")) {
        std::string g = gdb_line(prog, main_of(t).addr);
        if (!g.empty()) {
            EXPECT_EQ(g, std::string(c.file) + ":" + std::to_string(c.line));
        }
    }
}

// The names become part of the tests' names, so they must be unique and have only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Compilers, MainSource, ::testing::ValuesIn(kSourceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OrvikGen, RefusesWhatItCannotDescribe) {
    const std::string hint = ": build it with -m32";
    struct Case {
        std::string input, message;
    } cases[] = {
        {kCases + "/hello-64", " is not a 32-bit x86 executable" + hint},
        {kCases + "/hello.o", " is not an executable: link it with -m32"},
        {kCases + "/nomain",
         " has no function main: orvik traces main, so the program must define it"},
        {ORVIK_SOURCE_DIR "/examples/hello.c", " is not an ELF file"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Result r = run({ORVIK_GEN_PATH, c.input, "-o", dir / "out.cpp"});
        EXPECT_EQ(r.code, 2) << c.input;
        EXPECT_EQ(r.err, "orvik-gen: " + c.input + c.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out.cpp")) << c.input;
    }
    for (const auto &[input, why] : {std::pair{kCases + "/missing", "No such file or directory"},
                                     std::pair{kCases, "Is a directory"}}) {
        Result r = run({ORVIK_GEN_PATH, input, "-o", dir / "out.cpp"});
        EXPECT_EQ(r.code, 2) << input;
        EXPECT_EQ(r.err, "orvik-gen: cannot read " + input + ": " + why + "\n");
    }
}

// Files that are not a program orvik can trace, each refused with its own
// reason and fix; made here from hello.
TEST(OrvikGen, RefusesEachWithItsOwnReason) {
    TempDir dir;
    const std::string here = canonical(dir / ".");
    std::ofstream(dir / "hello.c") << kSources.at("hello.c");
    // A core file's header: 32-bit x86, ET_CORE.
    std::string core = std::string("\177ELF\1\1\1", 7) + std::string(9, '\0');
    const uint16_t half[] = {ET_CORE, EM_386};
    core.append(reinterpret_cast<const char *>(half), sizeof half);
    const uint32_t version = EV_CURRENT, zero[3] = {};
    core.append(reinterpret_cast<const char *>(&version), 4);
    core.append(reinterpret_cast<const char *>(zero), sizeof zero);
    const uint32_t flags = 0;
    core.append(reinterpret_cast<const char *>(&flags), 4);
    const uint16_t sizes[] = {52, 32, 0, 40, 0, 0};
    core.append(reinterpret_cast<const char *>(sizes), sizeof sizes);
    ASSERT_EQ(core.size(), 52u);
    std::ofstream(dir / "core", std::ios::binary) << core;
    const std::string hello_size = std::to_string(fs::file_size(kHello));
    struct Case {
        const char *file;
        std::string build; // "" when made above
        std::string message;
    } cases[] = {
        {"libhello.so", kGcc + "-shared -fPIC hello.c -o libhello.so",
         " is a shared library, not a program: orvik traces main of an executable (build it with "
         "-m32)"},
        {"hello-static-pie", "gcc -m32 -static-pie hello.c -o hello-static-pie",
         " is position-independent (-static-pie): build it with -m32 -static"},
        {"core", "", " is a core file, not a program: give the executable that dumped it"},
        {"hello-cut", "head -c 3000 " + shell_quote(kHello) + " > hello-cut",
         " is truncated: its headers describe " + hello_size +
             " bytes, the file has 3000 (build or copy it again)"},
        {"hello-cut-short", "head -c 20 " + shell_quote(kHello) + " > hello-cut-short",
         " is truncated: its headers describe 52 bytes, the file has 20 (build or copy it "
         "again)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.build.empty()) {
            Result built = run({"sh", "-c", "cd " + shell_quote(here) + " && " + c.build});
            if (built.code != 0) {
                ADD_FAILURE() << "cannot build " << c.file << ": " << built.err;
                continue;
            }
        }
        const std::string input = dir / c.file;
        Result r = run({ORVIK_GEN_PATH, input, "-o", dir / "out.cpp"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "orvik-gen: " + input + c.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    }
}

// The functions of an executable as nm shows them: its text symbols (T,
// t), by address.
std::vector<std::pair<uint32_t, std::string>> nm_functions(const std::string &prog) {
    // Undefined symbols have no address column, so a line for one would put the reading by three
    // words below out of step.
    Result r = run({"nm", "--defined-only", prog});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::pair<uint32_t, std::string>> out;
    std::istringstream in(r.out);
    // nm prints bare hex, as in "080483e4 T main". The prefix is added because number() would take
    // the leading zero for octal.
    for (std::string addr, type, name; in >> addr >> type >> name;)
        if (type == "T" || type == "t")
            out.push_back({number("0x" + addr), name});
    // Pairs sort by address and then by name, the order in which a pattern's functions are
    // expected.
    std::sort(out.begin(), out.end());
    return out;
}

// Whether a pattern may pick the symbol `name` of calls, where every
// function of the program's own has a size: a function symbol with one,
// but for the compilers' pc thunks (the C library's start files leave
// functions without a size, and without debug information).
bool pattern_may_pick(const ElfFile &elf, const std::string &name) {
    const GElf_Sym &s = elf.symtab.at(name);
    return GELF_ST_TYPE(s.st_info) == STT_FUNC && s.st_size > 0 &&
           name.rfind("__x86.get_pc_thunk.", 0) != 0;
}

// -f NAME and -f PATTERN on examples/calls: each pattern picks the
// functions nm shows that it matches (fnmatch) and that have code of their
// own, each name its function; a function that two of them pick is probed
// once, where it came first; each with its own source line and first
// bytes.
TEST(OrvikGen, FunctionsByNameAndPattern) {
    if (!have_command("nm"))
        GTEST_SKIP() << "nm is not installed";
    TempDir dir;
    const std::string calls = kExamples + "/calls";
    const auto nm = nm_functions(calls);
    const ElfFile elf = read_elf(calls);
    std::vector<std::string> everything;
    for (const auto &[addr, name] : nm)
        if (pattern_may_pick(elf, name))
            everything.push_back(name);
    for (const char *own : {"main", "helper", "leaf", "countdown", "tailcall", "parse_local"})
        EXPECT_NE(std::find(everything.begin(), everything.end(), own), everything.end()) << own;
    struct Case {
        std::vector<std::string> specs;
        std::vector<std::string> want; // in the description's order
    } cases[] = {
        {{"helper"}, {"helper"}},
        {{"parse_*"}, {"parse_args", "parse_file", "parse_x", "parse_local"}},
        {{"parse_?"}, {"parse_x"}},
        {{"parse_[af]*"}, {"parse_args", "parse_file"}},
        // Brackets alone make a pattern too.
        {{"parse_[x]"}, {"parse_x"}},
        {{"[hl]e[la][fp]"}, {"leaf"}},
        {{"parse_[!ax]???"}, {"parse_file"}},
        {{"*parse*"}, {"parse_args", "parse_file", "parse_x", "parse_local", "unparse"}},
        {{"[hl]e*"}, {"leaf", "helper"}},
        {{"c*"}, {"countdown"}}, // counter is data
        {{"main", "h*", "helper", "*elper", "leaf"}, {"main", "helper", "leaf"}},
        {{"tailcall", "leaf", "main"}, {"tailcall", "leaf", "main"}},
        {{"*"}, everything},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.specs));
        std::vector<std::string> args = {ORVIK_GEN_PATH, calls, "-o", dir / "out.cpp"};
        for (const std::string &f : c.specs) {
            args.push_back("-f");
            args.push_back(f);
        }
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        orvik_gen::Target t = parse(read_file(dir / "out.cpp")).t;
        std::vector<std::string> got;
        for (const orvik_gen::Function &f : t.functions)
            got.push_back(f.name);
        EXPECT_EQ(got, c.want);
        // A single pattern: what nm shows, by address.
        if (c.specs.size() == 1 && orvik_gen::is_pattern(c.specs[0])) {
            std::vector<std::string> shown;
            for (const auto &[addr, name] : nm)
                if (fnmatch(c.specs[0].c_str(), name.c_str(), 0) == 0 &&
                    pattern_may_pick(elf, name))
                    shown.push_back(name);
            EXPECT_EQ(got, shown);
        }
        for (const orvik_gen::Function &f : t.functions) {
            auto it = std::find_if(nm.begin(), nm.end(), [&](auto &e) { return e.second == f.name; });
            ASSERT_NE(it, nm.end()) << f.name;
            EXPECT_EQ(f.addr, it->first) << f.name;
            // Its first bytes (up to 16, not past its end), as the file holds them.
            EXPECT_TRUE(!f.text.empty() && f.text.size() <= 16) << f.name;
            for (const auto &[sec, sh] : elf.sections)
                if (sh.sh_addr <= f.addr && f.addr < sh.sh_addr + sh.sh_size &&
                    elf.section_bytes.count(sec)) {
                    EXPECT_EQ(std::string(f.text.begin(), f.text.end()),
                              elf.section_bytes.at(sec).substr(f.addr - sh.sh_addr, f.text.size()))
                        << f.name;
                }
            if (f.source == "??")
                continue; // the C library's start files
            EXPECT_EQ(f.source, canonical(ORVIK_SOURCE_DIR "/examples/calls.c")) << f.name;
            std::istringstream src(read_file(ORVIK_SOURCE_DIR "/examples/calls.c"));
            int n = 0, line = 0;
            for (std::string l; std::getline(src, l) && !line;) {
                ++n;
                if (l.rfind("int " + f.name + "(", 0) == 0 ||
                    l.rfind("static int " + f.name + "(", 0) == 0)
                    line = n;
            }
            EXPECT_EQ(f.line, line) << f.name;
        }
    }
}

// A C++ function is picked by its qualified name as well as by its
// symbol, and named in the description as its debug information names it:
// a name picks every overload, a pattern matches the qualified names.
TEST(OrvikGen, CxxFunctionsByQualifiedName) {
    const std::string prog = kExamples + "/cxxnames";
    if (!fs::exists(prog))
        GTEST_SKIP() << "the C++ examples were not built (g++-multilib)";
    TempDir dir;
    using V = std::vector<std::string>;
    struct Case {
        V specs;
        V want; // sorted
    } cases[] = {
        {{"shop::Till::add"}, {"shop::Till::add", "shop::Till::add"}},
        {{"_ZN4shop4Till3addEi"}, {"shop::Till::add"}},
        {{"_ZN4shop4Till3addEii", "shop::Till::add"}, {"shop::Till::add", "shop::Till::add"}},
        {{"shop::Till::total"}, {"shop::Till::total"}},
        {{"shop::twice<unsigned long>"}, {"shop::twice<unsigned long>"}},
        {{"shop::twice*"}, {"shop::twice<int>", "shop::twice<unsigned long>"}},
        {{"shop::*"},
         {"shop::Till::add", "shop::Till::add", "shop::Till::total", "shop::twice<int>",
          "shop::twice<unsigned long>"}},
        {{"*::add"}, {"shop::Till::add", "shop::Till::add"}},
        {{"_ZN4shop5twice*"}, {"shop::twice<int>", "shop::twice<unsigned long>"}},
        {{"plain", "main"}, {"main", "plain"}},
        {{"(anonymous namespace)::hidden"}, {"(anonymous namespace)::hidden"}},
        {{"(anon*)::*"}, {"(anonymous namespace)::hidden"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.specs));
        std::vector<std::string> args = {ORVIK_GEN_PATH, prog, "-o", dir / "out.cpp"};
        for (const std::string &f : c.specs) {
            args.push_back("-f");
            args.push_back(f);
        }
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string out = read_file(dir / "out.cpp");
        orvik_gen::Target t = parse(out).t;
        V got;
        std::set<uint32_t> addrs;
        for (const orvik_gen::Function &f : t.functions) {
            got.push_back(f.name);
            addrs.insert(f.addr);
            // The probe point carries the name as it is: nothing in a
            // qualified name needs writing out.
            EXPECT_NE(out.find("\"" + f.name + "\", "), std::string::npos) << f.name;
            EXPECT_EQ(f.source, canonical(ORVIK_SOURCE_DIR "/examples/cxxnames.cpp")) << f.name;
            EXPECT_GT(f.line, 0) << f.name;
        }
        EXPECT_EQ(addrs.size(), got.size());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
    }
    // The module's symbol table names addresses the same way.
    orvik_gen::Target t;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_EQ(orvik_gen::read_target(prog, {}, &t, &error, &warnings), orvik_gen::ReadStatus::Ok)
        << error;
    std::set<std::string> names;
    for (const orvik_gen::Symbol &s : t.symbols) {
        EXPECT_NE(s.name.rfind("_Z", 0), 0u) << s.name;
        names.insert(s.name);
    }
    for (const char *name : {"shop::Till::add", "shop::twice<unsigned long>", "plain", "main"})
        EXPECT_TRUE(names.count(name)) << name;
    Result r = run({ORVIK_GEN_PATH, prog, "-o", dir / "none.cpp", "-f", "shop::Till::remove"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("has no function shop::Till::remove"), std::string::npos) << r.err;
}

// What a C++ symbol's qualified name is: parameters, qualifiers and a
// template's return type go, brackets and operators' names stay whole.
TEST(OrvikGen, QualifiedNames) {
    const struct {
        const char *symbol, *want;
    } cases[] = {
        {"main", "main"},
        {"_Zfoo", "_Zfoo"}, // not a mangled name after all
        {"_Z5plaini", "plain"},
        {"_ZN4shop4Till3addEi", "shop::Till::add"},
        {"_ZNK4shop4Till5totalEv", "shop::Till::total"},
        {"_ZN4shop5twiceIiEET_S1_", "shop::twice<int>"},
        {"_Z4pairIicEvT_T0_", "pair<int, char>"},
        {"_Z1fIjEvT_", "f<unsigned int>"},
        {"_ZN12_GLOBAL__N_14hideEv", "(anonymous namespace)::hide"},
        {"_ZN1AclEi", "A::operator()"},
        {"_ZN1AltERKS_", "A::operator<"},
        {"_ZN1AcvjEv", "A::operator unsigned int"},
        {"_ZN1AC2Ev", "A::A"},
        {"_ZN1AD1Ev", "A::~A"},
        {"_ZTV1A", "vtable for A"},
        // A template that returns a pointer to a function or an array: the
        // name is inside the declarator the return type wraps around it.
        {"_ZN4shop4pickIiEEPFiiET_", "shop::pick<int>"},    // int (*NAME(int))(int)
        {"_ZNK4shop1A3getIiEEPFiiET_", "shop::A::get<int>"}, // ... (int) const)(int)
        {"_ZN4shop2ppIiEEPFPFiiEiET_", "shop::pp<int>"},     // int (*(*NAME(int))(int))(int)
        {"_ZN4shop3rowIiEERA3_iT_", "shop::row<int>"},       // int (&NAME(int)) [3]
        {"_ZN4shop5applyIiEET_PFiiES1_", "shop::apply<int>"}, // a pointer among its parameters
        // ABI tags (a function returning a std::string) are no part of the name.
        {"_Z5greetB5cxx11i", "greet"},
        {"_ZNK4shop4Till4nameB5cxx11Ev", "shop::Till::name"},
        {"_ZN4shop5twiceB5cxx11IiEENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEET_",
         "shop::twice<int>"},
        // Parts and copies the compiler made keep their suffix.
        {"_ZN4tool4mainEv.cold", "tool::main.cold"},
        {"_Z3fooi.constprop.0", "foo.constprop.0"},
        {"_Zfoo.cold", "_Zfoo.cold"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orvik_gen::qualified_name(c.symbol), c.want) << c.symbol;
}

// Names and patterns that pick no function of the executable are refused,
// each with its reason, and nothing is written.
TEST(OrvikGen, RefusesWhatIsNotAFunctionOfTheExecutable) {
    TempDir dir;
    const std::string calls = kExamples + "/calls";
    const std::string nm = " (nm " + calls + " lists its functions)";
    // A name that exists but is no function is refused with what it is, while a pattern that meets
    // only such names is told that nothing matches. One wrong name is enough: main beside nosuch
    // does not get a description either.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"nosuch"}, calls + " has no function nosuch" + nm},
        {{"main", "nosuch"}, calls + " has no function nosuch" + nm},
        {{"nosuch*"}, "no function of " + calls + " matches 'nosuch*'" + nm},
        // Only function symbols: counter is a variable.
        {{"count?r"}, "no function of " + calls + " matches 'count?r'" + nm},
        {{"atoi"}, "atoi is not a function of " + calls +
                       ": it is imported from a shared library, and orvik probes the functions "
                       "the executable defines"},
        {{"counter"}, "counter is not a function of " + calls + ": it is a data symbol"},
        {{"_edata"}, "_edata is not a function of " + calls + ": it is a data symbol"},
    };
    for (const auto &[specs, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(specs));
        std::vector<std::string> args = {ORVIK_GEN_PATH, calls, "-o", dir / "out.cpp"};
        for (const std::string &f : specs) {
            args.push_back("-f");
            args.push_back(f);
        }
        Result r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "orvik-gen: " + message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    }
}

// The part of a function that the compiler moved out of line (main.cold)
// is no function of its own: refused by name, passed over by patterns.
TEST(OrvikGen, ColdPartsAreNotFunctions) {
    if (!have_command("g++"))
        GTEST_SKIP() << "g++ is not installed";
    TempDir dir;
    for (const char *name : {"toolmain.cpp", "cold3.cpp"})
        std::ofstream(dir / name) << kSources.at(name);
    Result built = run({"g++", "-m32", "-no-pie", "-g", "-O2", dir / "toolmain.cpp",
                        dir / "cold3.cpp", "-o", dir / "prog"});
    if (built.code != 0)
        GTEST_SKIP() << "cannot build the case here: " << built.err;
    const std::string prog = dir / "prog";
    ASSERT_TRUE(read_elf(prog).symtab.count("main.cold")) << "main was not split";
    Result r = run({ORVIK_GEN_PATH, prog, "-o", dir / "out.cpp", "-f", "main.cold"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orvik-gen: main.cold is not a function of its own in " + prog +
                         ": it is the part of main that the compiler moved out of line, entered "
                         "from there (trace main)\n");
    r = run({ORVIK_GEN_PATH, prog, "-o", dir / "out.cpp", "-f", "*main*"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> got;
    for (const orvik_gen::Function &f : parse(read_file(dir / "out.cpp")).t.functions)
        got.push_back(f.name);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"main", "tool::main"}));
}

// The names of the functions a description probes.
std::vector<std::string> probed_names(const std::string &description) {
    std::vector<std::string> names;
    for (const orvik_gen::Function &f : parse(description).t.functions)
        names.push_back(f.name);
    return names;
}

// Every symbol of an ELF file, in its order (ElfFile keeps the first of
// each name).
std::vector<std::pair<std::string, GElf_Sym>> all_symbols(const std::string &path) {
    std::vector<std::pair<std::string, GElf_Sym>> out;
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    Elf *elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    for (Elf_Scn *scn = elf ? elf_nextscn(elf, nullptr) : nullptr; scn;
         scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *d = elf_getdata(scn, nullptr);
        for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; i++) {
            GElf_Sym sym;
            gelf_getsym(d, static_cast<int>(i), &sym);
            out.push_back({elf_strptr(elf, sh.sh_link, sym.st_name), sym});
        }
    }
    if (elf)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    return out;
}

// examples/labels keeps labels inside its functions as symbols of their
// own (nm's t): the loop head and exit of sum_to, the cases pick jumps to,
// the targets of classify's jump table; built with -Wa,-L, also every label
// the assembler made (.LFB0, .L2, ...). A pattern picks functions only: '*'
// takes the program's four and no label, none of the compilers' pc thunks,
// and nothing that starts inside another function it took. A label is
// refused by name, with the function it is in; a thunk is traced when named.
TEST(OrvikGen, PatternsPickOnlyFunctions) {
    TempDir dir;
    for (const std::string &prog : {kExamples + "/labels", kCases + "/labels-keep"}) {
        SCOPED_TRACE(prog);
        const auto symbols = all_symbols(prog);
        size_t local_labels = 0;
        for (const auto &[name, sym] : symbols)
            local_labels += name.rfind(".L", 0) == 0 && GELF_ST_TYPE(sym.st_info) == STT_NOTYPE;
        ASSERT_GT(local_labels, 0u) << "no .L label kept";

        Result r = run({ORVIK_GEN_PATH, prog, "-o", dir / "out.cpp", "-f", "*"});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string text = read_file(dir / "out.cpp");
        const orvik_gen::Target t = parse(text).t;
        std::set<std::string> got;
        for (const orvik_gen::Function &f : t.functions)
            got.insert(f.name);
        for (const char *own : {"main", "sum_to", "pick", "classify"})
            EXPECT_TRUE(got.count(own)) << own;
        for (const orvik_gen::Function &f : t.functions) {
            EXPECT_NE(f.name.rfind(".L", 0), 0u) << f.name;
            EXPECT_EQ(f.name.find("get_pc_thunk"), std::string::npos) << f.name;
            bool typed = false;
            for (const auto &[name, sym] : symbols)
                if (name == f.name && sym.st_value == f.addr)
                    typed |= GELF_ST_TYPE(sym.st_info) == STT_FUNC;
            EXPECT_TRUE(typed) << f.name << " is no function symbol";
            // No probe inside the code of another function taken.
            for (const auto &[name, sym] : symbols)
                if (got.count(name) && GELF_ST_TYPE(sym.st_info) == STT_FUNC &&
                    sym.st_value < f.addr && f.addr < sym.st_value + sym.st_size)
                    ADD_FAILURE() << f.name << " is inside " << name;
        }
        for (const char *label : {"sum_to_loop", "sum_to_done", "pick_case0", "pick_case3"})
            EXPECT_FALSE(got.count(label)) << label;
        // The module names no address with a local label either.
        for (const orvik_gen::Symbol &sym : t.symbols)
            EXPECT_NE(sym.name.rfind(".L", 0), 0u) << sym.name;

        // Each of classify's jump-table targets, and the labels of the
        // assembly, by name.
        std::vector<std::pair<std::string, std::string>> refused = {
            {"sum_to_loop", "it is a label inside sum_to (trace sum_to)"},
            {"pick_case2", "it is a label inside pick (trace pick)"},
        };
        uint32_t classify = 0, classify_size = 0;
        for (const auto &[name, sym] : symbols)
            if (name == "classify") {
                classify = static_cast<uint32_t>(sym.st_value);
                classify_size = static_cast<uint32_t>(sym.st_size);
            }
        for (const auto &[name, sym] : symbols)
            if (name.rfind(".L", 0) == 0 && GELF_ST_TYPE(sym.st_info) == STT_NOTYPE &&
                sym.st_value > classify && sym.st_value < classify + classify_size)
                refused.push_back({name, "it is a label inside classify (trace classify)"});
        EXPECT_GE(refused.size(), 9u) << "classify has no jump table";
        for (const auto &[name, why] : refused) {
            r = run({ORVIK_GEN_PATH, prog, "-o", dir / "label.cpp", "-f", name});
            EXPECT_EQ(r.code, 2) << name;
            EXPECT_EQ(r.err,
                      "orvik-gen: " + name + " is not a function of " + prog + ": " + why + "\n");
        }
        r = run({ORVIK_GEN_PATH, prog, "-o", dir / "label.cpp", "-f", "pick_*"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "orvik-gen: no function of " + prog +
                             " matches 'pick_*': it matches only pick_case0, pick_case1, "
                             "pick_case2 and pick_case3, which a pattern passes over (labels, "
                             "the compilers' pc thunks, functions with neither a size nor "
                             "debug information; a function among them is traced by its "
                             "name)\n");
        EXPECT_FALSE(fs::exists(dir / "label.cpp"));
        r = run({ORVIK_GEN_PATH, prog, "-o", dir / "thunk.cpp", "-f", "__x86.get_pc_thunk.bx"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(probed_names(read_file(dir / "thunk.cpp")),
                  std::vector<std::string>{"__x86.get_pc_thunk.bx"});
    }
    // With the assembler's own labels kept, one of them stands at the first
    // byte of each function: a label all the same.
    const std::string keep = kCases + "/labels-keep";
    Result r = run({ORVIK_GEN_PATH, keep, "-o", dir / "label.cpp", "-f", ".LFB0"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orvik-gen: .LFB0 is not a function of " + keep +
                         ": it is a local label the assembler kept, not a function\n");
}

// A function symbol without a size (assembly without .size, as some
// start-up code is) is picked by a pattern when the debug information has a
// function beginning there, and passed over when nothing says it is one.
TEST(OrvikGen, PatternsPickUnsizedFunctionsTheDebugInformationDescribes) {
    if (!have_command("gcc"))
        GTEST_SKIP() << "gcc is not installed";
    TempDir dir;
    const std::string here = canonical(dir / ".");
    std::ofstream(dir / "unsized.c") << "int unsized_one(int n) { return n + 1; }\n"
                                        "int unsized_two(int n) { return n + 2; }\n"
                                        "int main(void) { return unsized_one(-1) + "
                                        "unsized_two(-2); }\n";
    // unsized_one and unsized_two lose their sizes and keep their debug
    // information; unsized_bare, in assembly, has neither.
    Result built = run(
        {"sh", "-c",
         "cd " + shell_quote(here) + " && " + kGcc +
             "-g -O0 -S unsized.c -o unsized.s && sed -i '/^\t\\.size\tunsized_/d' unsized.s"
             " && printf '\t.text\n\t.globl unsized_bare\n\t.type unsized_bare, @function\n"
             "unsized_bare:\n\tret\n' > bare.s && " +
             kGcc + "unsized.s bare.s -o prog"});
    if (built.code != 0)
        GTEST_SKIP() << "cannot build the case here: " << built.err;
    for (const auto &[name, sym] : all_symbols(dir / "prog"))
        if (name.rfind("unsized_", 0) == 0) {
            EXPECT_EQ(GELF_ST_TYPE(sym.st_info), STT_FUNC) << name;
            EXPECT_EQ(sym.st_size, 0u) << name;
        }
    Result r = run({ORVIK_GEN_PATH, dir / "prog", "-o", dir / "out.cpp", "-f", "unsized_*"});
    ASSERT_EQ(r.code, 0) << r.err;
    const orvik_gen::Target t = parse(read_file(dir / "out.cpp")).t;
    ASSERT_EQ(probed_names(read_file(dir / "out.cpp")),
              (std::vector<std::string>{"unsized_one", "unsized_two"}));
    EXPECT_EQ(t.functions[0].source, here + "/unsized.c");
    EXPECT_EQ(t.functions[1].line, 2);
    // By name it is traced all the same.
    r = run({ORVIK_GEN_PATH, dir / "prog", "-o", dir / "out.cpp", "-f", "unsized_bare"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probed_names(read_file(dir / "out.cpp")),
              std::vector<std::string>{"unsized_bare"});
}

TEST(OrvikGen, UsageErrors) {
    TempDir dir;
    const std::vector<std::vector<std::string>> bad = {
        {},
        {kHello},
        {"-o", dir / "out.cpp"},
        {kHello, "-o"},
        {kHello, kHello, "-o", dir / "out.cpp"},
        {kHello, "-x", "-o", dir / "out.cpp"},
        {kHello, "-o", dir / "out.cpp", "-f"},
        {kHello, "-o", dir / "out.cpp", "-f", ""},
    };
    // A copy of each list, as the program's path is put in front of it.
    for (std::vector<std::string> args : bad) {
        args.insert(args.begin(), ORVIK_GEN_PATH);
        Result r = run(args);
        EXPECT_EQ(r.code, 2) << args.size();
        // The newline in front requires a line ahead of the usage, the one that says what was
        // wrong. --help below prints the usage at the very start, on standard output, and
        // succeeds.
        EXPECT_NE(r.err.find("\nusage: orvik-gen ELF -o OUT.cpp [-f FUNCTION]...\n"),
                  std::string::npos)
            << r.err;
    }
    Result help = run({ORVIK_GEN_PATH, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: orvik-gen ELF -o OUT.cpp [-f FUNCTION]...\n", 0), 0u)
        << help.out;
    EXPECT_FALSE(fs::exists(dir / "out.cpp"));
}

// A round trip: the reference is parsed and rendered again, and the result must have the same
// shape. render_target gets only the Target, so the module's name and the count of symbols in its
// output have to follow from that. A fact that parse() misses shows up as a difference.
TEST(OrvikGen, WritesTheReferenceForm) {
    std::string ref = read_file(ORVIK_SOURCE_DIR "/generated/targets/hello_reference.cpp");
    Parsed p = parse(ref);
    EXPECT_EQ(p.module_name, "hello");
    EXPECT_EQ(p.section_count, "24");
    const orvik_gen::Target &t = p.t;
    ASSERT_EQ(t.symbols.size(), 24u);
    EXPECT_EQ(main_of(t).addr, 0x080483e4u);
    EXPECT_EQ(shape(orvik_gen::render_target(t)), shape(ref));
}

// The descriptions the tests of several functions are built with are in
// the form orvik-gen writes too.
TEST(OrvikGen, WritesTheFormOfSeveralFunctions) {
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"calls_two.cpp", {"main", "helper"}},
        {"calls_three.cpp", {"main", "helper", "leaf"}},
    };
    for (const auto &[file, names] : cases) {
        SCOPED_TRACE(file);
        std::string text =
            read_file(std::string(ORVIK_SOURCE_DIR "/tests/functions/targets/") + file);
        // The order of the names matters here: it is the order of the function records, which the
        // first bytes follow too.
        Parsed p = parse(text);
        std::vector<std::string> got;
        for (const orvik_gen::Function &f : p.t.functions)
            got.push_back(f.name);
        EXPECT_EQ(got, names);
        EXPECT_EQ(shape(orvik_gen::render_target(p.t)), shape(text));
    }
}

// Bytes outside printable ASCII become octal escapes of three digits. The length matters: C reads
// up to three, so a shorter escape for byte 1 followed by the character 7 would be read as one
// byte. The input is joined from two strings because a hex escape would swallow the 7 in the same
// way.
TEST(OrvikGen, EscapesStrings) {
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/hello", R"("/opt/hello")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nnext\ttab", R"("line\nnext\ttab")"},
        {std::string("\x01") + "7\x7f", R"("\0017\177")"},
        {"caf\xc3\xa9", R"("caf\303\251")"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(orvik_gen::c_string(in), out);
}

// What the module may print of a name: the characters that would end a
// trace line or the quotes around it written out, anything else as it is.
TEST(OrvikGen, WritesNamesAsTheTraceMayPrintThem) {
    const struct {
        std::string in;
        const char *also;
        std::string out;
    } cases[] = {
        {"main", "\"@", "main"},
        {"/opt/an odd dir/hello.c", "\"", "/opt/an odd dir/hello.c"},
        {"a\nb", "", R"(a\nb)"},
        {"tab\there\r", "", R"(tab\x09here\x0d)"},
        {"\x1b[2J\x7f", "", R"(\x1b[2J\x7f)"},
        {"back\\slash", "", R"(back\\slash)"},
        {"q\"@", "", "q\"@"},
        {"q\"@", "\"@", R"(q\x22\x40)"},
        {"caf\xc3\xa9", "\"", "caf\xc3\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orvik_gen::printable(c.in, c.also), c.out) << c.in;
}

// A function's name and its file's name come from the program, which can
// make them anything: a newline in either, or a quote, would let the
// program write lines of its own into the trace. The description holds
// them written out; the path, which the module compares with each exec
// byte for byte, is refused with a control character in it; the messages
// are one line each.
TEST(OrvikGen, NamesCannotForgeLines) {
    if (!have_command("gcc") || !have_command("objcopy"))
        GTEST_SKIP() << "gcc or objcopy is not installed";
    TempDir dir;
    const std::string here = canonical(dir / ".");
    std::ofstream(dir / "forge.c") << "#line 1 \"" + here + "/a\\nb.c\"\n"
                                      "int forged(int n) { return n + 1; }\n"
                                      "int main(void) { return forged(-1); }\n";
    const std::string name = "fo\nUSER,      0 x\"@\\\t";
    Result built = run({"gcc", "-m32", "-no-pie", "-g", "-c", dir / "forge.c", "-o", dir / "forge.o"});
    if (built.code == 0)
        built = run({"objcopy", "--redefine-sym", "forged=" + name, dir / "forge.o"});
    if (built.code == 0)
        built = run({"gcc", "-m32", "-no-pie", dir / "forge.o", "-o", dir / "forge"});
    if (built.code != 0)
        GTEST_SKIP() << "cannot build the case here: " << built.err;
    ASSERT_TRUE(read_elf(dir / "forge").symtab.count(name));

    Result r = run({ORVIK_GEN_PATH, dir / "forge", "-o", dir / "out.cpp", "-f", "fo*", "-f", "main"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = read_file(dir / "out.cpp");
    const std::string source = R"(")" + here + R"(/a\\nb.c")";
    const std::string shown = R"("fo\\nUSER,      0 x\\x22\\x40\\\\\\x09")";
    EXPECT_NE(text.find("    {" + shown + ", " + source + ", 1, 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("    {\"main\", " + source + ", 2, 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("{probe_1999, ORVIK_PP(TARGET_PATH, " + shown + ", " + source +
                        ", 1) \".call\"},"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(, "fo\\nUSER,      0 x\"@\\\\\\x09"},)"), std::string::npos)
        << "the symbol table: " << text;
    for (char c : text)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
            << "a control character in the description: " << int(c);

    // A quote in the path, within the probe point's quotes.
    const std::string odd = dir / "an \"odd\" dir";
    fs::create_directory(odd);
    fs::copy_file(kHello, odd + "/hello");
    r = run({ORVIK_GEN_PATH, odd + "/hello", "-o", dir / "odd.cpp"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string odd_text = read_file(dir / "odd.cpp");
    EXPECT_NE(odd_text.find("#define TARGET_PATH \"" + here + R"(/an \"odd\" dir/hello")"),
              std::string::npos)
        << odd_text;
    EXPECT_NE(odd_text.find("{probe_1999, ORVIK_PP(\"" + here +
                            R"(/an \\x22odd\\x22 dir/hello", "main", )"),
              std::string::npos)
        << odd_text;

    // A control character in the path, in a name asked for.
    const std::string nl_dir = dir / "new\nline";
    fs::create_directory(nl_dir);
    fs::copy_file(kHello, nl_dir + "/hello");
    const std::string nl_shown = dir / "new\\nline/hello";
    r = run({ORVIK_GEN_PATH, nl_dir + "/hello", "-o", dir / "nl.cpp"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orvik-gen: " + nl_shown + " has a control character in its path (" + here +
                         "/new\\nline/hello), which the module's messages would print as it "
                         "is: rename it\n");
    EXPECT_FALSE(fs::exists(dir / "nl.cpp"));
    r = run({ORVIK_GEN_PATH, kHello, "-o", dir / "nl.cpp", "-f", "no\nsuch\x1b"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orvik-gen: " + kHello + " has no function no\\nsuch\\x1b (nm " + kHello +
                         " lists its functions)\n");
}

// The defaults are the module's own limits.
static_assert(orvik_gen::Limits{}.procs == unsigned(orvik::VANT_MAXUPROBE_PROCESSES));
static_assert(orvik_gen::Limits{}.threads == unsigned(orvik::MAXMAPENTRIES));
static_assert(orvik_gen::Limits{}.skipped == unsigned(orvik::MAXSKIPPED));

// The limits a loaded module says it was built with: processes, slots
// each takes, threads, skips.
std::vector<int> loaded_limits(const std::string &so) {
    orvik_test::Harness h;
    if (h.load("", so.c_str()) != 0) {
        ADD_FAILURE() << "cannot load " << so;
        return {};
    }
    std::vector<int> out;
    auto *l = static_cast<const orvik::vnt_module_limits *>(dlsym(h.mod()->handle,
                                                                  "__module_limits"));
    if (l)
        out = {*l->slots / *l->sites, *l->sites, *l->map_entries, *l->skipped};
    EXPECT_EQ(h.unload(), 0);
    return out;
}

// A description built with other limits sizes its slots with them and
// defines the others in place of the module's defaults; the module built
// from it holds them, and says so. With the defaults, none of it is there
// (the form of the reference, above).
TEST(OrvikGen, WritesTheLimitsAskedFor) {
    TempDir dir;
    Result r = run({ORVIK_GEN_PATH, kHello, "-o", dir / "limits.cpp", "--max-procs", "1000",
                    "--max-threads=5000", "--max-skipped", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = read_file(dir / "limits.cpp");
    EXPECT_NE(text.find("\n#include \"generated/limits.h\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n// One slot per site for each of 1000 processes (built with "
                        "--max-procs).\n"
                        "vant_uprobe vant_uprobes[1000 * 2];\n"
                        "const int VANT_MAXUPROBES = 1000 * 2;\n\n"
                        "// The limits it was built with (--max-threads, --max-skipped), in place "
                        "of\n// the module's defaults.\n"
                        "const int vnt_max_map_entries = 5000;\n"
                        "const int vnt_max_skipped = 0;\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("VANT_MAXUPROBE_PROCESSES"), std::string::npos) << text;
    // The module's own limits asked for by number: the description without them.
    r = run({ORVIK_GEN_PATH, kHello, "-o", dir / "default.cpp", "--max-procs", "286",
             "--max-threads", "2048", "--max-skipped", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = run({ORVIK_GEN_PATH, kHello, "-o", dir / "plain.cpp"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "default.cpp"), read_file(dir / "plain.cpp"));

    const struct {
        std::vector<std::string> limits;
        std::vector<int> want;
    } modules[] = {
        {{}, {286, 2, 2048, 100}},
        {{"--max-procs", "3"}, {3, 2, 2048, 100}},
        {{"--max-threads", "9", "--max-skipped=0"}, {286, 2, 9, 0}},
    };
    for (const auto &m : modules) {
        SCOPED_TRACE(::testing::PrintToString(m.limits));
        std::vector<std::string> args = {ORVIK_BUILD_PATH, kHello, "-o", dir / "m.so"};
        args.insert(args.end(), m.limits.begin(), m.limits.end());
        r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(loaded_limits(dir / "m.so"), m.want);
    }
    EXPECT_EQ(loaded_limits(ORVIK_HELLO_MODULE), (std::vector<int>{286, 2, 2048, 100}));
}

// Limits out of range, and slots beyond what a module may have (they grow
// with the functions), are refused, and nothing is written.
TEST(OrvikGen, RefusesLimitsOutOfRange) {
    TempDir dir;
    const std::string calls = kExamples + "/calls";
    Result all = run({ORVIK_GEN_PATH, calls, "-o", dir / "all.cpp", "-f", "*"});
    ASSERT_EQ(all.code, 0) << all.err;
    const size_t n = parse(read_file(dir / "all.cpp")).t.functions.size();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--max-procs", "0"}, "--max-procs wants from 1 to 100000 processes, not 0"},
        {{"--max-procs", "100001"}, "--max-procs wants from 1 to 100000 processes, not 100001"},
        {{"--max-procs=x"}, "--max-procs wants from 1 to 100000 processes, not 'x'"},
        {{"--max-threads", "0"}, "--max-threads wants from 1 to 1048576 threads, not 0"},
        {{"--max-threads", "99999999999"},
         "--max-threads wants from 1 to 1048576 threads, not '99999999999'"},
        {{"--max-skipped", "-1"}, "--max-skipped wants from 0 to 1000000000 probes, not '-1'"},
        {{"-f", "*", "--max-procs", "100000"},
         "100000 processes at a time with " + std::to_string(n) + " functions take " +
             std::to_string(100000 * 2 * n) +
             " probe slots, more than the 1048576 a module may have: lower --max-procs to " +
             std::to_string(1048576 / (2 * n)) + ", or trace fewer functions"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> all_args = {ORVIK_GEN_PATH, calls, "-o", dir / "out.cpp"};
        all_args.insert(all_args.end(), args.begin(), args.end());
        Result r = run(all_args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "orvik-gen: " + message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    }
}

TEST(OrvikHello, ModuleHoldsTheTarget) {
    ElfFile so = read_elf(ORVIK_HELLO_MODULE);
    std::vector<FunctionRecord> fns = function_records(so);
    ASSERT_EQ(fns.size(), 1u);
    EXPECT_EQ(fns[0].addr, read_elf(kHello).symtab.at("main").st_value);
    EXPECT_EQ(fns[0].line, 3);
    // The symbol's size covers the whole array, so its bytes include the terminating NUL.
    EXPECT_EQ(symbol_bytes(so, "_ZN5orvik15vnt_target_pathE"), canonical(kHello) + '\0');
    expect_loadable_module(ORVIK_HELLO_MODULE);
}

TEST(OrvikBuild, LinksALoadableModule) {
    // A path that needs escaping all the way into the module's strings.
    TempDir dir;
    // A space, quotes and a backslash have to pass through orvik-build's commands and the
    // generated source. The module must hold the path as it is on disk, without escapes.
    const std::string odd = dir / "an \"odd\" \\dir";
    fs::create_directory(odd);
    fs::copy_file(kHello, odd + "/hello");
    Result r = run({ORVIK_BUILD_PATH, odd + "/hello", "-o", dir / "hello.so"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ElfFile so = read_elf(dir / "hello.so");
    EXPECT_EQ(symbol_bytes(so, "_ZN5orvik15vnt_target_pathE"), canonical(odd + "/hello") + '\0');
    std::vector<FunctionRecord> fns = function_records(so);
    ASSERT_EQ(fns.size(), 1u);
    EXPECT_EQ(fns[0].addr, read_elf(kHello).symtab.at("main").st_value);
    expect_loadable_module(dir / "hello.so");
}

// -o names the module's file; the program, another name of it, a
// directory or a place that does not exist are refused before anything is
// built, and the program is left as it was.
TEST(OrvikBuild, OutputIsTheFileNamed) {
    TempDir dir;
    const std::string prog = dir / "hello", link = dir / "hello-link", sub = dir / "modules";
    fs::copy_file(kHello, prog);
    // A hard link is the same file under a name that resolves to itself, so comparing resolved
    // paths would not tell that it is the program.
    fs::create_hard_link(prog, link);
    fs::create_directory(sub);
    const std::string original = read_file(kHello);
    struct Case {
        std::string out;
        int status;
        std::string err;
    } cases[] = {
        {prog, 2,
         "orvik-build: " + prog +
             " is the program itself: name another file for the "
             "module\n"},
        {link, 2,
         "orvik-build: " + link +
             " is the program itself: name another file for the "
             "module\n"},
        {sub, 2,
         "orvik-build: " + sub + " is a directory: name the module's file (-o " + sub +
             "/NAME.so)\n"},
        {dir / "missing/hello.so", 1,
         "orvik-build: cannot write " + dir / "missing/hello.so" + ": there is no directory " +
             dir / "missing" + "\n"},
    };
    for (const Case &c : cases) {
        // The outputs that name something already there end with 2, the place that does not exist
        // with 1.
        Result r = run({ORVIK_BUILD_PATH, prog, "-o", c.out});
        EXPECT_EQ(r.code, c.status) << c.out;
        EXPECT_EQ(r.err, c.err);
        // Compared after each case with the bytes read from hello at the start, so the case that
        // damaged the program is the one reported.
        EXPECT_EQ(read_file(prog), original) << c.out;
    }
    EXPECT_TRUE(fs::is_empty(sub));
    // An existing module is replaced.
    std::ofstream(dir / "hello.so") << "an older module";
    Result r = run({ORVIK_BUILD_PATH, prog, "-o", dir / "hello.so"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Loading it proves the replacement: the text written there before is not a module.
    expect_loadable_module(dir / "hello.so");
}

TEST(OrvikBuild, FailsWhenRefused) {
    TempDir dir;
    const std::string wide = kCases + "/hello-64";
    Result r = run({ORVIK_BUILD_PATH, wide, "-o", dir / "wide.so"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orvik-gen: " + wide +
                         " is not a 32-bit x86 executable: build it with -m32\n"
                         "orvik-build: no module built for " +
                         wide + "\n");
    EXPECT_FALSE(fs::exists(dir / "wide.so"));
}

} // namespace

#endif
