// Finding the program to trace and the module cache: lookups as exec does
// them, build ids, where the cache is, what is safe to load from it, what
// makes two modules the same, and how big the cache may grow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "module_cache.h"

namespace {

using namespace orvik::run;

// Owns a fresh directory and what the tests put in it; path is empty if the directory could not be
// made. The names given to put and dir are relative to it and their parent must exist already, so
// "sticky" is made before "sticky/mine".
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array, not a
        // literal.
        char t[] = "/tmp/orvik-cache-test.XXXXXX";
        path = ::mkdtemp(t) ? t : "";
    }
    // The owner gets full rights back first, since rm cannot empty a directory that its owner may
    // not write or search.
    ~TempDir() {
        (void)std::system(("chmod -R u+rwx '" + path + "'; rm -rf '" + path + "'").c_str());
    }
    // Writes the file, replacing one of the same name, and returns its full path. The temporary
    // stream is closed at the end of its statement, so the bytes are on file before the mode is
    // set. The mode needs its own chmod because the stream creates files with default permissions.
    std::string put(const std::string &name, const std::string &bytes, mode_t mode) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // The umask takes bits away from mkdir's mode: under 022, 0770 would become 0750 and the
    // directory would no longer be writable by its group. The chmod that follows sets the mode
    // exactly.
    std::string dir(const std::string &name, mode_t mode) const {
        std::string p = path + "/" + name;
        ::mkdir(p.c_str(), mode);
        ::chmod(p.c_str(), mode);
        return p;
    }
};

