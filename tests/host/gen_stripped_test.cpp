// orvik-gen on stripped programs: main found from what the entry point
// hands the C library (the start files' forms, as bytes, and real stripped
// builds), the functions a stripped program exports, and those its
// separate debug file names, with their source lines; the refusals that
// say why main cannot be found.
#include <gtest/gtest.h>

#ifndef ORVIK_GEN_PATH

TEST(OrvikGenStripped, NotBuilt) {
    GTEST_SKIP() << "orvik-gen or the 32-bit examples were not built (libelf, libdw, -m32)";
}

#else

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gelf.h>
#include <libelf.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "describe.h"
#include "stripped.h"

namespace {

const std::string kCases = ORVIK_GEN_CASES_DIR;
const std::string kExamples = ORVIK_EXAMPLES_DIR;
const std::string kCallsSource = ORVIK_SOURCE_DIR "/examples/calls.c";

// The function symbols of `path`'s .symtab, by name.
std::map<std::string, uint32_t> functions_of(const std::string &path) {
    std::map<std::string, uint32_t> out;
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    Elf *elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    for (Elf_Scn *scn = elf ? elf_nextscn(elf, nullptr) : nullptr; scn;
         scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *d = elf_getdata(scn, nullptr);
        for (size_t i = 0; d && i < sh.sh_size / sh.sh_entsize; i++) {
            GElf_Sym sym;
            if (gelf_getsym(d, static_cast<int>(i), &sym) && GELF_ST_TYPE(sym.st_info) == STT_FUNC)
                out.emplace(elf_strptr(elf, sh.sh_link, sym.st_name),
                            static_cast<uint32_t>(sym.st_value));
        }
    }
    if (elf)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    EXPECT_FALSE(out.empty()) << "no function symbols in " << path;
    return out;
}

uint32_t entry_of(const std::string &path) {
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    Elf *elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    GElf_Ehdr e{};
    bool ok = elf && gelf_getehdr(elf, &e);
    if (elf)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    EXPECT_TRUE(ok) << path;
    return static_cast<uint32_t>(e.e_entry);
}

// The line of calls.c on which `name` is defined ("int NAME(int n)").
int line_of(const std::string &name) {
    std::ifstream in(kCallsSource);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.rfind("int " + name + "(", 0) == 0 || l.rfind("static int " + name + "(", 0) == 0)
            return n;
    ADD_FAILURE() << name << " is not defined in " << kCallsSource;
    return 0;
}

#ifdef ORVIK_GEN_CAPSTONE

// _start as the start files of i386 glibc write it, at 0x1000, with a pc
// thunk at 0x1100, main at 0x2000 and .got.plt at 0x5000 (main's GOT slot
// at 0x4ffc, holding its address); the call at the end goes to
// __libc_start_main at 0x1200.
using Bytes = std::vector<unsigned char>;
constexpr uint32_t kEntry = 0x1000, kThunk = 0x1100, kRoutine = 0x1200, kGot = 0x5000;

// call rel32 from `at` (the call's own address) to `target`.
Bytes call(uint32_t at, uint32_t target) {
    uint32_t rel = target - (at + 5);
    return {0xe8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)};
}

struct StartCase {
    const char *name;
    // The instructions after the prologue (xor %ebp,%ebp; pop %esi;
    // mov %esp,%ecx; and $-16,%esp; push %eax; push %esp; push %edx),
    // up to the call of the start routine, which the case adds.
    Bytes body;
    bool found;
    const char *why; // what the reason holds when not found
    bool endbr = false;
};

