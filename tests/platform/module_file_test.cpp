// The module loader takes only a whole module of this machine, named as a
// path: what it refuses and why, before anything in the file runs or is
// mapped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include "harness.h"
#include "kernel/printk.h"
#include "kernel/utsname.h"

namespace {

using orvik_test::Harness;

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A private directory, removed with its files.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/orvik-module-file.XXXXXX";
        path = ::mkdtemp(t) ? t : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string put(const std::string &name, const std::string &bytes) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// What the kernel log says after the last load.
std::string last_klog() {
    auto r = kernel::klog_records();
    return r.empty() ? "" : r.back();
}

// How many descriptors this process has open.
size_t open_fds() {
    size_t n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

template <typename T> std::string patched(std::string img, size_t off, T value) {
    std::memcpy(img.data() + off, &value, sizeof value);
    return img;
}

TEST(ModuleFile, RefusesWhatIsNotAWholeModuleOfThisMachine) {
    std::string mod = read_file(ORVIK_MODULE_PATH);
    ASSERT_GT(mod.size(), 100000u);
    Elf64_Ehdr eh;
    std::memcpy(&eh, mod.data(), sizeof eh);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        const char *what;
        std::string bytes;
        const char *reason; // what the log says after the file's name
    } cases[] = {
        {"empty", "", "is not an ELF file"},
        {"text", "#!/bin/sh\necho hello\n", "is not an ELF file"},
        {"cut inside the ELF header", mod.substr(0, 20),
         "is truncated: its ELF header ends past the end of the file"},
        {"cut inside the program headers", mod.substr(0, eh.e_phoff + 30),
         "is truncated: its program headers end past the end of the file"},
        {"cut inside the first segment", mod.substr(0, 4096), "is truncated: segment "},
        {"cut inside the section headers", mod.substr(0, mod.size() - 100),
         "is truncated: its section headers end past the end of the file"},
        {"section headers moved past the end",
         patched(mod, offsetof(Elf64_Ehdr, e_shoff), uint64_t(mod.size())),
         "is truncated: its section headers end past the end of the file"},
        {"32-bit", patched(mod, EI_CLASS, uint8_t(ELFCLASS32)),
         "is a 32-bit ELF file; modules of this machine are 64-bit x86-64 shared objects"},
        {"another machine", patched(mod, offsetof(Elf64_Ehdr, e_machine), uint16_t(EM_AARCH64)),
         "is built for another machine (ELF machine 183); this one loads x86-64 modules"},
        {"an object file", patched(mod, offsetof(Elf64_Ehdr, e_type), uint16_t(ET_REL)),
         "is an object file, not a shared object"},
        {"a core file", patched(mod, offsetof(Elf64_Ehdr, e_type), uint16_t(ET_CORE)),
         "is a core file, not a shared object"},
        {"a shared object that is not a module", read_file(ORVIK_NOT_A_MODULE_PATH),
         "is not a module: it does not define __this_module, cleanup_module"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.put("case.so", c.bytes);
        kernel::klog_clear();
        Harness h;
        EXPECT_EQ(h.load("", path.c_str()), -ENOEXEC);
        EXPECT_EQ(last_klog().rfind("<3>insmod: " + path + " " + c.reason, 0), 0u) << last_klog();
        EXPECT_EQ(std::getenv("ORVIK_TEST_CONSTRUCTOR_RAN"), nullptr);
    }
    // Not a file at all.
    Harness h;
    EXPECT_EQ(h.load("", dir.path.c_str()), -ENOEXEC);
    EXPECT_EQ(last_klog(), "<3>insmod: " + dir.path + " is a directory\n");
    EXPECT_EQ(h.load("", (dir.path + "/missing.so").c_str()), -ENOENT);
}

// Every cut of the module is refused (none faults the loader), down to the
// whole file, which loads.
TEST(ModuleFile, EveryTruncationIsRefused) {
    std::string mod = read_file(ORVIK_MODULE_PATH);
    TempDir dir;
    size_t step = mod.size() / 97;
    for (size_t len = 0; len < mod.size(); len += step) {
        SCOPED_TRACE(len);
        std::string path = dir.put("cut.so", mod.substr(0, len));
        Harness h;
        ASSERT_EQ(h.load("", path.c_str()), -ENOEXEC);
    }
    Harness h;
    ASSERT_EQ(h.load("", dir.put("whole.so", mod).c_str()), 0);
    EXPECT_EQ(h.unload(), 0);
}

// A name without a slash is a file of the working directory, never one
// found in the library path.
TEST(ModuleFile, ANameIsAFileOfTheWorkingDirectory) {
    TempDir dir;
    dir.put("mine.so", read_file(ORVIK_MODULE_PATH));
    char here[4096];
    ASSERT_TRUE(::getcwd(here, sizeof here));
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    {
        Harness h;
        EXPECT_EQ(h.load("", "mine.so"), 0);
        EXPECT_STREQ(h.mod() ? h.mod()->name : "", "orvik");
        EXPECT_EQ(h.unload(), 0);
        // The C library is in the library path, not here.
        kernel::klog_clear();
        EXPECT_EQ(h.load("", "libc.so.6"), -ENOENT);
        EXPECT_EQ(last_klog(), "<3>insmod: libc.so.6: No such file or directory\n");
    }
    ASSERT_EQ(::chdir(here), 0);
}

// Two modules loaded at once from files opened one after the other are
// two modules (the loader names each by its open file).
TEST(ModuleFile, TwoModulesAtOnce) {
    Harness a, b;
    ASSERT_EQ(a.load("", ORVIK_MODULE_PATH), 0);
    ASSERT_EQ(b.load("", ORVIK_MODULE2_PATH), 0);
    EXPECT_STREQ(a.mod()->name, "orvik");
    EXPECT_STREQ(b.mod()->name, "orvik2");
    EXPECT_EQ(b.unload(), 0);
    EXPECT_EQ(a.unload(), 0);
}

// A module of another release is refused from its file, as insmod refuses
// it: nothing of it runs (its constructors would at the mapping), and
// nothing of the refused load stays open, refused for whatever reason.
TEST(ModuleFile, AnotherReleaseIsRefusedBeforeAnythingOfItRuns) {
    ::unsetenv("ORVIK_TEST_MODULE_CONSTRUCTOR_RAN");
    size_t fds = open_fds();
    kernel::set_kernel_release("2.6.36");
    {
        kernel::klog_clear();
        Harness h;
        EXPECT_EQ(h.load("", ORVIK_CONSTRUCTOR_MODULE_PATH), -ENOEXEC);
        EXPECT_EQ(last_klog(), "<3>constructed: version magic '2.6.35' should be '2.6.36'\n");
        EXPECT_EQ(std::getenv("ORVIK_TEST_MODULE_CONSTRUCTOR_RAN"), nullptr);
        EXPECT_EQ(kernel::find_module("constructed"), nullptr);
        EXPECT_EQ(h.load("", ORVIK_MODULE_PATH), -ENOEXEC);
        EXPECT_EQ(last_klog(), "<3>orvik: version magic '2.6.35' should be '2.6.36'\n");
        EXPECT_EQ(h.load("", ORVIK_NOT_A_MODULE_PATH), -ENOEXEC);
        EXPECT_EQ(h.load("", "/nonexistent/module.so"), -ENOENT);
        EXPECT_EQ(open_fds(), fds);
    }
    // On its own release it loads, and its constructor runs then: the mark
    // above would have shown a run.
    kernel::set_kernel_release("2.6.35");
    Harness h;
    ASSERT_EQ(h.load("", ORVIK_CONSTRUCTOR_MODULE_PATH), 0);
    EXPECT_STREQ(std::getenv("ORVIK_TEST_MODULE_CONSTRUCTOR_RAN"), "1");
    EXPECT_EQ(h.unload(), 0);
    EXPECT_EQ(open_fds(), fds);
}

} // namespace
