#include "lib.hpp"

#include "base/log.hpp"
#include "logging.hpp"
#include "paths.hpp"

#include <optional>

namespace lw {
namespace {
constexpr std::string_view log_target = "larkwhistle_lib";
}

int run(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // The guard is kept for the whole process: the writer thread must outlive every log call.
    static std::optional<logging::WriterGuard> log_guard = logging::start(paths::data_folder());
    LW_INFO("Starting Larkwhistle...");
    return 0;
}

}  // namespace lw
