// Fuzzes RELOCATION messages followed by START, and the build-id checks
// they lead to: the one at session start, which reads the notes address a
// relocation gave through probe_kernel_read, and the one in each process
// found running the target, which reads that process's memory.
//
// Below 4 GiB the only range the kernel layer knows to be mapped is a
// fixture made here: a region at a fixed address holding a correct build
// id, a wrong one, and one that runs off the region's end. A model of the
// check, fed the same relocations, predicts the one warning or error line
// the start check gives; the module must say exactly that. A read outside
// the fixture has to fail with -EFAULT (a wild read would crash or be
// caught by ASan first). Each found process must report what its own image
// holds (a zero-filled page when the image has no build id), once per
// probe site, and nothing when the build id is right.
//
// Input: image variant (1 byte: 0 the right build id in the target's image,
// 1 one byte wrong, 2 none), the wrong byte's index and value (2 bytes),
// processes to run (1 byte, mod 3), then records until the input ends, the
// first byte of each, modulo 3, its kind:
//   0 relocation:  module (1 byte), section (1 byte), address (8 bytes;
//                  fixture-relative when the top bit of the section byte is set)
//   1 raw:         length (2 bytes, mod 300), then that many payload bytes
//   2 START        (the first one only; START is sent at the end otherwise)
// The module is loaded fresh for every input, as in the control fuzzer
// (module_image.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "harness.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "fresh_module.h"
#include "fuzz_input.h"
#include "kernel/fault.h"
#include "kernel/uaccess.h"
#include "runtime/sym.h"
#include "runtime/transport/control.h"
#include "sim/process.h"

namespace {

using orvik_fuzz::Input;
using orvik_fuzz::message;

constexpr const char *TARGET = "/opt/orvik/examples/hello";
constexpr uintptr_t FIXTURE = 0x20000000;
constexpr size_t FIXTURE_SIZE = 0x4000;
// Offsets in the fixture of the three build ids.
constexpr uint32_t GOOD = 0x1000, BAD = 0x2000, CUT = FIXTURE_SIZE - 9;
constexpr int BAD_BYTE = 7;

constexpr const char *PARAMS = "_vnt_bufsize=1";

orvik_fuzz::FreshModule fresh("relocation", PARAMS);
orvik_test::Harness *h; // fresh's harness, for the whole run
unsigned char *fixture;
const orvik::_vnt_module *ref; // the tables the module was built with

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "relocation fuzzer: %s %s\n", what, detail.c_str());
    std::abort();
}

// The notes address the module should hold after a relocation payload.
void model_relocation(const std::string &payload, uint32_t *notes) {
    if (payload.size() != sizeof(orvik::_vnt_msg_relocation))
        return;
    orvik::_vnt_msg_relocation r;
    std::memcpy(&r, payload.data(), sizeof r);
    r.module[sizeof r.module - 1] = '\0';
    r.reloc[sizeof r.reloc - 1] = '\0';
    if (std::strcmp(r.module, ref->name) == 0 && std::strcmp(r.reloc, ".note.gnu.build-id") == 0)
        *notes = uint32_t(r.address);
}

// One byte at a 32-bit address as probe_kernel_read sees it: only the fixture.
bool fixture_byte(uint32_t at, unsigned char *b) {
    if (at < FIXTURE || at >= FIXTURE + FIXTURE_SIZE)
        return false;
    *b = fixture[at - FIXTURE];
    return true;
}

std::string mismatch_line(int j, unsigned expected, unsigned found, int rc2) {
    const char *path = std::strrchr(ref->path, '/');
    char line[256];
    std::snprintf(
        line, sizeof line,
        "ERROR: Build-id mismatch: \"%s\" vs. \"%s\" byte %d (0x%02x vs 0x%02x) rc 0 %d\n",
        ref->name, path ? path + 1 : ref->path, j, expected, found, rc2);
    return line;
}

// The line the start check gives for this notes address; empty: none.
std::string model_start_check(uint32_t notes) {
    if (ref->build_id_len <= 0 || notes == 0)
        return "";
    uint32_t addr = uint32_t(notes + ref->build_id_offset);
    if (!(addr > notes)) {
        char line[128];
        std::snprintf(line, sizeof line, "WARNING: build-id address %lx < base %lx\n",
                      (unsigned long)addr, (unsigned long)notes);
        return line;
    }
    for (int j = 0; j < ref->build_id_len; ++j) {
        unsigned char b = 0;
        bool ok = fixture_byte(uint32_t(addr + unsigned(j)), &b);
        if (!ok || b != ref->build_id_bits[j])
            return mismatch_line(j, ref->build_id_bits[j], ok ? b : 0, ok ? 0 : -EFAULT);
    }
    return "";
}

const char *const MODULES[] = {"hello", "kernel", "", "hell"};
const char *const SECTIONS[] = {".note.gnu.build-id", ".absolute", "_stext", ".note.gnu.build-i"};

struct Run {
    int fd = -1;
    std::vector<std::string> lines; // every OOB line, in order

    void write(const std::string &w) {
        long n = h->write(fd, w.data(), w.size());
        if (n != long(w.size()) - 4)
            fail("write refused", std::to_string(n));
    }
    void drain() {
        for (auto &m : h->drain(fd))
            if (m.type == orvik::VNT_OOB_DATA)
                lines.push_back(orvik_test::text(m));
    }
};

