// What the module's handlers write for one hit, noted for an observer of
// the world (a timeline of the calls): the relay's writer position before
// the handlers run and the bytes it moved over after. The tracer thread
// is the only writer while a hit is handled (the controller's CPU writes
// at the session's start and end, when no probe runs), so those bytes are
// the hit's own.
#include "host/internal.h"

namespace host {

HitWatch::HitWatch(Impl &impl, Thread *t) : impl_(impl), on_(bool(impl.cfg.on_hit)) {
    if (!on_)
        return;
    // Taken now: the handlers may let the thread go.
    pid_ = t->task.tgid;
    tid_ = t->tid;
    ns_ = clock_ns();
    kernel::relay_mark_now(&mark_);
}

HitWatch::~HitWatch() {
    if (!on_)
        return;
    std::string text;
    kernel::relay_written_since(mark_, &text);
    HitSeen seen;
    seen.pid = pid_;
    seen.tid = tid_;
    seen.ns = ns_;
    seen.text = text;
    impl_.cfg.on_hit(seen);
}

} // namespace host