// call thunk (%ebx: its return address); add $(kGot - that),%ebx.
Bytes load_got(uint32_t at) {
    Bytes b = call(at, kThunk);
    uint32_t add = kGot - (at + 5);
    Bytes a = {0x81, 0xc3, uint8_t(add), uint8_t(add >> 8), uint8_t(add >> 16), uint8_t(add >> 24)};
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

host::program::StartCall run_start(const StartCase &c) {
    Bytes code;
    if (c.endbr)
        code = {0xf3, 0x0f, 0x1e, 0xfb};
    for (unsigned char b : Bytes{0x31, 0xed, 0x5e, 0x89, 0xe1, 0x83, 0xe4, 0xf0, 0x50, 0x54, 0x52})
        code.push_back(b);
    // The case's body is written for the address it lands at.
    code.insert(code.end(), c.body.begin(), c.body.end());
    Bytes tail = call(kEntry + uint32_t(code.size()), kRoutine);
    code.insert(code.end(), tail.begin(), tail.end());
    code.push_back(0xf4);
    std::map<uint32_t, Bytes> image = {
        {kEntry, code},
        {kThunk, {0x8b, 0x1c, 0x24, 0xc3}},
        {kRoutine, {0xff, 0x25, 0x0c, 0x50, 0x00, 0x00}},
        {kGot - 4, {0x00, 0x20, 0x00, 0x00}},
    };
    return host::program::main_from_start(kEntry, [&](uint32_t a, uint32_t n) {
        for (const auto &[at, b] : image)
            if (a >= at && a < at + b.size())
                return Bytes(b.begin() + (a - at),
                             b.begin() + std::min<size_t>(b.size(), a - at + n));
        return Bytes{};
    });
}

// Where the body of a case starts: after the prologue (11 bytes), and the
// endbr32 before it when there is one.
constexpr uint32_t kBody = kEntry + 11;

TEST(OrvikGenStripped, MainFromTheStartFilesForms) {
    // push $0; push $0; push %ecx; push %esi (glibc 2.34 on)
    const Bytes args = {0x6a, 0x00, 0x6a, 0x00, 0x51, 0x56};
    auto with = [&](Bytes head, Bytes tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    Bytes got = load_got(kBody);
    const StartCase cases[] = {
        // crt1.o since glibc 2.34: mov $main,%eax (the relaxed GOT load); push %eax.
        {"mov_imm", with(with(got, args), {0xc7, 0xc0, 0x00, 0x20, 0x00, 0x00, 0x50}), true, ""},
        // Before 2.34: push $__libc_csu_fini; push $__libc_csu_init; push %ecx;
        // push %esi; push $main.
        {"push_imm",
         {0x68, 0x10, 0x30, 0, 0, 0x68, 0x20, 0x30, 0, 0, 0x51, 0x56, 0x68, 0x00, 0x20, 0, 0},
         true,
         ""},
        // Scrt1.o: push main@GOT(%ebx).
        {"push_got", with(with(got, args), {0xff, 0xb3, 0xfc, 0xff, 0xff, 0xff}), true, ""},
        // lea main@GOTOFF(%ebx),%eax; push %eax.
        {"lea_gotoff", with(with(got, args), {0x8d, 0x83, 0x00, 0xd0, 0xff, 0xff, 0x50}), true, ""},
        // Older PIC start files: call 1f; 1: pop %ebx; add $(GOT - 1b),%ebx;
        // lea main@GOTOFF(%ebx),%eax; push %eax.
        {"call_pop",
         {0xe8, 0, 0, 0, 0, 0x5b, 0x81, 0xc3, uint8_t(kGot - (kBody + 5)),
          uint8_t((kGot - (kBody + 5)) >> 8), 0, 0, 0x8d, 0x83, 0x00, 0xd0, 0xff, 0xff, 0x50},
         true,
         ""},
        // With the stack pointer lowered first (sub $12,%esp), main still on top.
        {"sub_esp", {0x83, 0xec, 0x0c, 0x68, 0x00, 0x20, 0, 0}, true, ""},
        // What is pushed is not known: a register nothing set.
        {"unknown_register", with(args, {0x57}), false, "not an address it sets"},
        // The GOT slot through a register the code never set.
        {"no_got_base", with(args, {0xff, 0xb3, 0xfc, 0xff, 0xff, 0xff}), false,
         "not an address it sets"},
        // A stack of its own after main was pushed (mov %ecx,%esp): out of reach.
        {"new_stack", {0x68, 0x00, 0x20, 0, 0, 0x89, 0xcc}, false, "not an address it sets"},
        // The stack realigned after main was pushed: out of reach.
        {"realigned", {0x68, 0x00, 0x20, 0, 0, 0x83, 0xe4, 0xf0}, false, "not an address it sets"},
        // call *%eax: nothing known to call.
        {"indirect_call", {0xff, 0xd0}, false, "calls through a pointer at 0x0000100b"},
        // Exits before any call.
        {"exit",
         {0xb8, 0x01, 0, 0, 0, 0xcd, 0x80},
         false,
         "ends at 0x00001010 (int) without a call"},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        host::program::StartCall r = run_start(c);
        EXPECT_EQ(r.found, c.found) << r.why;
        if (c.found) {
            EXPECT_EQ(r.main, 0x2000u);
            EXPECT_EQ(r.routine, kRoutine);
        } else {
            EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
        }
    }
    // endbr32 first (start files built for CET): the same main.
    StartCase cet = cases[0];
    cet.endbr = true;
    Bytes moved = load_got(kBody + 4);
    cet.body = with(with(moved, args), {0xc7, 0xc0, 0x00, 0x20, 0x00, 0x00, 0x50});
    host::program::StartCall r = run_start(cet);
    EXPECT_TRUE(r.found) << r.why;
    EXPECT_EQ(r.main, 0x2000u);
}

#endif

// Stripped builds of examples/calls and hello: main where the unstripped
// build has it, the exported functions by name, and the source lines
// where the debug file is found.
TEST(OrvikGenStripped, FindsMainAndFunctionsOfStrippedPrograms) {
#ifndef ORVIK_GEN_CAPSTONE
    GTEST_SKIP() << "orvik-gen was built without Capstone";
#endif
    const auto rdynamic = functions_of(kCases + "/calls-rdynamic");
    const auto calls = functions_of(kExamples + "/calls");
    const auto hello = functions_of(kCases + "/hello-nodebug");
    const auto hello_static = functions_of(kCases + "/hello-static");
    const auto hello_pie = functions_of(kCases + "/hello-pie");
    struct Case {
        std::string prog;
        std::vector<std::string> asked;
        // What each function asked for must be: name, address, source line
        // (0: "??").
        std::vector<std::tuple<std::string, uint32_t, int>> want;
    } cases[] = {
        // Without debug information: main from the entry point, the
        // others from .dynsym.
        {kCases + "/calls-stripped", {}, {{"main", rdynamic.at("main"), 0}}},
        {kCases + "/calls-stripped",
         {"main", "helper", "leaf"},
         {{"main", rdynamic.at("main"), 0},
          {"helper", rdynamic.at("helper"), 0},
          {"leaf", rdynamic.at("leaf"), 0}}},
        {kCases + "/calls-stripped",
         {"parse_*"},
         {{"parse_args", rdynamic.at("parse_args"), 0},
          {"parse_file", rdynamic.at("parse_file"), 0},
          {"parse_x", rdynamic.at("parse_x"), 0}}},
        // A pattern picks main as well, found as it is.
        {kCases + "/hello-stripped", {"ma*"}, {{"main", hello.at("main"), 0}}},
        // Every function: all that is known of a program that exports none.
        {kCases + "/hello-static-stripped", {"*"}, {{"main", hello_static.at("main"), 0}}},
        // hello, stripped with -s at its link: main where it is in the
        // same build kept whole.
        {kCases + "/hello-stripped", {}, {{"main", hello.at("main"), 0}}},
        // Linked statically: _start calls __libc_start_main itself.
        {kCases + "/hello-static-stripped", {}, {{"main", hello_static.at("main"), 0}}},
        // Position-independent: main's GOT slot holds its link address.
        {kCases + "/hello-pie-stripped", {}, {{"main", hello_pie.at("main"), 0}}},
        // The debug file beside it, named by its .gnu_debuglink: its symbol
        // table (the static parse_local as well) and its lines.
        {kCases + "/calls-debuglink", {}, {{"main", calls.at("main"), line_of("main")}}},
        {kCases + "/calls-debuglink",
         {"helper", "parse_local"},
         {{"helper", calls.at("helper"), line_of("helper")},
          {"parse_local", calls.at("parse_local"), line_of("parse_local")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog + (c.asked.empty() ? "" : " -f " + c.asked[0]));
        orvik_gen::Target t;
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_EQ(orvik_gen::read_target(c.prog, c.asked, &t, &error, &warnings),
                  orvik_gen::ReadStatus::Ok)
            << error;
        ASSERT_EQ(t.functions.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            const auto &[name, addr, line] = c.want[i];
            const orvik_gen::Function &f = t.functions[i];
            EXPECT_EQ(f.name, name);
            EXPECT_EQ(f.addr, addr) << name;
            EXPECT_FALSE(f.text.empty()) << name;
            if (line > 0) {
                EXPECT_EQ(f.source, kCallsSource) << name;
                EXPECT_EQ(f.line, line) << name;
            } else {
                EXPECT_EQ(f.source, "??") << name;
                EXPECT_EQ(f.line, 0) << name;
            }
        }
        // main is a symbol of the module, naming its address.
        if (c.asked.empty()) {
            EXPECT_TRUE(std::any_of(t.symbols.begin(), t.symbols.end(), [&](const auto &s) {
                return s.name == "main" && s.addr == t.functions[0].addr;
            }));
        }
    }
}

// A debuginfod server on this machine, serving the files of one directory
// (debuginfod -F), on a port of its own; killed with the object.
class DebuginfodServer {
  public:
    // Serves `dir` and waits until it answers for `build_id`; why() says
    // what went wrong when it does not.
    DebuginfodServer(const std::string &dir, const std::string &db, const std::string &build_id) {
        port_ = free_port();
        if (!port_) {
            why_ = "no free port on 127.0.0.1";
            return;
        }
        const std::string port = std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("debuginfod", "debuginfod", "-F", dir.c_str(), "-p", port.c_str(), "-d",
                   db.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Until its first scan has indexed the file: a few hundred
        // milliseconds, here.
        for (int i = 0; i < 200 && why_.empty(); i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ =
                    WIFEXITED(status) && WEXITSTATUS(status) == 127
                        ? "no debuginfod to run (the package debuginfod)"
                        : "debuginfod did not start (wait status " + std::to_string(status) + ")";
                return;
            }
            if (get("/buildid/" + build_id + "/debuginfo") == 200)
                return;
            usleep(50 * 1000);
        }
        why_ = "debuginfod on port " + port + " did not serve the file within 10 s";
    }
    ~DebuginfodServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return pid_ > 0 && why_.empty(); }
    const std::string &why() const { return why_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    static int free_port() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (s >= 0)
            close(s);
        return port;
    }
    // The status of an HTTP GET of `what`, 0 when there is no answer.
    int get(const std::string &what) const {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int status = 0;
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string req = "GET " + what + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            char head[64] = {};
            if (write(s, req.data(), req.size()) == ssize_t(req.size()) &&
                read(s, head, sizeof head - 1) > 12)
                status = atoi(head + 9); // "HTTP/1.x NNN"
        }
        if (s >= 0)
            close(s);
        return status;
    }
    int port_ = 0;
    pid_t pid_ = -1;
    std::string why_;
};

// The build id of `path` as hexadecimal digits.
std::string build_id_of(const std::string &path) {
    orvik_gen::Target t;
    std::string error, hex;
    std::vector<std::string> warnings;
    EXPECT_EQ(orvik_gen::read_target(path, {}, &t, &error, &warnings), orvik_gen::ReadStatus::Ok)
        << error;
    char b[3];
    for (unsigned char c : t.build_id) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

// A stripped program whose debug file is nowhere on this machine: with
// DEBUGINFOD_URLS naming a server that has its unstripped build, its
// functions get their lines and its static ones their names; without it,
// nothing is asked.
TEST(OrvikGenStripped, DebugInformationFromADebuginfodServer) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/orvik-debuginfod-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string tmp = tmpl, prog = tmp + "/calls-remote";
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            unsetenv("DEBUGINFOD_URLS");
            unsetenv("DEBUGINFOD_CACHE_PATH");
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{tmp};
    // The build of calls whose debug information calls-debuglink.debug
    // kept; the copy of calls-debuglink has no debug file beside it.
    fs::create_directory(tmp + "/served");
    fs::copy_file(kExamples + "/calls", tmp + "/served/calls");
    fs::copy_file(kCases + "/calls-debuglink", prog);
    DebuginfodServer server(tmp + "/served", tmp + "/index.sqlite", build_id_of(prog));
    if (!server.ready())
        GTEST_SKIP() << server.why();
    setenv("DEBUGINFOD_CACHE_PATH", (tmp + "/cache").c_str(), 1);
    struct Case {
        bool ask;
        std::vector<std::string> functions;
        std::string source; // of each
    } cases[] = {
        // First without: the server has it, but is not asked.
        {false, {"main"}, "??"},
        {true, {"main", "parse_local"}, kCallsSource},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ask ? "DEBUGINFOD_URLS=" + server.url() : "no DEBUGINFOD_URLS");
        if (c.ask)
            setenv("DEBUGINFOD_URLS", server.url().c_str(), 1);
        else
            unsetenv("DEBUGINFOD_URLS");
        orvik_gen::Target t;
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_EQ(orvik_gen::read_target(prog, c.functions, &t, &error, &warnings),
                  orvik_gen::ReadStatus::Ok)
            << error;
        ASSERT_EQ(t.functions.size(), c.functions.size());
        for (const orvik_gen::Function &f : t.functions) {
            EXPECT_EQ(f.source, c.source) << f.name;
            EXPECT_EQ(f.line, c.ask ? line_of(f.name) : 0) << f.name;
        }
    }
    // The file the server sent is in the cache the environment named.
    EXPECT_TRUE(fs::exists(tmp + "/cache/" + build_id_of(prog) + "/debuginfo"));
}

// What a stripped program cannot give, refused with the reason and what
// still works.
TEST(OrvikGenStripped, RefusesWithWhatStillWorks) {
    const std::string nomain = kCases + "/nomain-stripped", calls = kCases + "/calls-stripped",
                      hello = kCases + "/hello-stripped",
                      hello_static = kCases + "/hello-static-stripped";
    const std::string nothing_but =
        "it has no symbol table and no debug file of it was found: orvik knows only ";
    char entry[16];
    snprintf(entry, sizeof entry, "0x%08x", entry_of(nomain));
    struct Case {
        std::string prog;
        std::vector<std::string> asked;
        std::string begins, ends;
    } cases[] = {
        {nomain,
         {},
         nomain +
             " has no symbol table, and orvik cannot find its main without one: its entry "
             "point " +
             entry + " is not a start routine orvik knows: it ends at ",
         " (int) without a call; -f still traces the functions it exports (nm -D " + nomain +
             " lists them)"},
        // parse_local is static: not exported.
        {calls,
         {"parse_local"},
         calls + " has no function parse_local (" + nothing_but + "the functions it exports, " +
             "which nm -D " + calls + " lists)",
         ""},
        {calls,
         {"nothing_*"},
         "no function of " + calls + " matches 'nothing_*' (" + nothing_but +
             "the functions it exports, which nm -D " + calls + " lists)",
         ""},
        // Nothing exported at all (linked statically, or exporting no
        // function): only main, from the entry point.
        {hello_static,
         {"helper"},
         hello_static + " has no function helper (" + nothing_but +
             "main, from its entry point, and the functions it exports, of which it has none, "
             "as nm -D " +
             hello_static + " shows)",
         ""},
        {hello,
         {"*x*"},
         "no function of " + hello + " matches '*x*' (" + nothing_but +
             "main, from its entry point, and the functions it exports, of which it has none, "
             "as nm -D " +
             hello + " shows)",
         ""},
        // Neither main nor exports.
        {nomain,
         {"start"},
         nomain + " has no function start (" + nothing_but +
             "the functions it exports, of which it has none, as nm -D " + nomain + " shows)",
         ""},
        // atoi is imported: .dynsym says so.
        {calls, {"atoi"}, "atoi is not a function of " + calls + ": it is imported", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog);
        orvik_gen::Target t;
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_EQ(orvik_gen::read_target(c.prog, c.asked, &t, &error, &warnings),
                  orvik_gen::ReadStatus::Refused);
        EXPECT_EQ(error.substr(0, c.begins.size()), c.begins) << error;
        if (!c.ends.empty()) {
            EXPECT_TRUE(error.size() >= c.ends.size() &&
                        error.compare(error.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
                << error;
        }
    }
}

} // namespace

#endif
