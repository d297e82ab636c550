// Replays the fuzz targets' seeds and every saved input that once made a
// fuzzer fail (tests/fuzz/corpus/TARGET and tests/fuzz/regressions/TARGET)
// through the same entry points the fuzzers use. A crash here or a broken
// promise the target checks brings an old fault back.
#include "targets.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path fuzz_dir = fs::path(LW_SOURCE_DIR) / "tests" / "fuzz";

std::vector<fs::path> inputs_of(std::string_view target) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        fs::path dir = fuzz_dir / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzInputs : public testing::TestWithParam<lw::fuzz::Target> {};

TEST_P(FuzzInputs, SavedInputsRunClean) {
    const auto& target = GetParam();
    for (const auto& file : inputs_of(target.name)) {
        SCOPED_TRACE(file.string());
        auto finding = target.run(lw::test::read_file(file));
        EXPECT_FALSE(finding.has_value()) << *finding;
    }
}

// Every saved input belongs to a target that exists.
TEST(FuzzInputs, EveryFolderNamesATarget) {
    for (const char* kind : {"corpus", "regressions"}) {
        if (!fs::is_directory(fuzz_dir / kind)) continue;
        for (const auto& entry : fs::directory_iterator(fuzz_dir / kind))
            EXPECT_NE(lw::fuzz::find_target(entry.path().filename().string()), nullptr) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, testing::ValuesIn(lw::fuzz::targets().begin(), lw::fuzz::targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
