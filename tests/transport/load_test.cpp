// Load and unload of the module through the loader: the debugfs tree, the
// control file's first message, fresh statics on every load.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/printk.h"

using orvik_test::Harness;
using orvik_test::Msg;

namespace {

TEST(Load, BuildsTreeAndQueuesTransport) {
    Harness h;
    ASSERT_EQ(h.load(), 0);
    EXPECT_EQ(kernel::debugfs_list(""), (std::vector<std::string>{"vantrel"}));
    EXPECT_EQ(kernel::debugfs_list("vantrel/orvik"),
              (std::vector<std::string>{".cmd", "dropped", "trace0"}));
    int fd = h.open_cmd();
    ASSERT_GE(fd, 0);
    Msg m;
    EXPECT_EQ(h.read_msg(fd, &m), 4);
    EXPECT_EQ(m.type, 4u);
    EXPECT_EQ(h.close(fd), 0);
    EXPECT_EQ(h.unload(), 0);
    EXPECT_TRUE(kernel::debugfs_list("").empty());
}

} // namespace