void run(Input &in) {
    int variant = int(in.take(1) % 3);
    int wrong = int(in.take(1) % 20);
    unsigned char wrong_value = uint8_t(in.take(1));
    int nprocs = int(in.take(1) % 3);

    sim::Processes procs(h->machine());
    std::vector<unsigned char> id(ref->build_id_bits, ref->build_id_bits + ref->build_id_len);
    bool image_wrong = variant == 1 && wrong_value != id[size_t(wrong)];
    if (variant == 1)
        id[size_t(wrong)] = wrong_value;
    if (variant != 2)
        procs.image_bytes(TARGET, ref->build_id_offset, id);

    // The shell exists before START, so the task finder follows its forks.
    kernel::task_struct *sh = procs.spawn("sh", "/bin/sh");
    Run r;
    r.fd = h->open_cmd(O_NONBLOCK);
    if (r.fd < 0)
        fail("open .cmd");
    r.drain(); // VNT_TRANSPORT

    uint32_t notes = 0;
    bool started = false;
    std::string want_start;
    auto start = [&] {
        want_start = model_start_check(notes);
        int32_t st[2] = {0, 0};
        r.write(message(orvik::VNT_START, std::string(reinterpret_cast<char *>(st), 8)));
        started = true;
    };
    for (int records = 0; !in.done() && records < 64; ++records) {
        switch (in.take(1) % 3) {
        case 0: {
            orvik::_vnt_msg_relocation m{};
            std::strcpy(m.module, MODULES[in.take(1) % 4]);
            unsigned sec = unsigned(in.take(1));
            std::strcpy(m.reloc, SECTIONS[sec % 4]);
            uint64_t a = in.take(8);
            if (sec & 0x80) // near one of the fixture's build ids
                a = uint32_t(FIXTURE +
                             (a % 3 == 0   ? GOOD
                              : a % 3 == 1 ? BAD
                                           : CUT) +
                             uint32_t(int8_t(a >> 8) % 4) - ref->build_id_offset) |
                    (a & 0xffffffff00000000ull);
            std::string p(reinterpret_cast<char *>(&m), sizeof m);
            std::memcpy(p.data() + 256, &a, 8);
            model_relocation(p, &notes);
            r.write(message(orvik::VNT_RELOCATION, p));
            break;
        }
        case 1: {
            std::string p;
            size_t len = size_t(in.take(2) % 300);
            for (size_t i = 0; i < len; ++i)
                p.push_back(char(in.take(1)));
            model_relocation(p, &notes);
            r.write(message(orvik::VNT_RELOCATION, p));
            break;
        }
        case 2:
            if (!started)
                start();
            break;
        }
    }
    if (!started)
        start();
    h->machine().tick(1);
    r.drain();

    // Processes that run the target: each is checked in its own context.
    for (int i = 0; i < nprocs; ++i) {
        kernel::task_struct *child = procs.fork(sh);
        procs.exec(child, TARGET);
        h->machine().tick(1);
    }
    r.drain();

    r.write(message(orvik::VNT_EXIT, ""));
    for (int i = 0; i < 20; ++i)
        h->machine().tick(1);
    r.drain();
    h->close(r.fd);

    if (std::getenv("ORVIK_FUZZ_VERBOSE"))
        for (auto &l : r.lines)
            std::fprintf(stderr, "oob: %s", l.c_str());
    if (std::getenv("ORVIK_FUZZ_VERBOSE"))
        std::fprintf(stderr, "klog:\n%s", kernel::klog_text().c_str());

    // The start check's line, exactly; then the processes' lines.
    std::vector<std::string> ids;
    for (auto &l : r.lines)
        if (l.find("Build-id mismatch") != std::string::npos ||
            l.find("build-id address") != std::string::npos)
            ids.push_back(l);
    size_t at = 0;
    if (!want_start.empty()) {
        if (ids.empty() || ids[0] != want_start)
            fail("start check said",
                 (ids.empty() ? std::string("nothing") : ids[0]) + " instead of " + want_start);
        at = 1;
    }
    // Each found process is checked in its own memory: the image's bytes
    // there, or the zero-filled page of an image that has none.
    std::string want_proc;
    if (variant == 2 && ref->build_id_bits[0] != 0)
        want_proc = mismatch_line(0, ref->build_id_bits[0], 0, 0);
    else if (image_wrong)
        want_proc = mismatch_line(wrong, ref->build_id_bits[wrong], wrong_value, 0);
    size_t procs_lines = ids.size() - at;
    if (want_proc.empty() && procs_lines != 0)
        fail("a process with the right build id was reported", ids[at]);
    // Once for each process, however many probe sites it has.
    if (!want_proc.empty() && procs_lines != size_t(nprocs))
        fail("process checks reported",
             std::to_string(procs_lines) + " times for " + std::to_string(nprocs) + " processes");
    for (size_t i = at; i < ids.size(); ++i)
        if (ids[i] != want_proc)
            fail("process check said", ids[i] + " instead of " + want_proc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ref = orvik::_vnt_modules[0];
    void *p = mmap(reinterpret_cast<void *>(FIXTURE), FIXTURE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void *>(FIXTURE))
        fail("cannot map the fixture");
    fixture = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < FIXTURE_SIZE; ++i)
        fixture[i] = uint8_t(i * 37 + 11);
    const unsigned char *id = ref->build_id_bits;
    size_t len = size_t(ref->build_id_len);
    std::memcpy(fixture + GOOD, id, len);
    std::memcpy(fixture + BAD, id, len);
    fixture[BAD + BAD_BYTE] ^= 0x40;
    std::memcpy(fixture + CUT, id, FIXTURE_SIZE - CUT); // cut by the end of the range
    kernel::register_kernel_range(fixture, FIXTURE_SIZE);

    fresh.begin(ORVIK_MODULE_PATH);
    h = fresh.harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
    Input in(data, n);
    run(in);
    fresh.next();
    return 0;
}