// Sets (or, with nullopt, removes) environment variables for a scope.
class Env {
  public:
    Env(std::initializer_list<std::pair<const char *, std::optional<std::string>>> vars) {
        for (auto &[k, v] : vars) {
            const char *old = std::getenv(k);
            // The old value is copied before the change, as setenv and unsetenv may invalidate the
            // pointer from getenv. An unset variable is kept as nullopt, apart from one set to the
            // empty string.
            saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
            if (v)
                ::setenv(k, v->c_str(), 1);
            else
                ::unsetenv(k);
        }
    }
    // Puts the values back in the order they were saved. A name should be listed once: a second
    // entry would have saved the value set by the first, and that would be restored last.
    ~Env() {
        for (auto &[k, v] : saved_)
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A candidate that exists but cannot be run does not end the search, but it changes the error:
// with a:b, "prog" gives "Permission denied" and "nothing" gives "command not found".
TEST(ModuleCache, ProgramsAreFoundAsExecFindsThem) {
    TempDir t;
    std::string a = t.dir("a", 0755), b = t.dir("b", 0755), c = t.dir("c", 0755);
    t.put("a/prog", "#!/bin/sh\n", 0644); // not executable: passed over
    t.dir("b/prog", 0755);                // a directory: passed over
    t.put("c/prog", "#!/bin/sh\n", 0755); // the one exec runs
    t.put("a/only", "#!/bin/sh\n", 0644); // found, but may not be run
    t.put("c/here", "#!/bin/sh\n", 0755);
    // The cases with "./here" need c as the working directory. The old one is kept so that the
    // test can leave c before TempDir removes it.
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(c.c_str()), 0);
    struct Case {
        std::optional<std::string> path;
        std::string prog;
        std::string found; // empty: refused with `why`
        std::string why;
    } cases[] = {
        {a + ":" + b + ":" + c, "prog", c + "/prog", ""},
        {a + ":" + c + ":" + b, "prog", c + "/prog", ""},
        {a + ":" + b, "prog", "", "prog: Permission denied"},
        {a, "only", "", "only: Permission denied"},
        {a + ":" + b, "nothing", "", "nothing: command not found"},
        // An empty entry is the working directory.
        {a + "::" + b, "here", "./here", ""},
        {a + ":", "here", "./here", ""},
        // A name with a slash is a path, wherever PATH points.
        {a, "./here", "./here", ""},
        {a, c + "/prog", c + "/prog", ""},
        {c, a + "/prog", "", a + "/prog: Permission denied"},
        {c, b + "/prog", "", b + "/prog: Is a directory"},
        {c, c + "/missing", "", c + "/missing: No such file or directory"},
        // PATH unset: the system's directories.
        {std::nullopt, "sh", "/bin/sh", ""},
    };
    for (const auto &c2 : cases) {
        SCOPED_TRACE(c2.prog + " in " + c2.path.value_or("(unset)"));
        // Lives for one turn of the loop, so PATH is back to its old value before the next case.
        Env env({{"PATH", c2.path}});
        std::string found, why;
        bool ok = resolve_program(c2.prog, &found, &why);
        // Success must come with a path and no reason, refusal with a reason and no path; an empty
        // `found` in the table stands for refusal.
        EXPECT_EQ(ok, !c2.found.empty());
        EXPECT_EQ(found, c2.found);
        EXPECT_EQ(why, c2.why);
    }
    // The loop uses EXPECT, which does not return, so a failed case still gets here.
    ASSERT_EQ(::chdir(cwd), 0);
}

// A 32-bit ELF executable with a build-id note in a note segment (and no
// section headers).
std::string elf32_with_note(const std::string &id) {
    // The file is the ELF header (52 bytes), one program header (32) and the note, which therefore
    // starts at offset 84.
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_386;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    Elf32_Nhdr n{4, uint32_t(id.size()), NT_GNU_BUILD_ID};
    std::string note(reinterpret_cast<char *>(&n), sizeof n);
    // The explicit length keeps the NUL that the name size of 4 counts. The id is padded to a
    // multiple of 4: 5 bytes get 3 more, and the outer % 4 makes the padding 0, not 4, when the id
    // already fits.
    note += std::string("GNU\0", 4) + id + std::string((4 - id.size() % 4) % 4, '\0');
    Elf32_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_filesz = uint32_t(note.size());
    return std::string(reinterpret_cast<char *>(&eh), sizeof eh) +
           std::string(reinterpret_cast<char *>(&ph), sizeof ph) + note;
}

TEST(ModuleCache, BuildIds) {
    TempDir t;
    std::string with = elf32_with_note("\x12\x34\xab\xcd\xef");
    EXPECT_EQ(read_build_id(t.put("with", with, 0755)), "1234abcdef");
    // The note is 12 + 4 + 8 = 24 bytes, the last 3 of them padding. Cutting 6 also loses 3 bytes
    // of the id, while the headers still promise all of it; the answer must be empty, not a
    // shortened id.
    EXPECT_EQ(read_build_id(t.put("cut", with.substr(0, with.size() - 6), 0755)), "");
    EXPECT_EQ(read_build_id(t.put("text", "#!/bin/sh\n", 0755)), "");
    EXPECT_EQ(read_build_id(t.path + "/missing"), "");
    // This test program itself: gcc and ld give it a build id.
    std::string self = read_build_id("/proc/self/exe");
    // 16 hex digits are 8 bytes, a loose lower bound because the id's length depends on the
    // linker's hash style.
    EXPECT_GE(self.size(), 16u);
}

TEST(ModuleCache, WhereTheCacheIs) {
    struct Case {
        std::optional<std::string> xdg, home, sudo_uid;
        std::string want; // "" : the user's home directory's .cache/orvik
    } cases[] = {
        {"/x/cache", "/h", std::nullopt, "/x/cache/orvik"},
        {"/x//cache/", "/h", std::nullopt, "/x/cache/orvik"},
        {"relative", "/h", std::nullopt, "/h/.cache/orvik"},
        {std::nullopt, "/h", std::nullopt, "/h/.cache/orvik"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        // Root under sudo: root's, whatever the invoking user's says.
        {"/x/cache", "/h", "1000", ::geteuid() == 0 ? "" : "/x/cache/orvik"},
        {"/x/cache", "/h", "0", "/x/cache/orvik"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xdg.value_or("-") + " " + c.home.value_or("-") + " " +
                     c.sudo_uid.value_or("-"));
        Env env({{"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}, {"SUDO_UID", c.sudo_uid}});
        std::string dir = cache_dir();
        if (c.want.empty()) {
            // "/.cache/orvik" is 13 characters. The home directory itself depends on who runs the
            // test, so just the ending is compared.
            EXPECT_EQ(dir.size() > 13 ? dir.substr(dir.size() - 13) : dir, "/.cache/orvik");
            // The directory must not come from the HOME of the case, which matters for root under
            // sudo, where HOME is "/h".
            EXPECT_NE(dir.rfind("/h/", 0), 0u);
        } else {
            EXPECT_EQ(dir, c.want);
        }
    }
}

TEST(ModuleCache, OnlyWhatNoOtherUserCouldHaveWritten) {
    TempDir t;
    ASSERT_EQ(::chmod(t.path.c_str(), 0700), 0);
    std::string ok = t.dir("ok", 0700);
    // 0770 opens the directory to its group alone and 0757 to others alone, so each write bit is
    // tested by itself.
    std::string group = t.dir("group", 0770), others = t.dir("others", 0757);
    // With the sticky bit, users cannot rename or remove each other's entries. Such a directory is
    // accepted above the one asked about, but not as that directory, since anyone may still add
    // files to it.
    std::string sticky = t.dir("sticky", 01777);
    std::string inside_sticky = t.dir("sticky/mine", 0700);
    std::string below_open = t.dir("others/mine", 0700);
    EXPECT_EQ(unsafe_dir(ok), "");
    EXPECT_EQ(unsafe_dir(inside_sticky), ""); // as under /tmp
    EXPECT_EQ(unsafe_dir(group), group + " is writable by others");
    EXPECT_EQ(unsafe_dir(others), others + " is writable by others");
    EXPECT_EQ(unsafe_dir(sticky), sticky + " is writable by others");
    // The directory itself is private, but whoever can write its parent could swap it for another.
    // The message names the parent at fault.
    EXPECT_EQ(unsafe_dir(below_open), others + " is writable by others");
    // A link is judged where it is and where it leads.
    ASSERT_EQ(::symlink(below_open.c_str(), (ok + "/link").c_str()), 0);
    EXPECT_EQ(unsafe_dir(ok + "/link"), others + " is writable by others");
    ASSERT_EQ(::symlink(inside_sticky.c_str(), (ok + "/good").c_str()), 0);
    EXPECT_EQ(unsafe_dir(ok + "/good"), "");

    std::string mine = t.put("ok/m.so", "x", 0600);
    EXPECT_EQ(unsafe_file(mine), "");
    EXPECT_EQ(unsafe_file(t.put("ok/r.so", "x", 0644)), "");
    EXPECT_EQ(unsafe_file(t.put("ok/g.so", "x", 0660)), t.path + "/ok/g.so is writable by others");
    EXPECT_EQ(unsafe_file(t.put("ok/o.so", "x", 0602)), t.path + "/ok/o.so is writable by others");
    EXPECT_EQ(unsafe_file(ok + "/none.so"), "missing");
    ASSERT_EQ(::symlink(mine.c_str(), (ok + "/l.so").c_str()), 0);
    // Unlike a directory, a file is refused when it is a link, even one leading to a file that
    // passed above.
    EXPECT_EQ(unsafe_file(ok + "/l.so"), ok + "/l.so is a symbolic link");
    EXPECT_EQ(unsafe_file(ok), ok + " is not a regular file");
    // Only root can give files away. The modes stay private here, so the owner is the one reason
    // left to refuse.
    if (::geteuid() == 0) {
        std::string theirs = t.put("ok/t.so", "x", 0600);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(unsafe_file(theirs), theirs + " belongs to another user (uid 65534)");
        std::string their_dir = t.dir("theirs", 0700);
        ASSERT_EQ(::chown(their_dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(unsafe_dir(their_dir), their_dir + " belongs to another user (uid 65534)");
    }
}

TEST(ModuleCache, WhatMakesTwoModulesTheSame) {
    TempDir t;
    std::string prog = t.put("prog", elf32_with_note("\x01\x02\x03\x04"), 0755);
    std::string copy = t.put("copy", elf32_with_note("\x01\x02\x03\x04"), 0755);
    std::string plain = t.put("plain", "#!/bin/sh\necho 1\n", 0755);
    std::string builder = t.put("orvik-build", "#!/bin/sh\n", 0755);
    ModuleRequest r{prog, {"main"}};
    std::string name = cache_name(r, builder);
    // The four id bytes give 8 hex digits and a dash, the 9 characters counted in the size below.
    EXPECT_EQ(name.rfind("01020304-", 0), 0u) << name;
    EXPECT_EQ(name.size(), 9 + 16 + 3u);
    EXPECT_EQ(cache_name(r, builder), name);
    // The same program through another path is the same file.
    EXPECT_EQ(cache_name({t.path + "/./prog", {"main"}}, builder), name);
    // Another path, other functions, another builder: other modules.
    EXPECT_NE(cache_name({copy, {"main"}}, builder), name);
    EXPECT_NE(cache_name({prog, {"main", "helper"}}, builder), name);
    EXPECT_NE(cache_name({prog, {"helper"}}, builder), name);
    // Simply joining the names would give "mainhelper" for both requests, so the boundaries
    // between names must count too.
    EXPECT_NE(cache_name({prog, {"main", "helper"}}, builder),
              cache_name({prog, {"mainhelper"}}, builder));
    // The pattern counts as written, not as the functions it might match.
    EXPECT_NE(cache_name({prog, {"parse_*"}}, builder), cache_name({prog, {"parse_a"}}, builder));
    std::string other_builder = t.put("other-build", "#!/bin/sh\n# changed\n", 0755);
    EXPECT_NE(cache_name(r, other_builder), name);
    // Without a build id: the bytes decide.
    std::string p1 = cache_name({plain, {"main"}}, builder);
    EXPECT_EQ(p1.rfind("nobuildid-", 0), 0u) << p1;
    // Same path and same length, with one digit changed, so neither path nor size can tell the two
    // apart.
    t.put("plain", "#!/bin/sh\necho 2\n", 0755);
    EXPECT_NE(cache_name({plain, {"main"}}, builder), p1);
}

// A module that probes a library is good for that build of it only: the
// key follows the library's build id (its bytes, without one), found by
// path or by soname as the program's loader finds it.
TEST(ModuleCache, TheKeyFollowsTheProbedLibraries) {
    TempDir t;
    std::string builder = t.put("orvik-build", "#!/bin/sh\n", 0755);
    std::string prog = t.put("prog", elf32_with_note("\x01\x02\x03\x04"), 0755);
    auto shared = [](std::string elf) {
        elf[offsetof(Elf32_Ehdr, e_type)] = char(ET_DYN);
        return elf;
    };
    std::string lib = t.put("libx.so.1", shared(elf32_with_note("\x0a\x0b")), 0755);
    const std::string by_path = "f@" + lib;
    std::string before = cache_name({prog, {by_path}}, builder);
    EXPECT_EQ(before.rfind("01020304-", 0), 0u) << before;
    EXPECT_NE(before, cache_name({prog, {"f"}}, builder));
    ::unlink(lib.c_str());
    t.put("libx.so.1", shared(elf32_with_note("\x0c\x0d")), 0755);
    std::string after = cache_name({prog, {by_path}}, builder);
    EXPECT_NE(after, before);
    // By soname, through LD_LIBRARY_PATH: the same file, the same change.
    ::setenv("LD_LIBRARY_PATH", t.path.c_str(), 1);
    std::string by_name = cache_name({prog, {"f@libx.so.1"}}, builder);
    ::unlink(lib.c_str());
    t.put("libx.so.1", shared(elf32_with_note("\x0e\x0f")), 0755);
    EXPECT_NE(cache_name({prog, {"f@libx.so.1"}}, builder), by_name);
    ::unsetenv("LD_LIBRARY_PATH");
}

// The modules of an installed orvik lie in ../lib/orvik beside bin/, those
// of a build tree in ../module beside tools/: the key names the ones that
// builder links.
TEST(ModuleCache, TheObjectsTheBuilderLinks) {
    TempDir t;
    for (const char *d : {"usr", "usr/bin", "usr/lib", "usr/lib/orvik", "build", "build/tools"})
        t.dir(d, 0755);
    std::string installed = t.put("usr/bin/orvik-build", "#!/bin/sh\n", 0755);
    std::string tree = t.put("build/tools/orvik-build", "#!/bin/sh\n", 0755);
    t.put("usr/lib/orvik/liborvik_module_base.a", "!<arch>\n", 0644);
    EXPECT_EQ(module_objects(installed), t.path + "/usr/bin/../lib/orvik/liborvik_module_base.a");
    EXPECT_EQ(module_objects(tree), t.path + "/build/tools/../module/liborvik_module_base.a");
    // The key follows the objects: new ones, another module.
    std::string prog = t.put("prog", elf32_with_note("\x05\x06\x07\x08"), 0755);
    std::string before = cache_name({prog, {"main"}}, installed);
    ::unlink((t.path + "/usr/lib/orvik/liborvik_module_base.a").c_str());
    t.put("usr/lib/orvik/liborvik_module_base.a", "!<arch>\nnew objects\n", 0644);
    EXPECT_NE(cache_name({prog, {"main"}}, installed), before);
}

TEST(ModuleCache, TheCachesLimitFromItsSetting) {
    constexpr uint64_t K = 1024, M = K * K, G = M * K;
    struct Case {
        const char *setting;
        uint64_t bytes;
        bool warned;
    } cases[] = {
        {nullptr, G, false},
        {"0", 0, false},
        {"4096", 4096, false},
        {"64K", 64 * K, false},
        {"500M", 500 * M, false},
        {"500m", 500 * M, false},
        {"2G", 2 * G, false},
        {"1.5G", 3 * G / 2, false},
        {"2GB", 2 * G, false},
        {"2GiB", 2 * G, false},
        {"1T", 1024 * G, false},
        {".5M", M / 2, false},
        {"", G, true},
        {"lots", G, true},
        {"G", G, true},
        {"-1G", G, true},
        {"2 G", G, true},
        {"1e9", G, true},
        {"2P", G, true},
        {"99999999999T", G, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        std::string warning;
        EXPECT_EQ(cache_limit(c.setting, &warning), c.bytes);
        if (c.warned)
            EXPECT_EQ(warning, std::string("ORVIK_CACHE_MAX=") + c.setting +
                                   " is not a size (such as 500M or 2G; 0: no limit): the cache "
                                   "is kept to 1G");
        else
            EXPECT_EQ(warning, "");
    }
}

// A cache directory of modules last used at known times, with what builds
// leave: one of a process that is gone, one of a build going on (ours).
struct Cache {
    TempDir t;
    std::string dir = t.dir("orvik", 0700);
    pid_t gone = 0;
    std::string module(const std::string &name, time_t used, size_t size) {
        std::string p = t.put("orvik/" + name, std::string(size, 'm'), 0600);
        const timespec times[2] = {{used, 0}, {used, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        return p;
    }
    uint64_t bytes(const std::string &name) const {
        struct stat st;
        return ::lstat((dir + "/" + name).c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
    }
    Cache() {
        gone = ::fork();
        if (gone == 0)
            _exit(0);
        int st;
        ::waitpid(gone, &st, 0);
        module("a.so", 1000, 20000);
        module("b.so", 2000, 20000);
        module("c.so", 3000, 20000);
        module("d.so", 4000, 20000);
        module(".building-" + std::to_string(gone) + "-e.so", 500, 20000);
        module(".building-" + std::to_string(::getpid()) + "-f.so", 500, 20000);
        t.put("orvik/notes.txt", std::string(20000, 'n'), 0600);
    }
    std::string left() const {
        std::string names;
        for (const char *n : {"a.so", "b.so", "c.so", "d.so", "notes.txt"})
            if (bytes(n))
                names += std::string(n) + " ";
        if (bytes(".building-" + std::to_string(gone) + "-e.so"))
            names += "stopped ";
        if (bytes(".building-" + std::to_string(::getpid()) + "-f.so"))
            names += "going-on ";
        return names;
    }
};

TEST(ModuleCache, TrimmedLeastRecentlyUsedFirst) {
    Cache c;
    ASSERT_GT(c.bytes("a.so"), 0u);
    const uint64_t each = c.bytes("a.so");
    struct Case {
        const char *what;
        uint64_t limit;
        std::string keep;
        const char *left;
        size_t modules_removed;
    } cases[] = {
        {"no limit: only what a stopped build left goes", 0, "",
         "a.so b.so c.so d.so notes.txt going-on ", 0},
        {"room for all four", 4 * each, "", "a.so b.so c.so d.so notes.txt going-on ", 0},
        {"room for two: the two used last stay", 2 * each, "", "c.so d.so notes.txt going-on ", 2},
        {"the module kept stays, however old", 2 * each, "a.so", "a.so d.so notes.txt going-on ",
         2},
        {"room for none: the kept one alone", 1, "b.so", "b.so notes.txt going-on ", 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Cache fresh;
        std::string keep = k.keep.empty() ? "" : fresh.dir + "/" + k.keep;
        CacheUse removed = trim_cache(fresh.dir, k.limit, keep);
        EXPECT_EQ(fresh.left(), k.left);
        EXPECT_EQ(removed.modules, k.modules_removed);
        EXPECT_EQ(removed.bytes, (k.modules_removed + 1) * each);
    }
}

TEST(ModuleCache, CleaningRemovesEveryModule) {
    Cache c;
    const uint64_t each = c.bytes("a.so");
    CacheUse removed;
    std::string why;
    EXPECT_TRUE(clean_cache(c.dir, &removed, &why)) << why;
    // A build going on keeps its file; what is not a module stays.
    EXPECT_EQ(c.left(), "notes.txt going-on ");
    EXPECT_EQ(removed.modules, 4u);
    EXPECT_EQ(removed.bytes, 5 * each);
    // Nothing there, or no cache at all: nothing to do.
    EXPECT_TRUE(clean_cache(c.dir, &removed, &why));
    EXPECT_EQ(removed.modules, 0u);
    EXPECT_TRUE(clean_cache(c.t.path + "/none", &removed, &why));
    EXPECT_EQ(removed.modules, 0u);
}

// A cache directory below one that another user owns is refused, naming
// the directory that user owns: they could put another in its place.
TEST(ModuleCache, ADirectoryOfAnotherUserAboveTheCache) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user takes root";
    TempDir t;
    ASSERT_EQ(::chmod(t.path.c_str(), 0700), 0);
    std::string theirs = t.dir("theirs", 0755);
    std::string mine = t.dir("theirs/cache", 0700);
    std::string deeper = t.dir("theirs/cache/orvik", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(unsafe_dir(mine), theirs + " belongs to another user (uid 65534)");
    EXPECT_EQ(unsafe_dir(deeper), theirs + " belongs to another user (uid 65534)");
    // Reached through a link of ours, it is still theirs.
    ASSERT_EQ(::symlink(deeper.c_str(), (t.path + "/link").c_str()), 0);
    EXPECT_EQ(unsafe_dir(t.path + "/link"), theirs + " belongs to another user (uid 65534)");
}

// A module given with -m is loaded only from where no other user could
// have put it: the file, the directories and the links on its way.
TEST(ModuleCache, AModuleGivenByPathFollowsTheCachesRules) {
    TempDir t;
    ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
    std::string ok = t.put("m.so", "x", 0644);
    std::string open_dir = t.dir("open", 0777), group_dir = t.dir("group", 0775);
    std::string sticky = t.dir("sticky", 01777);
    std::string in_open = t.put("open/m.so", "x", 0644);
    std::string in_group = t.put("group/m.so", "x", 0644);
    std::string in_sticky = t.put("sticky/m.so", "x", 0644);
    ASSERT_EQ(::symlink(in_sticky.c_str(), (t.path + "/to-sticky.so").c_str()), 0);
    ASSERT_EQ(::symlink(in_open.c_str(), (t.path + "/to-open.so").c_str()), 0);
    ASSERT_EQ(::symlink(open_dir.c_str(), (t.path + "/open-link").c_str()), 0);
    struct Case {
        std::string path, why;
    } cases[] = {
        {ok, ""},
        {in_sticky, ""}, // as in /tmp: nobody else may replace it
        {t.path + "/to-sticky.so", ""},
        {t.put("g.so", "x", 0664), t.path + "/g.so is writable by others"},
        {t.put("o.so", "x", 0646), t.path + "/o.so is writable by others"},
        {in_open, open_dir + " is writable by others"},
        {in_group, group_dir + " is writable by others"},
        {t.path + "/to-open.so", open_dir + " is writable by others"},
        {t.path + "/open-link/m.so", open_dir + " is writable by others"},
        {t.path, t.path + " is not a regular file"},
        {t.path + "/none.so", t.path + "/none.so: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(unsafe_module(c.path), c.why);
    }
    // A name without a slash is the file of the working directory.
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(open_dir.c_str()), 0);
    EXPECT_EQ(unsafe_module("m.so"), open_dir + " is writable by others");
    ASSERT_EQ(::chdir(t.path.c_str()), 0);
    EXPECT_EQ(unsafe_module("m.so"), "");
    ASSERT_EQ(::chdir(cwd), 0);

    if (::geteuid() != 0)
        return;
    // Another user's file, directory or link: any of them could change
    // what is loaded.
    std::string theirs = t.put("theirs.so", "x", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(unsafe_module(theirs), theirs + " belongs to another user (uid 65534)");
    std::string their_dir = t.dir("their-dir", 0755);
    std::string in_theirs = t.put("their-dir/m.so", "x", 0644);
    ASSERT_EQ(::chown(their_dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(unsafe_module(in_theirs), their_dir + " belongs to another user (uid 65534)");
    std::string link = t.path + "/their-link.so";
    ASSERT_EQ(::symlink(ok.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(unsafe_module(link), link + " belongs to another user (uid 65534)");
    std::string their_sticky_file = t.put("sticky/t.so", "x", 0644);
    ASSERT_EQ(::chown(their_sticky_file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(unsafe_module(their_sticky_file),
              their_sticky_file + " belongs to another user (uid 65534)");
}

} // namespace
