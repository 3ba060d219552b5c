// Fuzzes the control file: whole messages of any type and length written to
// .cmd, interleaved with reads of any count, timer ticks, user-copy faults
// and reopening the file, on the module's shared object.
//
// Every input gets a freshly loaded module (the write handler's `started`
// and the transport's once-only flags live in its statics): its object
// stays mapped for the whole run and its statics are put back before each
// load (module_image.h), so its coverage counters are the ones the input
// ran through. The module is loaded at the end of the previous input, so
// that its unload and the allocation check belong to the input that made
// the state they check.
//
// Input: records, one after another, until the input ends; the first byte
// of a record, modulo 9, is its op:
//   0 raw write:   len (2 bytes, mod 1024), then len bytes (type word included)
//   1 message:     type (1 byte; 0xf0 and above: 0xffffff00 | byte), len
//                  (2 bytes, mod 600), then len payload bytes
//   2 read:        count (2 bytes, mod 1024)
//   3 tick:        n (1 byte): 1 to 16 jiffies
//   4 relocation:  module (1 byte), section (1 byte), address (4 bytes)
//   5 time zone:   gmtoff (8 bytes), name length (1 byte, at most 64: no
//                  NUL when 64), name bytes, tail length (1 byte, mod 8)
//   6 copy fault:  nth (1 byte): the nth user copy from now fails
//   7 reopen:      close .cmd and open it again
//   8 alloc fault: nth (1 byte): the nth kernel allocation from now fails
//
// Checks, beyond the sanitizers: every write returns what the protocol says
// for its type and length; every read returns one whole, well-formed
// message or -EAGAIN/-EFAULT; START is answered once, with its target; the
// module unloads, and then every allocation it made, the 50 message
// buffers among them, is freed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "harness.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "fresh_module.h"
#include "fuzz_input.h"
#include "runtime/transport/control.h"

