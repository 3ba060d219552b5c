// Which file -f NAME@LIB names (tools/orvik-gen/libpath.h): a soname is
// looked for in the order the loader looks, on programs and libraries
// made here (a 32-bit x86 image with just the dynamic entries that matter).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "libpath.h"

namespace {

// A 32-bit x86 image of type `type` whose dynamic section holds `tag`
// (DT_RPATH or DT_RUNPATH; 0: none) with the string `path`, and DT_NEEDED
// libc.so.6.
std::string image(uint16_t type, int32_t tag = 0, const std::string &path = "",
                  uint16_t machine = EM_386) {
    const std::string strtab = std::string("\0libc.so.6\0", 11) + path + '\0';
    const uint32_t phoff = sizeof(Elf32_Ehdr), dynoff = phoff + 2 * sizeof(Elf32_Phdr);
    std::vector<Elf32_Dyn> dyn;
    const uint32_t stroff = dynoff + 4 * sizeof(Elf32_Dyn);
    dyn.push_back({DT_STRTAB, {stroff}});
    dyn.push_back({DT_NEEDED, {1}});
    if (tag)
        dyn.push_back({tag, {11}});
    dyn.resize(4); // DT_NULL to the end
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_type = type;
    eh.e_machine = machine;
    eh.e_phoff = phoff;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 2;
    const uint32_t size = stroff + uint32_t(strtab.size());
    Elf32_Phdr load{PT_LOAD, 0, 0, 0, size, size, PF_R, 0x1000};
    Elf32_Phdr dynamic{PT_DYNAMIC, dynoff, dynoff, dynoff, 4 * sizeof(Elf32_Dyn),
                       4 * sizeof(Elf32_Dyn), PF_R, 4};
    std::string out(reinterpret_cast<char *>(&eh), sizeof eh);
    out.append(reinterpret_cast<char *>(&load), sizeof load);
    out.append(reinterpret_cast<char *>(&dynamic), sizeof dynamic);
    out.append(reinterpret_cast<char *>(dyn.data()), dyn.size() * sizeof(Elf32_Dyn));
    return out + strtab;
}

struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/orvik-libpath-test.XXXXXX";
        path = ::mkdtemp(t) ? t : "";
        for (const char *d : {"/a", "/b", "/c"})
            ::mkdir((path + d).c_str(), 0755);
    }
    ~Dir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    std::string put(const std::string &name, const std::string &bytes) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST(LibraryPath, FoundInTheLoadersOrder) {
    struct Case {
        const char *name;
        int32_t tag;              // of the program: DT_RPATH, DT_RUNPATH or none
        const char *path;         // its value
        const char *env;          // LD_LIBRARY_PATH (under the test's directory; null: unset)
        std::vector<const char *> has; // the directories with a libx.so.1
        const char *want;         // where it is found ("": nowhere)
    } cases[] = {
        {"RunpathOfTheProgram", DT_RUNPATH, "$ORIGIN/a", nullptr, {"a"}, "a"},
        {"BracedOrigin", DT_RUNPATH, "/nonexistent:${ORIGIN}/b", nullptr, {"b"}, "b"},
        {"TheEnvironmentBeforeTheRunpath", DT_RUNPATH, "$ORIGIN/a", "b", {"a", "b"}, "b"},
        {"TheRpathBeforeTheEnvironment", DT_RPATH, "$ORIGIN/a", "b", {"a", "b"}, "a"},
        {"TheEnvironmentAlone", 0, "", "c", {"c"}, "c"},
        {"NowhereItLooks", DT_RUNPATH, "$ORIGIN/a", nullptr, {"c"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        const std::string prog = d.put("prog", image(ET_EXEC, c.tag, c.path));
        for (const char *dir : c.has)
            d.put(std::string(dir) + "/libx.so.1", image(ET_DYN));
        if (c.env)
            ::setenv("LD_LIBRARY_PATH", (d.path + "/" + c.env).c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
        std::string error;
        std::string found = orvik_gen::find_library(prog, "libx.so.1", &error);
        ::unsetenv("LD_LIBRARY_PATH");
        if (*c.want) {
            EXPECT_EQ(found, d.path + "/" + c.want + "/libx.so.1") << error;
        } else {
            EXPECT_EQ(found, "");
            EXPECT_EQ(error.rfind("no library libx.so.1 for " + prog, 0), 0u) << error;
        }
    }
}

// A file of that name that is not a 32-bit x86 shared library is passed
// over, as the loader passes over one of another class or machine; given
// by path, it is refused with the reason.
TEST(LibraryPath, OnlyA32BitX86SharedLibrary) {
    Dir d;
    const std::string prog = d.put("prog", image(ET_EXEC, DT_RUNPATH, "$ORIGIN/a:$ORIGIN/b"));
    d.put("a/libx.so.1", image(ET_DYN, 0, "", EM_X86_64));
    d.put("b/libx.so.1", image(ET_DYN));
    std::string error;
    EXPECT_EQ(orvik_gen::find_library(prog, "libx.so.1", &error), d.path + "/b/libx.so.1");
    EXPECT_EQ(orvik_gen::find_library(prog, d.path + "/a/libx.so.1", &error), "");
    EXPECT_EQ(error, d.path + "/a/libx.so.1 is not a 32-bit x86 shared library");
    EXPECT_EQ(orvik_gen::find_library(prog, d.path + "/prog", &error), "");
    EXPECT_EQ(orvik_gen::needed_libraries(prog), std::vector<std::string>{"libc.so.6"});
}

TEST(LibraryPath, SplitAtTheLastAt) {
    std::string name, lib;
    EXPECT_FALSE(orvik_gen::split_library("main", &name, &lib));
    ASSERT_TRUE(orvik_gen::split_library("str*@libc.so.6", &name, &lib));
    EXPECT_EQ(name, "str*");
    EXPECT_EQ(lib, "libc.so.6");
    ASSERT_TRUE(orvik_gen::split_library("a@b@/x/liby.so", &name, &lib));
    EXPECT_EQ(name, "a@b");
    EXPECT_EQ(lib, "/x/liby.so");
}

} // namespace
