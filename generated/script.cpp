// The compiled script: the bodies of its probes and the library functions
// they call. One entry body (probe_1999) and one return body (probe_2000)
// serve every probed function, told apart by the probe point the frame
// hands them; the table that pairs them (vant_probes) is the target
// description's. Every value lives in the CPU's context; functions take
// their arguments from and leave their results in their frame of `locals`.
//
// Lock order: s__indent_counters_lock, then s__indent_timestamps_lock (the
// order of probe_locks), then _vnt_print_lock (a print buffer that fills up
// while a body holds the arrays is flushed at once).
#include <cstddef>
#include <cstring>

#include "generated/context.h"
#include "generated/target.h"
#include "kernel/sched.h"
#include "kernel/string.h"
#include "runtime/arith.h"
#include "runtime/loc2c-runtime.h"
#include "runtime/print.h"
#include "runtime/string.h"
#include "runtime/sym.h"
#include "runtime/time.h"
#include "runtime/vsprintf.h"
#include "runtime/vsprintf_fixed.h"

namespace orvik {

vnt_globals global;

#define LIB(file_pos) ORVIK_TAPSET_DIR "vantlib/" file_pos

namespace {

const char *const MAXACTION_EXCEEDED = "MAXACTION exceeded";
const char *const MAXNESTING_EXCEEDED = "MAXNESTING exceeded";
const char *const ARRAY_OVERFLOW = "Array overflow, check MAXMAPENTRIES";

// Charges n statements; false (with the error set) when the budget ran out.
bool charge(context *c, int n, const char *stmt) {
    c->actionremaining -= n;
    if (c->actionremaining <= 0) {
        c->last_error = MAXACTION_EXCEEDED;
        c->last_stmt = stmt;
        return false;
    }
    return true;
}

// A callee's entry: names its location, refuses a call that would reach
// MAXNESTING, and otherwise takes the next depth.
bool enter(context *c, const char *stmt) {
    c->last_stmt = stmt;
    if (c->nesting + 1 >= MAXNESTING) {
        c->last_error = MAXNESTING_EXCEEDED;
        return false;
    }
    c->nesting++;
    return true;
}

bool failed(const context *c) { return c->last_error && c->last_error[0]; }

// The first place in s of `word` followed by (" -- what strstr(s, word + "(\"")
// finds -- looked up by its '(' (the only one in the text sought, so the
// earliest '(' that fits starts the earliest match): strchr finds the few
// '(' of a probe point faster than a general search finds the text.
const char *find_call(const char *s, const char *word, size_t len) {
    for (const char *p = s; (p = std::strchr(p, '(')) != nullptr; ++p)
        if (size_t(p - s) >= len && p[1] == '"' && std::memcmp(p - len, word, len) == 0)
            return p - len;
    return nullptr;
}

// The frame of the function running at the current depth, and of the one
// the current code is about to call.
function_locals &frame(context *c) { return c->locals[c->nesting]; }
function_locals &callee(context *c) { return c->locals[c->nesting + 1]; }

const vnt_probe_lock probe_locks[] = {
    {&global.s__indent_counters_lock, 1},
    {&global.s__indent_timestamps_lock, 1},
};

// probe_locks taken and let go, with the locks named for the lock analysis
// (which cannot follow the table).
unsigned lock_probe_locks()
    TRY_ACQUIRE(1, global.s__indent_counters_lock, global.s__indent_timestamps_lock)
        NO_THREAD_SAFETY_ANALYSIS {
    return vnt_lock_probe(probe_locks, 2);
}
void unlock_probe_locks()
    RELEASE(global.s__indent_counters_lock, global.s__indent_timestamps_lock)
        NO_THREAD_SAFETY_ANALYSIS {
    vnt_unlock_probe(probe_locks, 2);
}

} // namespace

void function_tid(context *c) {
    if (!enter(c, "identifier 'tid' at " LIB("context.vnt:52:10")))
        return;
    auto &l = frame(c).function_tid;
    l.__retvalue = 0;
    l.__retvalue = int64_t(current()->pid);
    c->nesting--;
}

void function_execname(context *c) {
    if (!enter(c, "identifier 'execname' at " LIB("context.vnt:32:10")))
        return;
    auto &l = frame(c).function_execname;
    l.__retvalue[0] = '\0';
    strlcpy(l.__retvalue, current()->comm, MAXSTRINGLEN);
    c->nesting--;
}

void function_pp(context *c) {
    if (!enter(c, "identifier 'pp' at " LIB("context.vnt:219:10")))
        return;
    auto &l = frame(c).function_pp;
    l.__retvalue[0] = '\0';
    strlcpy(l.__retvalue, c->probe_point ? c->probe_point : "", MAXSTRINGLEN);
    c->nesting--;
}

void function_gettimeofday_ns(context *c) {
    if (!enter(c, "identifier 'gettimeofday_ns' at " LIB("timestamp_gtod.vnt:21:10")))
        return;
    auto &l = frame(c).function_gettimeofday_ns;
    l.__retvalue = 0;
    l.__retvalue = _vnt_gettimeofday_ns();
    if (l.__retvalue < 0)
        c->last_error = "gettimeofday not initialized";
    c->nesting--;
}

void function_gettimeofday_us(context *c) {
    if (!enter(c, "identifier 'gettimeofday_us' at " LIB("timestamp_gtod.vnt:35:10")))
        return;
    auto &l = frame(c).function_gettimeofday_us;
    l.__retvalue = 0;
    l.__tmp0 = 0;
    function_gettimeofday_ns(c);
    if (failed(c))
        goto out;
    l.__tmp0 = callee(c).function_gettimeofday_ns.__retvalue;
    {
        const char *err = nullptr;
        l.__retvalue = _vnt_div64(&err, l.__tmp0, 1000);
        if (err) {
            c->last_error = err;
            goto out;
        }
    }
    charge(c, 1, "keyword at " LIB("timestamp_gtod.vnt:36:3"));
out:
    c->nesting--;
}

void function___indent_timestamp(context *c) {
    if (!enter(c, "identifier '__indent_timestamp' at " LIB("indent-default.vnt:1:10")))
        return;
    auto &l = frame(c).function___indent_timestamp;
    l.__retvalue = 0;
    function_gettimeofday_us(c);
    if (failed(c))
        goto out;
    l.__retvalue = callee(c).function_gettimeofday_us.__retvalue;
    charge(c, 1, "keyword at " LIB("indent-default.vnt:1:33"));
out:
    c->nesting--;
}

void function__generic_indent(context *c) {
    if (!enter(c, "identifier '_generic_indent' at " LIB("indent.vnt:3:10")))
        return;
    auto &l = frame(c).function__generic_indent;
    l.__retvalue[0] = '\0';
    l.ts = 0;
    l.x = 0;
    function___indent_timestamp(c);
    if (failed(c))
        goto out;
    l.ts = callee(c).function___indent_timestamp.__retvalue;
    if (!charge(c, 2, "keyword at " LIB("indent.vnt:6:3")))
        goto out;
    if (_vnt_map_get_ii(global.s__indent_counters, l.idx) == 0) {
        c->last_stmt = "identifier '_indent_timestamps' at " LIB("indent.vnt:6:32");
        if (_vnt_map_set_ii(global.s__indent_timestamps, l.idx, l.ts) != 0) {
            c->last_error = ARRAY_OVERFLOW;
            goto out;
        }
        if (!charge(c, 1, "identifier '_indent_timestamps' at " LIB("indent.vnt:6:32")))
            goto out;
    }
    l.x = _vnt_map_get_ii(global.s__indent_counters, l.idx) + (l.delta > 0 ? l.delta : 0);
    c->last_stmt = "identifier '_indent_counters' at " LIB("indent.vnt:10:3");
    if (_vnt_map_set_ii(global.s__indent_counters, l.idx,
                        _vnt_map_get_ii(global.s__indent_counters, l.idx) + l.delta) != 0) {
        c->last_error = ARRAY_OVERFLOW;
        goto out;
    }
    _vnt_snprintf<"%6lld %s:%-*s">(l.__retvalue, MAXSTRINGLEN,
                  (long long)(l.ts - _vnt_map_get_ii(global.s__indent_timestamps, l.idx)), l.desc,
                  int(l.x > 0 ? l.x - 1 : 0), "");
    charge(c, 3, "keyword at " LIB("indent.vnt:12:3"));
out:
    c->nesting--;
}

void function_thread_indent(context *c) {
    if (!enter(c, "identifier 'thread_indent' at " LIB("indent.vnt:27:10")))
        return;
    auto &l = frame(c).function_thread_indent;
    l.__retvalue[0] = '\0';
    function_tid(c);
    if (failed(c))
        goto out;
    l.__tmp0 = callee(c).function_tid.__retvalue;
    function_execname(c);
    if (failed(c))
        goto out;
    _vnt_string_copy(l.__tmp2, callee(c).function_execname.__retvalue);
    function_tid(c);
    if (failed(c))
        goto out;
    l.__tmp3 = callee(c).function_tid.__retvalue;
    l.__tmp5 = l.delta;
    {
        // The thread description goes straight where the callee reads it:
        // formatting it into the scratch __tmp4 and copying that through
        // __tmp1 into desc would leave desc the very same bytes (the text
        // is cut to 255 bytes and terminated by the format itself).
        auto &args = callee(c).function__generic_indent;
        args.idx = l.__tmp0;
        _vnt_snprintf<"%s(%lld)">(args.desc, MAXSTRINGLEN, l.__tmp2, (long long)l.__tmp3);
        args.delta = l.__tmp5;
    }
    function__generic_indent(c);
    if (failed(c))
        goto out;
    _vnt_string_copy(l.__retvalue, callee(c).function__generic_indent.__retvalue);
    charge(c, 1, "keyword at " LIB("indent.vnt:29:3"));
out:
    c->nesting--;
}

void function_probefunc(context *c) {
    if (!enter(c, "identifier 'probefunc' at " LIB("context-symbols.vnt:90:10")))
        return;
    auto &l = frame(c).function_probefunc;
    l.__retvalue[0] = '\0';
    const char *pp = c->probe_point ? c->probe_point : "";
    const char *start = find_call(pp, "function", 8);
    if (start)
        start += std::strlen("function(\"");
    else if ((start = find_call(pp, "inline", 6)))
        start += std::strlen("inline(\"");
    if (start) {
        int i = 0;
        while (i < MAXSTRINGLEN - 1 && start[i] && start[i] != '"' && start[i] != '@') {
            l.__retvalue[i] = start[i];
            ++i;
        }
        l.__retvalue[i] = '\0';
    } else if (c->regs) {
        bool user = c->regflags & _VNT_REGS_USER_FLAG;
        _vnt_snprint_addr(l.__retvalue, MAXSTRINGLEN, c->regs->ip, _VNT_SYM_FLAGS_SYMBOL_ONLY,
                          user ? current() : nullptr);
        if (l.__retvalue[0] == '.')
            std::memmove(l.__retvalue, l.__retvalue + 1, std::strlen(l.__retvalue));
    }
    c->nesting--;
}

void function__dwarf_tvar_get_return_0(context *c) {
    if (!enter(c, "identifier '$$return' at or-vik.vnt:8:60"))
        return;
    auto &l = frame(c).function__dwarf_tvar_get_return_0;
    l.__retvalue = 0;
    l.__retvalue = int64_t(int32_t(ursl_fetch32(url_i386, 9, 3 /* EM_386 */, 0)));
    c->nesting--;
}

// The probe bodies print thread_indent's result, and probe_1999 pp's, from
// the callee's frame instead of copying them into __tmp0 and __tmp2 first:
// a copy would be the same bytes, and nothing writes over them before the
// print. After thread_indent the bodies call only functions (pp,
// probefunc, the $$return fetch) whose frames, in the same entry of
// `locals`, end before thread_indent's __retvalue begins; pp's result is
// printed before anything else is called.
static_assert(offsetof(function_thread_indent_locals, __retvalue) >= sizeof(function_pp_locals));
static_assert(offsetof(function_thread_indent_locals, __retvalue) >=
              sizeof(function_probefunc_locals));
static_assert(offsetof(function_thread_indent_locals, __retvalue) >=
              sizeof(function__dwarf_tvar_get_return_0_locals));

// The two user-space probe bodies have every script function they call
// expanded into them (flatten); the functions stay callable on their own.
[[gnu::flatten]] void probe_1999(context *c) {
    auto &l = c->probe_locals.probe_1999;
    if (!lock_probe_locks())
        return;
    l.__tmp0[0] = l.__tmp2[0] = l.__tmp3[0] = l.__tmp4[0] = '\0';
    callee(c).function_thread_indent.delta = 1;
    function_thread_indent(c);
    if (failed(c))
        goto out;
    function_pp(c);
    if (failed(c))
        goto out;
    // The third field, formatted straight into __tmp3 rather than into the
    // scratch __tmp4 and copied: the same bytes.
    _vnt_snprintf<"">(l.__tmp3, MAXSTRINGLEN);
    _vnt_printf<"USER, %s %s %s\n">(callee(c).function_thread_indent.__retvalue,
                                    callee(c).function_pp.__retvalue, l.__tmp3);
    charge(c, 1, "identifier 'printf' at or-vik.vnt:4:2");
out:
    unlock_probe_locks();
    vnt_print_flush(_vnt_this_pbuf());
}

[[gnu::flatten]] void probe_2000(context *c) {
    auto &l = c->probe_locals.probe_2000;
    if (!lock_probe_locks())
        return;
    l.__tmp0[0] = l.__tmp2[0] = l.__tmp3[0] = l.__tmp5[0] = '\0';
    l.__tmp1 = -1;
    l.__tmp4 = 0;
    callee(c).function_thread_indent.delta = l.__tmp1;
    function_thread_indent(c);
    if (failed(c))
        goto out;
    function_probefunc(c);
    if (failed(c))
        goto out;
    _vnt_string_copy(l.__tmp2, callee(c).function_probefunc.__retvalue);
    function__dwarf_tvar_get_return_0(c);
    if (failed(c))
        goto out;
    l.__tmp4 = callee(c).function__dwarf_tvar_get_return_0.__retvalue;
    // As in probe_1999: straight into __tmp3, not through the scratch __tmp5.
    _vnt_snprintf<"return=%#llx">(l.__tmp3, MAXSTRINGLEN, (long long)l.__tmp4);
    _vnt_printf<"USER %s %s %s\n">(callee(c).function_thread_indent.__retvalue, l.__tmp2,
                                   l.__tmp3);
    charge(c, 1, "identifier 'printf' at or-vik.vnt:8:2");
out:
    unlock_probe_locks();
    vnt_print_flush(_vnt_this_pbuf());
}

void probe_2001(context *c) {
    _vnt_print("end of tracing\n");
    charge(c, 1, "identifier 'printf' at or-vik.vnt:12:2");
    vnt_print_flush(_vnt_this_pbuf());
}

} // namespace orvik
