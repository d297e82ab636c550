// The GUI tests share one window shell whose GTK loop runs on a thread of its
// own until the process ends. Leaving through exit() would run static
// destructors and GLib's exit handlers while that loop still runs, which can
// crash after every test has passed; the result is final once the tests have
// run, so the process ends at once with it, leaving nothing behind in the
// temporary folder.
#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    lw::test::remove_shell_home();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
