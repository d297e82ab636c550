// One libFuzzer program per target: LW_FUZZ_TARGET names it (see targets.cpp).
#include "targets.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// libFuzzer calls this once per input. A finding is printed and then aborts the process, which is
// how libFuzzer learns that the input failed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Looked up on the first call only; an unknown name aborts before any input runs.
    static const lw::fuzz::Target* target = [] {
        auto* found = lw::fuzz::find_target(LW_FUZZ_TARGET);
        if (found == nullptr) {
            std::fprintf(stderr, "no fuzz target %s\n", LW_FUZZ_TARGET);
            std::abort();
        }
        return found;
    }();
    if (auto finding = target->run(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "%s: %s\n", LW_FUZZ_TARGET, finding->c_str());
        std::abort();
    }
    return 0;
}
