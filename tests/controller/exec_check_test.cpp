// Whether the kernel would run a program: the refusals read from its
// bytes as the kernel's ELF loader reads them, and the kernel's own answer
// from an exec stopped before the program's first instruction.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "exec_check.h"

namespace {

using orvik::run::exec_errno;
using orvik::run::exec_refusal;

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and on
        // success t itself holds the name of the new directory.
        char t[] = "/tmp/orvik-exec-check.XXXXXX";
        path = ::mkdtemp(t) ? t : "";
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    // A name used before is truncated and written again, which lets a loop put one program after
    // another at the same path.
    std::string put(const std::string &name, const std::string &bytes) const {
        std::string p = path + "/" + name;
        // The stream is a temporary, closed at the end of this statement: the bytes are on the
        // file before anyone reads it, and no descriptor open for writing is left to make an exec
        // fail with ETXTBSY.
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

// An i386 executable's headers: one PT_INTERP naming `interp` (none when
// empty), then a PT_LOAD.
struct Elf {
    Elf32_Ehdr eh{};
    std::vector<Elf32_Phdr> ph;
    std::string interp;
    Elf() {
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_machine = EM_386;
        eh.e_phoff = sizeof eh;
        eh.e_phentsize = sizeof(Elf32_Phdr);
        // bytes() looks for the PT_INTERP in ph[0] alone, so a change to the list has to keep it
        // first.
        ph.resize(2);
        ph[0].p_type = PT_INTERP;
        ph[1].p_type = PT_LOAD;
    }
    // The header count and the interpreter's place and length are worked out here, after a case
    // has made its changes; e_phoff and e_phentsize are left as they stand, so a wrong value put
    // there reaches the file. With two program headers the name starts at 52 + 2 * 32 = 116.
    std::string bytes(bool interp_whole = true) {
        eh.e_phnum = uint16_t(ph.size());
        uint32_t at = uint32_t(sizeof eh + ph.size() * sizeof(Elf32_Phdr));
        // With no headers, or with ph[0] turned into PT_NULL, the name's bytes still follow the
        // headers but nothing points to them.
        if (!ph.empty() && ph[0].p_type == PT_INTERP) {
            ph[0].p_offset = at;
            ph[0].p_filesz = uint32_t(interp.size());
        }
        std::string b(reinterpret_cast<char *>(&eh), sizeof eh);
        for (auto &p : ph)
            b.append(reinterpret_cast<char *>(&p), sizeof p);
        // Half the name is written while p_filesz keeps the full length: "/bin/sh" and its NUL
        // claim bytes 116 to 123 of a file that ends after 120.
        return b + (interp_whole ? interp : interp.substr(0, interp.size() / 2));
    }
};

// True when binfmt_misc lists an entry besides its own two control files. A directory that cannot
// be opened counts as no entries.
bool other_formats_registered() {
    DIR *d = ::opendir("/proc/sys/fs/binfmt_misc");
    bool any = false;
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        std::string n = e->d_name;
        any |= n != "." && n != ".." && n != "register" && n != "status";
    }
    if (d)
        ::closedir(d);
    return any;
}

TEST(ExecCheck, WhatTheLoaderRefusesFromTheBytes) {
    TempDir t;
    std::string text = t.put("text-interp", "not a program\n");
    std::string sh = "/bin/sh";
    // The name in the file includes its terminating NUL, which a std::string made from a literal
    // leaves out.
    sh.push_back('\0');
    // Every case starts from a fresh valid image and applies its own change, so a refusal can be
    // put down to that change.
    auto with = [&](auto change) {
        Elf e;
        e.interp = sh;
        change(e);
        return e;
    };
    const std::string fmt = ": Exec format error";
    // The sizes sit just past what is valid: 33 against a program header's 32 bytes, and 129
    // headers take 129 * 32 = 4128 bytes where a 4096-byte page holds 128.
    struct Case {
        const char *what;
        std::string bytes;
        std::string why; // after the path; "" when exec would take it
    } cases[] = {
        {"an i386 executable", with([](Elf &) {}).bytes(), ""},
        {"without an interpreter", with([](Elf &e) { e.ph[0].p_type = PT_NULL; }).bytes(), ""},
        {"a script", "#!/bin/sh\necho hi\n", ""},
        {"an object file", with([](Elf &e) { e.eh.e_type = ET_REL; }).bytes(),
         fmt + " (it is not an executable)"},
        {"an ARM program", with([](Elf &e) { e.eh.e_machine = EM_ARM; }).bytes(),
         fmt + " (it is built for another machine (ELF machine 40, 32-bit))"},
        {"no class", with([](Elf &e) { e.eh.e_ident[EI_CLASS] = 7; }).bytes(),
         fmt + " (its ELF header is cut short or of no class)"},
        {"a cut header", with([](Elf &) {}).bytes().substr(0, 30),
         fmt + " (its ELF header is cut short or of no class)"},
        {"program headers of another size", with([](Elf &e) { e.eh.e_phentsize = 33; }).bytes(),
         fmt + " (its program headers are not what the loader takes)"},
        {"no program headers", with([](Elf &e) { e.ph.clear(); }).bytes(),
         fmt + " (its program headers are not what the loader takes)"},
        {"program headers past the end of the file",
         with([](Elf &e) { e.eh.e_phoff = 4000; }).bytes(),
         fmt + " (its program headers end past the end of the file)"},
        {"more program headers than a page holds", with([](Elf &e) { e.ph.resize(129); }).bytes(),
         fmt + " (its program headers are not what the loader takes)"},
        {"an interpreter's name of one byte",
         with([](Elf &e) { e.interp = std::string(1, '\0'); }).bytes(),
         fmt + " (its interpreter's name is not one)"},
        {"an interpreter's name without its NUL",
         with([](Elf &e) { e.interp = "/bin/sh"; }).bytes(),
         fmt + " (its interpreter's name is not one)"},
        {"an interpreter's name cut by the end of the file", with([](Elf &) {}).bytes(false),
         ": Input/output error (its interpreter's name lies past the end of the file)"},
        {"an interpreter that is not there",
         with([](Elf &e) { e.interp = std::string("/nonexistent/ld.so") + '\0'; }).bytes(),
         ": No such file or directory (its interpreter /nonexistent/ld.so is not there)"},
        {"an interpreter that is no program", with([&](Elf &e) { e.interp = text + '\0'; }).bytes(),
         ": Accessing a corrupted shared library (its interpreter " + text + " is not one)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = t.put("prog", c.bytes);
        EXPECT_EQ(exec_refusal(p), c.why.empty() ? "" : p + c.why);
    }
    // Neither ELF nor a script: no format of the kernel's own takes it.
    std::string plain = t.put("plain", "echo no #! line\n");
    // A registered format may claim any file by its magic or extension, so on such a machine no
    // refusal is expected.
    EXPECT_EQ(exec_refusal(plain), other_formats_registered() ? "" : plain + fmt);
}

// The kernel's answer: the exec's errno, and for one that succeeds, a
// program stopped and killed before it did anything.
TEST(ExecCheck, TheKernelsOwnAnswer) {
    TempDir t;
    std::string mark = t.path + "/ran";
    // The script leaves a file behind if it gets to run, which tells a successful exec from a
    // program that was let go on.
    std::string script = t.put("script", "#!/bin/sh\ntouch " + mark + "\n");
    EXPECT_EQ(exec_errno({script}), 0);
    EXPECT_EQ(::access(mark.c_str(), F_OK), -1) << "the program ran";
    EXPECT_EQ(exec_errno({t.path + "/missing"}), ENOENT);
    std::string unreadable = t.put("no-x", "#!/bin/sh\n");
    ::chmod(unreadable.c_str(), 0644);
    // Without any execute bit the exec is refused even to root, so this holds whoever runs the
    // test.
    EXPECT_EQ(exec_errno({unreadable}), EACCES);
    if (!other_formats_registered()) {
        EXPECT_EQ(exec_errno({t.put("plain", "no #! line\n")}), ENOEXEC);
    }
    // With no program to run there is no errno to report; -1 is neither success nor an errno
    // value.
    EXPECT_EQ(exec_errno({}), -1);
}

} // namespace
