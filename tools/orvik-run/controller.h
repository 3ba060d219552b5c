// The controller's side of a session, written against the user-side file
// API only, so it drives the module in either world: load, attach, START,
// stream the relay file, collect warnings and errors, EXIT, drain, unload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kernel/module.h"
#include "module_limits.h"

namespace orvik::ctl {

// What a session reported.
struct Report {
    bool loaded = false;
    bool started = false; // START answered with res 0
    int start_res = 0;    // the answer's res (-1: the start failed)
    bool exit_requested = false;
    bool exited = false;            // the EXIT answer arrived
    int errors = 0;                 // "ERROR: " lines
    int warnings = 0;               // "WARNING: " lines
    unsigned dropped = 0;           // writes the relay buffer refused (the dropped file)
    int transport_failures = 0;     // from "There were %d transport failures."
    uint64_t bytes = 0;             // relay bytes delivered
    std::vector<std::string> oob;   // every warning and error line, in order
    std::vector<uint32_t> messages; // every control message type read, in order
};

class Controller {
  public:
    // Receives relay data as it is read, and warning/error lines.
    std::function<void(const char *data, size_t len)> on_data;
    std::function<void(const std::string &line)> on_oob;

    ~Controller();

    // insmod with _vnt_bufsize=mb (0: built-in sizes). 0 or the load error.
    int load(const char *module_path, int bufsize_mb = 0);
    // Uses a module that is already loaded (its name), instead of load().
    void adopt(const char *module_name);
    // Opens .cmd and the relay file; reads VNT_TRANSPORT. 0 or an error.
    int attach();
    // Opens .cmd and the relay file of a module whose VNT_TRANSPORT another
    // controller has already read (to end its session). 0 or an error.
    int take_over();
    int send_tzinfo(int64_t gmtoff, const char *name);
    int send_relocation(const char *module, const char *section, uint64_t address);
    // Sends START and waits for its answer (reading messages as they come,
    // calling `wait` between attempts so a world can make progress).
    // Returns the answer's res, or a negative error when none came.
    int start(pid_t target, const std::function<void()> &wait = {});
    // One round of service: reads every queued control message (answering
    // VNT_REQUEST_EXIT with EXIT) and whatever the relay file holds.
    // Returns false once the EXIT answer has been read.
    bool pump();
    // Sends EXIT (once); the answer is read by pump.
    int stop();
    // After the EXIT answer: reads the relay file to its end.
    void drain();
    // Closes the files and unloads the module. 0 or the unload error.
    int finish();

    const Report &report() const { return report_; }
    // The executable the loaded module traces (the path its target
    // description names); "" without a loaded module that says.
    std::string target_path() const;
    // The limits the loaded module was built with (module_limits.h); not known
    // without a loaded module that says.
    struct Limits limits() const;
    // Bytes waiting in the relay file; blocks up to timeout_ms (-1: none).
    int wait_data(int timeout_ms);

  private:
    void handle(uint32_t type, const char *payload, size_t len);
    void read_relay();
    void read_dropped();

    kernel::module *mod_ = nullptr;
    std::string dir_;
    int cmd_ = -1;
    int relay_ = -1;
    bool exit_sent_ = false;
    std::vector<char> relay_buf_;
    Report report_;
};

} // namespace orvik::ctl
