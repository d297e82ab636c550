// What the filters ask the front end to do for the messages they matched:
// play a sound, speak a text, open or print a message.
#pragma once

#include "app_handle.hpp"

#include <optional>
#include <string>
#include <variant>

namespace lw::filters {

struct SoundEffect {
    std::optional<std::string> source;
    friend bool operator==(const SoundEffect&, const SoundEffect&) = default;
};
struct SpeechEffect {
    std::string text;
    friend bool operator==(const SpeechEffect&, const SpeechEffect&) = default;
};
struct OpenEffect {
    std::string message_id;
    friend bool operator==(const OpenEffect&, const OpenEffect&) = default;
};
struct PrintEffect {
    std::string message_id;
    friend bool operator==(const PrintEffect&, const PrintEffect&) = default;
};
// What the incoming filters ask the front end to do for new mail.
using FilterEffect = std::variant<SoundEffect, SpeechEffect, OpenEffect, PrintEffect>;

Json effect_json(const FilterEffect& effect);

}  // namespace lw::filters
