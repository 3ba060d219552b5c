// One thread's open calls of return probes, and which of them a return
// ends: the bookkeeping that probes by trap and inline probes share, apart
// from ptrace and from the process's memory (what it needs of them comes
// in as arguments), so that it is tested without a process. Each Thread
// owns one; tracer thread only.
//
// A call is known by its slot, the stack address that holds its return
// address, and is caught where that address points (its return site) or
// at its function's exits. Nothing on the stack is rewritten, so a return
// is recognised only by where it lands and the stack pointer it leaves:
// `ret` pops the slot, `ret $N` the slot and N bytes more (a returned
// struct's hidden pointer, a stdcall function's arguments). The return
// that fires is the call whose slot the return popped exactly: its return
// address is this site, and the stack pointer lies 4 + N bytes above its
// slot for an N that one of its function's own returns pops (Pops, read
// from its code: exits.h). Nothing less exact would do: a call left open
// by a longjmp out of a recursion may return to the same site from a
// slot just below the live one, and a coroutine's calls on another stack
// stay open and return later, out of order, so neither "the innermost"
// nor "any open call below the stack pointer" is the call that returned.
// Only for a function whose exits could not all be followed (a jump
// through a pointer out of it, code that does not decode) is N open:
// then the nearest open call below the stack pointer that returns there,
// at most 65535 bytes down (the largest N), is taken.
//
// Calls whose return cannot come any more (longjmp, an exception or a
// cancellation unwinding past them) stay open until a new call stores its
// return address in the same slot, or the thread exits or execs; they
// never give a line. A function entered with the slot of an open call
// still holding that call's return address, where the instruction before
// it is a direct call of the open call's function, was reached by a jump
// out of it (a tail call): that call is not over, the new function's
// instances join it and return with it, through the same slot. So was
// one entered there that the open call's function jumps to (exits.h
// follows them), and one entered there from a function that may leave by
// a jump through a pointer (`jmp *%eax`: a dispatch through a table of methods), however
// that function was called (often through a pointer too): had it
// returned, its return would have closed the call (only a longjmp past
// it, then a call of another function from the same place, is taken
// for a tail call wrongly).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace host {

// How the returns of a function pop its caller's stack beyond the return
// address: the N of each `ret $N` that can end a call of it (0: `ret`).
struct Pops {
    std::vector<uint16_t> n; // sorted, without repeats
    bool unknown = false;    // an exit could not be followed: any N may come
    bool jumps_away = false; // among those, a jump through a pointer (a tail call)
    std::vector<uint32_t> jumps_to; // where its direct jumps out of it go (sorted)

    bool may_pop(uint32_t bytes) const;
    void add(uint16_t bytes);
    void merge(const Pops &other);
    void add_jump(uint32_t to);
    bool may_jump_to(uint32_t to) const;
    // The one N of every return, if there is one.
    std::optional<uint16_t> only() const;
    bool operator==(const Pops &) const = default;
};

class Calls {
  public:
    // The largest N of `ret $N`.
    static constexpr uint32_t MAX_POP = 0xffff;

    struct Call {
        uint32_t slot = 0;
        uint32_t ret = 0;       // its return address: where it is caught, unless at_exits
        uint32_t callee = 0;    // the function the call entered
        unsigned instances = 0; // return instances open at the slot (tail calls add theirs)
        bool at_exits = false;  // caught at its function's exits: no return site of its own
        std::shared_ptr<const Pops> pops; // how its returns pop (null: `ret` only)
    };

    bool empty() const { return open_.empty(); }
    size_t size() const { return open_.size(); }
    const Call *at(uint32_t slot) const;

    // Whether the entry of `entry`, with the return address `ret` in
    // `slot`, is a tail jump out of the call open there: the slot still
    // holds that call's return address, that call entered another
    // function, and that function is the target of the direct call that
    // ends at `ret` (`call_before(ret)`: its target, or nullopt when the
    // instruction before `ret` is no direct call; asked only then).
    // Anything else (the same function again, a call through a pointer) is
    // a new call: the old frame is gone.
    // A function that may jump away through a pointer (Pops::jumps_away)
    // went to whatever other function is entered there; one that jumps to
    // `entry` (Pops::jumps_to) went there, however it was called.
    template <typename CallBefore>
    bool tail(uint32_t slot, uint32_t entry, uint32_t ret, CallBefore call_before) const {
        const Call *c = at(slot);
        if (!c || c->ret != ret || c->callee == entry)
            return false;
        if (c->pops && (c->pops->jumps_away || c->pops->may_jump_to(entry)))
            return true;
        std::optional<uint32_t> target = call_before(ret);
        return target && *target == c->callee;
    }

    // A new call at c.slot (the caller has closed what was there).
    void open(const Call &c);
    // A function tail-called from the call at `slot` opened `instances`
    // more there: they return with it, and its returns may end the call.
    void join(uint32_t slot, unsigned instances, const std::shared_ptr<const Pops> &pops);
    // The call at `slot` is caught at its function's exits, or (false) at
    // its return site.
    void set_at_exits(uint32_t slot, bool at_exits);
    // The call at `slot` is over (it returned, or its frame is gone).
    std::optional<Call> close(uint32_t slot);
    // The slot of the call that a return landing at `ip` and leaving the
    // stack pointer at `sp` ends; nullopt when it ends none of them.
    std::optional<uint32_t> returning(uint32_t ip, uint32_t sp) const;
    // The slot of the call that a return through the exit whose `ret`
    // pops `slot` ends (an exit knows its slot: the stack pointer at the
    // ret), when the slot holds a call returning to `ret`.
    std::optional<uint32_t> exiting(uint32_t slot, uint32_t ret) const;
    // Every call, all over (the thread exits, execs or is let go).
    std::vector<Call> clear();

  private:
    std::map<uint32_t, Call> open_; // by slot
};

} // namespace host
