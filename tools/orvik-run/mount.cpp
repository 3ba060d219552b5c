// The FUSE server of the module's files (see mount.h).
//
// Threads: workers of our own take requests from the FUSE device and run
// each one to its end as the process that made it (a task_struct with its
// pid and ids, on the controller's CPU); a request that blocks in the tree
// (a read of .cmd with no message) holds its worker, and a new worker is
// started whenever none is left idle. A FUSE interrupt, or the end of
// serving, is a signal to the request's task, which ends its wait as a
// signal ends an interruptible sleep. One more thread watches the files
// that a poll asked to be told about.
#define FUSE_USE_VERSION 35
#include "mount.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <fuse_lowlevel.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "controller.h"
#include "protocol.h"
#include "kernel/sched.h"
#include "kernel/smp.h"
#include "kernel/user.h"

extern char **environ;

namespace orvik::run {

namespace {

// The file system's type is "fuse." this; a mount of it that is not ours
// is never touched.
constexpr const char *FS_NAME = "orvik";
constexpr const char *FS_TYPE = "fuse.orvik";
// The CPU that requests run on: the controller's (process context).
constexpr int REQUEST_CPU = 1;
// Workers blocked in the tree at once, at most (each a blocked reader).
constexpr size_t MAX_WORKERS = 64;
// How often a file a poll waits for is looked at again.
constexpr int POLL_WATCH_MS = 10;
// The longest write of .cmd taken through the mount, its type included.
// The kernel's side of FUSE cuts a longer write into pieces of its largest
// request and hands them over one by one: the module would take the first
// piece for a whole message and the next ones for messages of their own
// (their first bytes as a type). No message comes near it (the longest is
// RELOCATION's 268 bytes), so a longer write is refused whole (EMSGSIZE),
// never cut.
constexpr size_t CMD_WRITE_MAX = 4096;

// An open file of the tree, held for a file opened through the mount.
struct Handle {
    int fd = -1;
    bool cmd = false;             // a module's control file
    std::atomic<int> nonblock{0}; // O_NONBLOCK as last set on fd
};

// A poll that wants to be told when its file becomes ready.
struct Watch {
    Handle *h;
    unsigned events;
    fuse_pollhandle *ph;
};

// A directory's entries, read at opendir.
struct Listing {
    std::vector<std::string> names;
};

// The task a request runs as: the process that made it.
struct Requester {
    kernel::task_struct task;
    explicit Requester(fuse_req_t req) {
        const fuse_ctx *c = fuse_req_ctx(req);
        task.pid = task.tgid = c->pid;
        task.cred_.uid = task.cred_.euid = c->uid;
        task.cred_.gid = task.cred_.egid = c->gid;
        task.group_leader = &task;
        kernel::atomic_set(&task.usage, 1);
        if (c->pid <= 0)
            return; // the kernel's own (a release, say)
        std::ifstream f("/proc/" + std::to_string(c->pid) + "/comm");
        std::string comm;
        if (std::getline(f, comm))
            std::snprintf(task.comm, sizeof task.comm, "%s", comm.c_str());
    }
};

std::string join(const std::string &dir, const char *name) {
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

bool is_control_file(const std::string &path) {
    // vantrel/<module>/.cmd
    size_t a = path.find('/');
    size_t b = a == std::string::npos ? a : path.find('/', a + 1);
    return b != std::string::npos && path.compare(0, a, "vantrel") == 0 &&
           path.compare(b, std::string::npos, "/.cmd") == 0;
}

// One line of /proc/self/mountinfo: where, and what type.
struct MountEntry {
    bool found = false;
    std::string fstype;
};

std::string unescape_mount_path(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                if (s[i + k] < '0' || s[i + k] > '7') {
                    octal = false;
                    break;
                }
                v = v * 8 + (s[i + k] - '0');
            }
            if (octal) {
                out += char(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The topmost mount at `where`.
MountEntry find_mount(const std::string &where) {
    MountEntry e;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        // id parent maj:min root mountpoint options [optional...] - fstype source superopts
        std::vector<std::string> w;
        size_t at = 0;
        while (at < line.size()) {
            size_t sp = line.find(' ', at);
            if (sp == std::string::npos)
                sp = line.size();
            w.push_back(line.substr(at, sp - at));
            at = sp + 1;
        }
        if (w.size() < 7 || unescape_mount_path(w[4]) != where)
            continue;
        auto dash = std::find(w.begin() + 6, w.end(), "-");
        if (dash == w.end() || dash + 1 == w.end())
            continue;
        e.found = true;
        e.fstype = *(dash + 1);
    }
    return e;
}

// `path` made absolute without looking at its last component (which may
// be a dead mount that answers nothing).
std::string absolute(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char buf[PATH_MAX];
    if (!::realpath(parent.c_str(), buf))
        return path;
    std::string p = buf;
    if (base.empty() || base == ".")
        return p;
    return p == "/" ? "/" + base : p + "/" + base;
}

// A program in PATH (or the places libfuse looks), or "".
std::string find_program(const char *name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string d = dirs.substr(at, colon - at);
        if (!d.empty()) {
            std::string p = d + "/" + name;
            if (::access(p.c_str(), X_OK) == 0)
                return p;
        }
        at = colon + 1;
    }
    return "";
}

// Runs argv and waits for it; its exit status, or -1.
int run_and_wait(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    for (auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0)
        return -1;
    int st;
    if (::waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<int> open_fds() {
    std::vector<int> fds;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                fds.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

} // namespace

struct Mount::Server {
    fuse_session *se = nullptr;
    std::string dir;
    int stop_fd = -1; // readable once serving ends
    time_t mounted_at = 0;
    // The largest write request the kernel sends (set at init, before any
    // request): a write of .cmd that long may be the first piece of a
    // longer one.
    std::atomic<size_t> max_write{0};

    // Workers. Lock order: workers_lock, then inflight_lock.
    std::mutex workers_lock;
    std::vector<std::thread> workers; // workers_lock
    bool no_more_workers = false;     // workers_lock
    std::atomic<int> idle{0};         // workers waiting for a request
    std::atomic<bool> lost{false};

    // The tasks of the requests being run, and whether serving ends.
    std::mutex inflight_lock;
    std::set<kernel::task_struct *> inflight; // inflight_lock
    bool stopping = false;                    // inflight_lock

    // Files and directories open through the mount.
    std::mutex handles_lock;
    std::set<Handle *> handles;   // handles_lock
    std::set<Listing *> listings; // handles_lock

    // Inode numbers: the tree's paths, in the order first looked up; the
    // root ("") is 1. Never forgotten (the tree is small).
    std::mutex ino_lock;
    std::map<std::string, fuse_ino_t> inos; // ino_lock
    std::vector<std::string> paths;         // ino_lock

    // Polls waiting to be told. The watcher uses a handle's file only
    // under poll_lock, and a release takes its watches away under it
    // before closing the file.
    std::mutex poll_lock;
    std::condition_variable poll_cv;
    std::vector<Watch> watches; // poll_lock
    bool poll_stop = false;     // poll_lock
    std::thread poller;

    mutable std::mutex seen_lock;
    CmdSeen seen; // seen_lock

    fuse_ino_t ino_of(const std::string &path) {
        std::lock_guard<std::mutex> g(ino_lock);
        auto it = inos.find(path);
        if (it != inos.end())
            return it->second;
        paths.push_back(path);
        fuse_ino_t ino = fuse_ino_t(paths.size());
        inos[path] = ino;
        return ino;
    }
    bool path_of(fuse_ino_t ino, std::string *path) {
        std::lock_guard<std::mutex> g(ino_lock);
        if (ino < 1 || ino > paths.size())
            return false;
        *path = paths[ino - 1];
        return true;
    }
    struct stat attr(fuse_ino_t ino, const kernel::user::kstat &k) const {
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = mode_t(k.mode);
        st.st_nlink = S_ISDIR(k.mode) ? 2 : 1;
        st.st_uid = k.uid;
        st.st_gid = k.gid;
        st.st_size = k.size;
        st.st_blksize = 4096;
        st.st_atime = st.st_mtime = st.st_ctime = mounted_at;
        return st;
    }

    void forget_listing(Listing *l) {
        std::lock_guard<std::mutex> g(handles_lock);
        if (listings.erase(l))
            delete l;
    }
    void start_worker();
    void work();
    void watch_polls();
    void forget_watches(Handle *h);
    void close_handle(Handle *h);
};

namespace {

Mount::Server *server(fuse_req_t req) {
    return static_cast<Mount::Server *>(fuse_req_userdata(req));
}
Handle *handle(const fuse_file_info *fi) {
    return reinterpret_cast<Handle *>(uintptr_t(fi->fh));
}

void interrupt(fuse_req_t, void *task) {
    kernel::send_signal(static_cast<kernel::task_struct *>(task));
}

// Runs a block as the process that made the request, interruptible by a
// FUSE interrupt and by the end of serving. Leave the block before
// replying: the request is gone once answered.
class AsRequester {
  public:
    AsRequester(Mount::Server *s, fuse_req_t req) : s_(s), req_(req), who_(req), as_(&who_.task) {
        kernel::set_smp_processor_id(REQUEST_CPU);
        {
            std::lock_guard<std::mutex> g(s_->inflight_lock);
            if (s_->stopping)
                kernel::send_signal(&who_.task);
            s_->inflight.insert(&who_.task);
        }
        fuse_req_interrupt_func(req_, interrupt, &who_.task);
    }
    ~AsRequester() {
        // Waits for an interrupt being delivered right now.
        fuse_req_interrupt_func(req_, nullptr, nullptr);
        std::lock_guard<std::mutex> g(s_->inflight_lock);
        s_->inflight.erase(&who_.task);
    }
    AsRequester(const AsRequester &) = delete;
    AsRequester &operator=(const AsRequester &) = delete;

    // The tree's result as an errno for FUSE (which takes no restart
    // codes): a wait that a signal ended is EINTR, and one that the end
    // of serving ended is ENOTCONN, as every later call will be.
    int error_of(long rc) const {
        if (rc != -ERESTARTSYS)
            return int(-rc);
        std::lock_guard<std::mutex> g(s_->inflight_lock);
        return s_->stopping && !fuse_req_interrupted(req_) ? ENOTCONN : EINTR;
    }

  private:
    Mount::Server *s_;
    fuse_req_t req_;
    Requester who_;
    kernel::AsTask as_;
};

int error_of(long rc) {
    return int(-rc);
}

void op_init(void *data, fuse_conn_info *conn) {
    // O_TRUNC arrives with the open (the tree's files ignore it), not as
    // a truncation of its own.
    conn->want |= conn->capable & FUSE_CAP_ATOMIC_O_TRUNC;
    static_cast<Mount::Server *>(data)->max_write = conn->max_write;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount::Server *s = server(req);
    std::string dir;
    kernel::user::kstat k;
    if (!s->path_of(parent, &dir) || kernel::user::stat(join(dir, name).c_str(), &k) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = s->ino_of(join(dir, name));
    e.attr = s->attr(e.ino, k);
    // Nothing is cached: the tree changes as modules load and unload, and
    // sizes and owners are the module's.
    e.attr_timeout = e.entry_timeout = 0;
    fuse_reply_entry(req, &e);
}

void op_forget(fuse_req_t req, fuse_ino_t, uint64_t) {
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    Mount::Server *s = server(req);
    std::string path;
    kernel::user::kstat k;
    if (!s->path_of(ino, &path) || kernel::user::stat(path.c_str(), &k) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = s->attr(ino, k);
    fuse_reply_attr(req, &st, 0);
}

// Sizes and times are the module's: a truncation (O_TRUNC, `>`) or a
// touch changes nothing and succeeds; modes and owners cannot be changed.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int to_set, fuse_file_info *fi) {
    if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    op_getattr(req, ino, fi);
}

void op_refuse_name(fuse_req_t req, fuse_ino_t, const char *) {
    fuse_reply_err(req, EPERM);
}
void op_mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) {
    fuse_reply_err(req, EPERM);
}
void op_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) {
    fuse_reply_err(req, EPERM);
}
void op_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) {
    fuse_reply_err(req, EPERM);
}
void op_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned) {
    fuse_reply_err(req, EPERM);
}
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) {
    fuse_reply_err(req, EPERM);
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
    Mount::Server *s = server(req);
    std::string path;
    if (!s->path_of(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    int rc;
    {
        AsRequester as(s, req);
        rc = kernel::user::access(path.c_str(), mask);
    }
    fuse_reply_err(req, error_of(rc));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Mount::Server *s = server(req);
    std::string path;
    if (!s->path_of(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto *l = new Listing;
    int rc;
    {
        AsRequester as(s, req);
        rc = kernel::user::readdir(path.c_str(), &l->names);
    }
    if (rc != 0) {
        delete l;
        fuse_reply_err(req, error_of(rc));
        return;
    }
    l->names.insert(l->names.begin(), {".", ".."});
    {
        std::lock_guard<std::mutex> g(s->handles_lock);
        s->listings.insert(l);
    }
    fi->fh = uint64_t(uintptr_t(l));
    if (fuse_reply_open(req, fi) != 0)
        s->forget_listing(l);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    Mount::Server *s = server(req);
    auto *l = reinterpret_cast<Listing *>(uintptr_t(fi->fh));
    std::string dir;
    s->path_of(ino, &dir);
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = size_t(off); i < l->names.size(); ++i) {
        const std::string &name = l->names[i];
        struct stat st {};
        if (name == "." || name == "..") {
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
        } else {
            std::string path = join(dir, name.c_str());
            kernel::user::kstat k;
            if (kernel::user::stat(path.c_str(), &k) != 0)
                continue; // gone since the listing was read
            st.st_ino = s->ino_of(path);
            st.st_mode = mode_t(k.mode);
        }
        size_t n =
            fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, off_t(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    server(req)->forget_listing(reinterpret_cast<Listing *>(uintptr_t(fi->fh)));
    fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Mount::Server *s = server(req);
    std::string path;
    if (!s->path_of(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    int flags = fi->flags & (O_ACCMODE | O_NONBLOCK);
    int fd;
    {
        AsRequester as(s, req);
        fd = kernel::user::open(path.c_str(), flags);
    }
    if (fd < 0) {
        fuse_reply_err(req, error_of(fd));
        return;
    }
    auto *h = new Handle;
    h->fd = fd;
    h->cmd = is_control_file(path);
    h->nonblock = flags & O_NONBLOCK;
    {
        std::lock_guard<std::mutex> g(s->handles_lock);
        s->handles.insert(h);
    }
    if (h->cmd) {
        std::lock_guard<std::mutex> g(s->seen_lock);
        s->seen.open++;
    }
    fi->fh = uint64_t(uintptr_t(h));
    // Every read and write goes to the file's own operations, whole: one
    // message per read and per write of .cmd, the live count of dropped.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The open was interrupted: the file is not open after all.
        bool mine;
        {
            std::lock_guard<std::mutex> g(s->handles_lock);
            mine = s->handles.erase(h) != 0;
        }
        if (mine)
            s->close_handle(h);
    }
}

// Makes the file's O_NONBLOCK what the request's flags say (fcntl on the
// file opened through the mount changes them there).
void sync_flags(Handle *h, int flags) {
    int nb = flags & O_NONBLOCK;
    if (h->nonblock.exchange(nb) != nb)
        kernel::user::set_flags(h->fd, nb);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
    Mount::Server *s = server(req);
    Handle *h = handle(fi);
    std::vector<char> buf(size);
    ssize_t n;
    int err = 0;
    {
        AsRequester as(s, req);
        sync_flags(h, fi->flags);
        n = kernel::user::pread(h->fd, buf.data(), size, off);
        if (n < 0)
            err = as.error_of(n);
    }
    if (n < 0) {
        fuse_reply_err(req, err);
        return;
    }
    if (h->cmd && n >= 4) {
        uint32_t type;
        std::memcpy(&type, buf.data(), 4);
        if (type == VNT_START && size_t(n) >= 4 + sizeof(ctl::_vnt_msg_start)) {
            ctl::_vnt_msg_start answer;
            std::memcpy(&answer, buf.data() + 4, sizeof answer);
            std::lock_guard<std::mutex> g(s->seen_lock);
            s->seen.start_answered = true;
            s->seen.start_res = answer.res;
        }
    }
    fuse_reply_buf(req, buf.data(), size_t(n));
}

void op_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t,
              fuse_file_info *fi) {
    Mount::Server *s = server(req);
    Handle *h = handle(fi);
    size_t piece = s->max_write.load();
    if (h->cmd && (size > CMD_WRITE_MAX || (piece && size >= piece))) {
        fuse_reply_err(req, EMSGSIZE);
        return;
    }
    ssize_t n;
    int err = 0;
    {
        AsRequester as(s, req);
        sync_flags(h, fi->flags);
        n = kernel::user::write(h->fd, data, size);
        if (n < 0)
            err = as.error_of(n);
    }
    if (n < 0) {
        fuse_reply_err(req, err);
        return;
    }
    if (h->cmd && size >= 4) {
        uint32_t type;
        std::memcpy(&type, data, 4);
        if (type == VNT_EXIT) {
            std::lock_guard<std::mutex> g(s->seen_lock);
            s->seen.exit_written = true;
        }
    }
    fuse_reply_write(req, size_t(n));
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    Mount::Server *s = server(req);
    Handle *h = handle(fi);
    bool mine;
    {
        std::lock_guard<std::mutex> g(s->handles_lock);
        mine = s->handles.erase(h) != 0;
    }
    if (mine) {
        AsRequester as(s, req);
        s->close_handle(h);
    }
    fuse_reply_err(req, 0);
}

void op_poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph) {
    Mount::Server *s = server(req);
    Handle *h = handle(fi);
    constexpr short ALL = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP;
    unsigned events = fi->poll_events ? fi->poll_events : unsigned(ALL);
    int mask;
    {
        AsRequester as(s, req);
        mask = kernel::user::poll(h->fd, ALL, 0);
    }
    if (mask < 0)
        mask = POLLERR;
    if (ph) {
        if (unsigned(mask) & (events | POLLERR | POLLHUP)) {
            fuse_pollhandle_destroy(ph);
        } else {
            std::lock_guard<std::mutex> g(s->poll_lock);
            s->watches.push_back({h, events, ph});
            s->poll_cv.notify_all();
        }
    }
    fuse_reply_poll(req, unsigned(mask));
}

} // namespace

void Mount::Server::close_handle(Handle *h) {
    forget_watches(h);
    kernel::user::close(h->fd);
    if (h->cmd) {
        std::lock_guard<std::mutex> g(seen_lock);
        seen.open--;
    }
    delete h;
}

void Mount::Server::forget_watches(Handle *h) {
    std::lock_guard<std::mutex> g(poll_lock);
    for (auto it = watches.begin(); it != watches.end();) {
        if (it->h == h) {
            fuse_pollhandle_destroy(it->ph);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
}

void Mount::Server::watch_polls() {
    kernel::set_smp_processor_id(REQUEST_CPU);
    std::unique_lock<std::mutex> lk(poll_lock);
    while (!poll_stop) {
        for (auto it = watches.begin(); it != watches.end();) {
            int mask = kernel::user::poll(it->h->fd, short(it->events | POLLERR | POLLHUP), 0);
            if (mask != 0) {
                fuse_lowlevel_notify_poll(it->ph);
                fuse_pollhandle_destroy(it->ph);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
        if (watches.empty())
            poll_cv.wait(lk, [&] { return poll_stop || !watches.empty(); });
        else
            poll_cv.wait_for(lk, std::chrono::milliseconds(POLL_WATCH_MS));
    }
    for (auto &w : watches)
        fuse_pollhandle_destroy(w.ph);
    watches.clear();
}

void Mount::Server::start_worker() {
    std::lock_guard<std::mutex> g(workers_lock);
    if (no_more_workers || workers.size() >= MAX_WORKERS)
        return;
    idle.fetch_add(1);
    workers.emplace_back([this] { work(); });
}

void Mount::Server::work() {
    kernel::set_smp_processor_id(REQUEST_CPU);
    int fd = fuse_session_fd(se);
    fuse_buf buf{};
    for (;;) {
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents)
            break;
        if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            lost = true; // the connection went away: unmounted by someone else
            break;
        }
        int res = fuse_session_receive_buf(se, &buf);
        if (res == -EAGAIN || res == -EINTR)
            continue; // another worker took it
        if (res <= 0) {
            if (fuse_session_exited(se)) {
                lost = true;
                break;
            }
            continue;
        }
        if (idle.fetch_sub(1) == 1)
            start_worker();
        fuse_session_process_buf(se, &buf);
        idle.fetch_add(1);
    }
    idle.fetch_sub(1);
    std::free(buf.mem);
}

Mount::Mount() = default;
Mount::~Mount() {
    unmount();
}

bool Mount::available() {
    return true;
}

int Mount::prepare(const std::string &dir, std::string *why, std::string *note) {
    std::string abs = absolute(dir);
    struct stat st;
    int rc = ::stat(abs.c_str(), &st);
    if (rc < 0 && errno == ENOTCONN) {
        // A FUSE mount whose server is gone.
        MountEntry e = find_mount(abs);
        if (!e.found || e.fstype != FS_TYPE) {
            *why = dir + ": " + std::strerror(ENOTCONN) +
                   " (a dead mount of another file system: unmount it first, with fusermount3 -u " +
                   dir + ")";
            return -1;
        }
        bool cleared = ::umount2(abs.c_str(), MNT_DETACH) == 0;
        if (!cleared) {
            std::string fusermount = find_program("fusermount3");
            cleared =
                !fusermount.empty() && run_and_wait({fusermount, "-u", "-q", "-z", "--", abs}) == 0;
        }
        if (!cleared) {
            *why = dir +
                   ": a stale mount of the module's files, left by an orvik-run that ended "
                   "without unmounting, cannot be cleared: " +
                   std::strerror(errno);
            return -1;
        }
        *note = "orvik-run: " + dir +
                ": cleared a stale mount of the module's files, left by an orvik-run that ended "
                "without unmounting";
        rc = ::stat(abs.c_str(), &st);
    }
    if (rc < 0) {
        *why = dir + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + ": " + std::strerror(ENOTDIR);
        return -1;
    }
    if (MountEntry e = find_mount(abs); e.found && e.fstype == FS_TYPE) {
        *why = dir + ": the module's files of another orvik-run are mounted there";
        return -1;
    }
    dir_ = abs;
    return 0;
}

int Mount::mount(std::string *why) {
    if (dir_.empty()) {
        *why = "no directory to mount at";
        return -1;
    }
    auto s = std::make_unique<Server>();
    s->dir = dir_;
    s->mounted_at = std::time(nullptr);
    s->ino_of(""); // the root is inode 1
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = op_init;
        o.lookup = op_lookup;
        o.forget = op_forget;
        o.getattr = op_getattr;
        o.setattr = op_setattr;
        o.mknod = op_mknod;
        o.mkdir = op_mkdir;
        o.unlink = op_refuse_name;
        o.rmdir = op_refuse_name;
        o.symlink = op_symlink;
        o.rename = op_rename;
        o.link = op_link;
        o.open = op_open;
        o.read = op_read;
        o.write = op_write;
        o.release = op_release;
        o.opendir = op_opendir;
        o.readdir = op_readdir;
        o.releasedir = op_releasedir;
        o.access = op_access;
        o.poll = op_poll;
        return o;
    }();
    // allow_other: every user reaches the files, and the module's own
    // modes decide (no default_permissions, so the kernel checks nothing
    // itself). auto_unmount: fusermount3 unmounts should orvik-run be
    // killed (it needs fusermount3; without it a killed orvik-run leaves
    // a stale mount, which the next one at the same place clears).
    std::string opts = std::string("allow_other,fsname=") + FS_NAME + ",subtype=" + FS_NAME;
    if (!find_program("fusermount3").empty())
        opts += ",auto_unmount";
    std::vector<std::string> argv = {"orvik-run", "-o", opts};
    std::vector<char *> a;
    for (auto &x : argv)
        a.push_back(x.data());
    fuse_args args = FUSE_ARGS_INIT(int(a.size()), a.data());
    s->se = fuse_session_new(&args, &ops, sizeof ops, s.get());
    fuse_opt_free_args(&args); // what parsing them allocated
    if (!s->se) {
        *why = "cannot set up FUSE";
        return -1;
    }
    std::vector<int> before = open_fds();
    if (fuse_session_mount(s->se, dir_.c_str()) != 0) {
        fuse_session_destroy(s->se);
        *why = "cannot mount the module's files at " + dir_;
        return -1;
    }
    // What the mount opened (the FUSE device, fusermount3's socket) is not
    // for the command: it would keep a dead mount alive after us.
    for (int fd : open_fds())
        if (!std::binary_search(before.begin(), before.end(), fd))
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    int fd = fuse_session_fd(s->se);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    s->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_ = std::move(s);
    Server *srv = s_.get();
    srv->poller = std::thread([srv] { srv->watch_polls(); });
    srv->start_worker();
    return 0;
}

void Mount::unmount() {
    if (!s_)
        return;
    Server *s = s_.get();
    {
        std::lock_guard<std::mutex> g(s->inflight_lock);
        s->stopping = true;
        for (kernel::task_struct *t : s->inflight)
            kernel::send_signal(t);
    }
    {
        std::lock_guard<std::mutex> g(s->workers_lock);
        s->no_more_workers = true;
    }
    uint64_t one = 1;
    if (::write(s->stop_fd, &one, sizeof one) < 0) {
        // An eventfd write fails only when the counter would overflow.
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(s->workers_lock);
        workers.swap(s->workers);
    }
    for (auto &t : workers)
        t.join();
    {
        std::lock_guard<std::mutex> g(s->poll_lock);
        s->poll_stop = true;
        s->poll_cv.notify_all();
    }
    s->poller.join();
    // What the mount's files held open in the tree (their releases will
    // never come now).
    std::set<Handle *> left;
    {
        std::lock_guard<std::mutex> g(s->handles_lock);
        left.swap(s->handles);
    }
    for (Handle *h : left)
        s->close_handle(h);
    for (Listing *l : s->listings)
        delete l;
    s->listings.clear();
    fuse_session_unmount(s->se);
    fuse_session_destroy(s->se);
    ::close(s->stop_fd);
    s_.reset();
}

long Mount::write_cmd(const void *msg, size_t len) {
    if (!s_)
        return -EBADF;
    // Under the lock, so that the file is not released meanwhile.
    std::lock_guard<std::mutex> g(s_->handles_lock);
    for (Handle *h : s_->handles) {
        if (!h->cmd)
            continue;
        long n = kernel::user::write(h->fd, msg, len);
        uint32_t type;
        if (n >= 0 && len >= 4 && (std::memcpy(&type, msg, 4), type == VNT_EXIT)) {
            std::lock_guard<std::mutex> s(s_->seen_lock);
            s_->seen.exit_written = true;
        }
        return n;
    }
    return -EBADF;
}

bool Mount::lost() const {
    return s_ && s_->lost.load();
}

CmdSeen Mount::cmd_seen() const {
    if (!s_)
        return {};
    std::lock_guard<std::mutex> g(s_->seen_lock);
    return s_->seen;
}

} // namespace orvik::run
