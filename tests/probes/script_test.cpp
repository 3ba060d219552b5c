// Script functions outside a session: no time base, probefunc's fallbacks.
#include <cstring>
#include <gtest/gtest.h>
#include <new>

#include "generated/context.h"
#include "runtime/sym.h"
#include "runtime/task_finder.h"
#include "sim/machine.h"

namespace {

struct Ctx {
    Ctx() { c = new (std::calloc(1, sizeof(orvik::context))) orvik::context; }
    ~Ctx() {
        c->~context();
        std::free(c);
    }
    orvik::context *c;
};

TEST(Script, NoTimeBase) {
    sim::Machine m;
    Ctx x;
    x.c->nesting = -1;
    orvik::function_gettimeofday_ns(x.c);
    EXPECT_STREQ(x.c->last_error, "gettimeofday not initialized");
    EXPECT_STREQ(x.c->last_stmt, "identifier 'gettimeofday_ns' at "
                                 "/usr/share/orvik/tapset/vantlib/timestamp_gtod.vnt:21:10");
}

TEST(Script, ProbefuncFallbacks) {
    sim::Machine m;
    kernel::task_struct *t = m.user_task("hello");
    kernel::AsTask as(t);
    std::string long_name(300, 'f');
    std::string inline_pp = "process(\"/x\").inline(\"" + long_name + "\")";
    struct Case {
        const char *pp;
        bool regs;
        std::string want;
    } cases[] = {
        {"process(\"/x\").function(\"main@/x.c:3\").return", false, "main"},
        {inline_pp.c_str(), false, std::string(255, 'f')},
        {"end", false, ""},
        // No name in the probe point: the address, named from the tables
        // (none for a user address here: the region table is empty).
        {"end", true, "0x80483e4"},
    };
    Ctx x;
    kernel::pt_regs regs{};
    regs.ip = 0x080483e4;
    for (auto &k : cases) {
        x.c->nesting = -1;
        x.c->last_error = nullptr;
        x.c->probe_point = k.pp;
        x.c->regs = k.regs ? &regs : nullptr;
        x.c->regflags = k.regs ? orvik::_VNT_REGS_USER_FLAG : 0;
        orvik::function_probefunc(x.c);
        EXPECT_EQ(std::string(x.c->locals[0].function_probefunc.__retvalue), k.want) << k.pp;
    }
}

// The name is found after the first function(" of the probe point, else
// after the first inline(": the same result as a plain text search, here
// written out with strstr, on probe points with more than one '(' or
// near-misses of the text.
TEST(Script, ProbefuncTakesTheFirstCall) {
    sim::Machine m;
    const char *const pps[] = {
        "process(\"/a(b\").function(\"main@/a.c:3\").return",
        "process(\"/x\").function(main).function(\"f\")",
        "process(\"/x\").xfunction(\"g\")",
        "function(\"h\")",
        "unction(\"a\")",
        "(\"x\")",
        "process(\"/x\").inline(\"i\").function(\"j\")",
        "process(\"/x\").inline(\"k@k.c\")",
        "process(\"/x\").inline(k).inline(\"l\")",
        "process(\"/x\").function(",
        "process(\"/x\").function(\"",
        "function(\"a\"b\")",
        "((((\"",
        "",
    };
    Ctx x;
    for (const char *pp : pps) {
        std::string want;
        const char *start = std::strstr(pp, "function(\"");
        if (start)
            start += 10;
        else if ((start = std::strstr(pp, "inline(\"")))
            start += 8;
        for (; start && *start && *start != '"' && *start != '@'; ++start)
            want += *start;
        x.c->nesting = -1;
        x.c->last_error = nullptr;
        x.c->probe_point = pp;
        x.c->regs = nullptr;
        orvik::function_probefunc(x.c);
        EXPECT_EQ(std::string(x.c->locals[0].function_probefunc.__retvalue), want) << pp;
    }
}

TEST(Symbols, KernelAddressesGetNoName) {
    sim::Machine m;
    char buf[256];
    // While ".absolute" is not relocated it spans 0 to 8219, far below
    // every symbol: no kernel address is named.
    for (unsigned long a : {0x10ul, 0x201bul, 0x080483e4ul}) {
        orvik::_vnt_snprint_addr(buf, sizeof buf, a, orvik::_VNT_SYM_FLAGS_SYMBOL_ONLY, nullptr);
        char want[32];
        std::snprintf(want, sizeof want, "0x%lx", a);
        EXPECT_STREQ(buf, want);
    }
}

TEST(Symbols, UserAddressesThroughTheRegionTable) {
    sim::Machine m;
    kernel::task_struct *t = m.user_task("hello");
    char buf[256];
    // No region known: the address itself.
    orvik::_vnt_snprint_addr(buf, sizeof buf, 0x080483e4, 0, t);
    EXPECT_STREQ(buf, "0x80483e4");
    // With the executable's region in the table, the binary search names it.
    orvik::__vnt_tf_vma_entry e{};
    e.pid = t->tgid;
    e.vm_start = 0x08048000;
    e.vm_end = 0x0804b000;
    e.user = orvik::_vnt_modules[0];
    kernel::hlist_add_head(&e.hlist, &orvik::__vnt_tf_vma_map[orvik::__vnt_tf_vma_map_hash(t)]);
    struct Case {
        unsigned long addr;
        const char *want;
    } cases[] = {
        {0x080482b0, "0x80482b0"},      // below the first symbol
        {0x080482b8, "_init"},          // the first
        {0x080483e4, "main"},           // exact
        {0x080483ff, "main"},           // inside
        {0x08048400, "__libc_csu_fini"}, // the next one
        {0x0804a018, "dtor_idx.7023"},  // the last
        {0x0804a800, "dtor_idx.7023"},  // past the last: still the last
    };
    for (auto &k : cases) {
        orvik::_vnt_snprint_addr(buf, sizeof buf, k.addr, 0, t);
        EXPECT_STREQ(buf, k.want) << std::hex << k.addr;
    }
    kernel::hlist_del(&e.hlist);
}

} // namespace
