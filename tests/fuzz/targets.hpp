// The fuzz targets: each runs one input through the code that reads outside
// bytes of one kind. A libFuzzer program is built around each of them
// (fuzz_main.cpp, with AddressSanitizer and UndefinedBehaviorSanitizer), and
// the unit test fuzz_regression_test.cpp replays the saved inputs through the
// same functions in the normal build.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lw::fuzz {

// A crash or a sanitizer report is a finding; so is a broken promise the
// target checks (a round trip that changes the text, output that should be
// UTF-8 and is not), which it returns as a description. Nothing means the
// input was handled as it should be.
using Finding = std::optional<std::string>;

struct Target {
    std::string_view name;  // also the folder of its seeds and saved findings
    Finding (*run)(std::string_view input);
};

// Every target, by name.
std::span<const Target> targets();

// The target called `name`, or nullptr.
const Target* find_target(std::string_view name);

}  // namespace lw::fuzz
