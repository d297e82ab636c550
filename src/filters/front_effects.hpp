// What the filters ask the front end to do for the messages they matched:
// play a sound, speak a text, open or print a message.
#pragma once

#include "app_handle.hpp"
#include "storage/config/fields.hpp"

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
// What the incoming filters ask the front end to do for new mail; the page
// gets the record with a `kind` naming it.
using FilterEffect = std::variant<SoundEffect, SpeechEffect, OpenEffect, PrintEffect>;

}  // namespace lw::filters

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<filters::SoundEffect> =
    record("SoundEffect", optional("source", &filters::SoundEffect::source));
template <>
inline constexpr auto fields_of<filters::SpeechEffect> =
    record("SpeechEffect", required("text", &filters::SpeechEffect::text));
template <>
inline constexpr auto fields_of<filters::OpenEffect> =
    record("OpenEffect", required("message_id", &filters::OpenEffect::message_id));
template <>
inline constexpr auto fields_of<filters::PrintEffect> =
    record("PrintEffect", required("message_id", &filters::PrintEffect::message_id));
template <>
inline constexpr VariantTags<4> tags_of<filters::FilterEffect>{"FilterEffect", "kind", {"sound", "speech", "open", "print"}};

}  // namespace lw::storage::config