namespace {

using orvik_fuzz::Input;
using orvik_fuzz::message;

constexpr const char *PARAMS = "_vnt_bufsize=1";

orvik_fuzz::FreshModule fresh("control", PARAMS);
orvik_test::Harness *h; // fresh's harness, for the whole run

[[noreturn]] void fail(const char *what, long a = 0, long b = 0) {
    std::fprintf(stderr, "control fuzzer: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

struct Conversation {
    int fd = -1;
    bool started = false;     // the write handler has acted on a START
    bool fault_armed = false; // a user copy may fail
    int32_t start_target = 0;
    int start_answers = 0;
    int exit_answers = 0;

    // What the write handler returns for these bytes, fault aside.
    long expected(const std::string &w) {
        if (w.size() < 4)
            return 0;
        uint32_t type;
        std::memcpy(&type, w.data(), 4);
        long count = long(w.size()) - 4;
        switch (type) {
        case orvik::VNT_START:
            return !started && count < 8 ? 0 : count;
        case orvik::VNT_EXIT:
        case orvik::VNT_READY:
        case orvik::VNT_RELOCATION:
            return count;
        case orvik::VNT_TZINFO:
            return count < 72 ? 0 : count;
        default:
            return -EINVAL; // VNT_BULK and everything not accepted
        }
    }

    void write(const std::string &w) {
        if (fd < 0)
            return;
        long want = expected(w);
        bool first_start = false;
        if (w.size() >= 12 && !started) {
            uint32_t type;
            std::memcpy(&type, w.data(), 4);
            if (type == orvik::VNT_START) {
                first_start = true;
                std::memcpy(&start_target, w.data() + 4, 4);
            }
        }
        long got = h->write(fd, w.data(), w.size());
        if (std::getenv("ORVIK_FUZZ_VERBOSE"))
            std::fprintf(stderr, "write %zu: %ld\n", w.size(), got);
        if (got == -EFAULT && fault_armed)
            return; // the type word or the payload could not be read
        if (got != want)
            fail("write result", got, want);
        if (first_start)
            started = true;
    }

    void read(size_t count) {
        if (fd < 0)
            return;
        std::string buf(count + 16, '\x5a');
        long n = h->read(fd, buf.data(), count);
        if (std::getenv("ORVIK_FUZZ_VERBOSE"))
            std::fprintf(stderr, "read %zu: %ld, type %u\n", count, n,
                         n >= 4 ? unsigned(uint8_t(buf[0])) : 0u);
        for (size_t i = count; i < buf.size(); ++i)
            if (buf[i] != '\x5a')
                fail("read wrote past count", long(count));
        if (n == -EAGAIN || n == -EFAULT)
            return;
        if (n < 4 || size_t(n) > count || n > 4 + orvik::VNT_CTL_BUFFER_SIZE)
            fail("read length", n, long(count));
        uint32_t type;
        std::memcpy(&type, buf.data(), 4);
        long len = n - 4;
        switch (type) {
        case orvik::VNT_START: {
            if (len != 8)
                fail("START answer length", len);
            int32_t answer[2];
            std::memcpy(answer, buf.data() + 4, 8);
            if (!started || ++start_answers > 1)
                fail("START answered without a START, or twice", start_answers);
            if (answer[0] != start_target || (answer[1] != 0 && answer[1] != -1))
                fail("START answer", answer[0], answer[1]);
            break;
        }
        case orvik::VNT_EXIT:
            if (len != 0 || ++exit_answers > 1)
                fail("EXIT answer", len, exit_answers);
            break;
        case orvik::VNT_TRANSPORT:
        case orvik::VNT_REQUEST_EXIT:
            if (len != 0)
                fail("empty message with a payload", long(type), len);
            break;
        case orvik::VNT_OOB_DATA:
            if (len < 1 || buf[size_t(n - 1)] != '\0')
                fail("OOB line not NUL-terminated", len);
            break;
        default:
            fail("unexpected message type", long(type));
        }
    }

    void reopen() {
        if (fd >= 0)
            h->close(fd);
        fd = h->open_cmd(O_NONBLOCK);
    }
};

const char *const MODULES[] = {"hello", "kernel", "", "hellox"};
const char *const SECTIONS[] = {".note.gnu.build-id", ".absolute", "_stext", ".text", ""};

void run(Input &in) {
    Conversation c;
    c.fd = h->open_cmd(O_NONBLOCK);
    if (c.fd < 0)
        fail("open .cmd", c.fd);
    for (int records = 0; !in.done() && records < 256; ++records) {
        switch (in.take(1) % 9) {
        case 0:
            c.write(in.bytes(size_t(in.take(2) % 1024)));
            break;
        case 1: {
            uint32_t t = uint32_t(in.take(1));
            if (t >= 0xf0)
                t |= 0xffffff00u;
            c.write(message(t, in.bytes(size_t(in.take(2) % 600))));
            break;
        }
        case 2:
            c.read(size_t(in.take(2) % 1024));
            break;
        case 3:
            h->machine().tick(in.take(1) % 16 + 1);
            break;
        case 4: {
            orvik::_vnt_msg_relocation r{};
            std::strcpy(r.module, MODULES[in.take(1) % 4]);
            std::strcpy(r.reloc, SECTIONS[in.take(1) % 5]);
            r.address = in.take(4);
            c.write(message(orvik::VNT_RELOCATION,
                            std::string(reinterpret_cast<char *>(&r), sizeof r)));
            break;
        }
        case 5: {
            orvik::_vnt_msg_tzinfo tz{};
            tz.tz_gmtoff = int64_t(in.take(8));
            size_t name = size_t(in.take(1) % 65);
            std::string s = in.bytes(name);
            std::memcpy(tz.tz_name, s.data(), s.size());
            std::string tail = in.bytes(size_t(in.take(1) % 8));
            c.write(message(orvik::VNT_TZINFO,
                            std::string(reinterpret_cast<char *>(&tz), sizeof tz) + tail));
            break;
        }
        case 6:
            kernel::user_copy_faults().arm(in.take(1) % 4 + 1);
            c.fault_armed = true;
            break;
        case 7:
            c.reopen();
            break;
        case 8:
            kernel::alloc_faults().arm(in.take(1) % 64 + 1);
            break;
        }
    }
    kernel::user_copy_faults().disarm();
    kernel::alloc_faults().disarm();
    if (c.fd >= 0)
        h->close(c.fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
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
