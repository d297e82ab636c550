// The OpenPGP library's contexts and the descriptors of the rest of the
// program.
#include "crypto/rnp.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace lw::crypto::rnp {
namespace {

// Data the library reads as a broken key, which it reports on its
// diagnostics descriptor.
void read_broken_key(rnp_ffi_t ffi) {
    const std::string broken("\x99\x00\x05garbage", 10);
    auto input = input_from(broken);
    ASSERT_TRUE(input.ok());
    EXPECT_FALSE(import_next(ffi, input->get()).ok());
}

// A context destroyed closes its own descriptor only: a file opened after it
// (which takes the lowest free number) neither receives the next context's
// diagnostics nor is closed when that one goes.
TEST(RnpContext, DiagnosticsNeverReachAFileOpenedMeanwhile) {
    for (int round = 0; round < 3; ++round) {
        auto first = context(Policy{});
        ASSERT_TRUE(first.ok());
        read_broken_key(first->get());
    }
    test::TempDir dir;
    const auto path = dir.path() / "bystander";
    int bystander = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(bystander, 0);
    for (int round = 0; round < 3; ++round) {
        auto next = context(Policy{});
        ASSERT_TRUE(next.ok());
        read_broken_key(next->get());
    }
    EXPECT_NE(::fcntl(bystander, F_GETFD), -1) << "the file's descriptor was closed under it";
    EXPECT_EQ(files::read_file(path).value_or("?"), "");
    ::close(bystander);
}

}  // namespace
}  // namespace lw::crypto::rnp
