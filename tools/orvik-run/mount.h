// The kernel layer's debugfs tree as a file system of this machine: mounted
// at a directory through FUSE and served by the tree's user-side file API
// (kernel/user.h), each request as the process that made it (its pid, uid
// and gid), so that the modes and owners the module gave its files are
// checked by the kernel layer itself.
//
// Without FUSE (libfuse3) in the build, available() is false and mount()
// says so.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace orvik::run {

// What went through the control files of the mount, for a session that
// lets another program be the controller.
struct CmdSeen {
    int open = 0;                // .cmd files open through the mount now
    bool exit_written = false;   // a VNT_EXIT write was taken
    bool start_answered = false; // the VNT_START answer was read
    int start_res = 0;           // its res
};

class Mount {
  public:
    Mount();
    // Unmounts, if still mounted.
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // Whether this orvik-run can mount at all (built with libfuse3).
    static bool available();

    // Before anything runs (and before the world's tracer, which reaps
    // every child): dir must be a directory. A stale mount of the module's
    // files there, left by an orvik-run that was killed, is cleared, and
    // *note says so; a live one is refused. 0, or -1 with *why.
    int prepare(const std::string &dir, std::string *why, std::string *note);
    // Mounts the tree at the prepared directory and serves it from
    // threads of its own (create the world first: they inherit its signal
    // mask). 0, or -1 with *why.
    int mount(std::string *why);
    // Stops serving and unmounts. A file still open through the mount
    // fails from then on (ENOTCONN); what it held open in the tree is
    // closed, so the module can be unloaded. Idempotent.
    void unmount();

    // Writes one message on a .cmd file that a controller holds open
    // through the mount, as that controller would (its answers go to that
    // controller). The write's result; -EBADF when none is open.
    long write_cmd(const void *msg, size_t len);
    // The mount was taken away from under us (unmounted by hand).
    bool lost() const;
    CmdSeen cmd_seen() const;
    // The directory, as an absolute path.
    const std::string &dir() const { return dir_; }

    struct Server;

  private:
    std::unique_ptr<Server> s_;
    std::string dir_;
};

} // namespace orvik::run
