// The module's files cannot be mounted: this orvik-run was built without
// FUSE (libfuse3).
#include "mount.h"

#include <cerrno>

namespace orvik::run {

struct Mount::Server {};

namespace {
const char *const NO_FUSE =
    "the module's files cannot be mounted: orvik-run was built without FUSE (libfuse3-dev)";
}

Mount::Mount() = default;
Mount::~Mount() = default;
bool Mount::available() {
    return false;
}
int Mount::prepare(const std::string &, std::string *why, std::string *) {
    *why = NO_FUSE;
    return -1;
}
int Mount::mount(std::string *why) {
    *why = NO_FUSE;
    return -1;
}
void Mount::unmount() {}
long Mount::write_cmd(const void *, size_t) {
    return -EBADF;
}
bool Mount::lost() const {
    return false;
}
CmdSeen Mount::cmd_seen() const {
    return {};
}

} // namespace orvik::run
