/*
 * Turns one queued effect into the JSON object the page receives, with a `kind` that tells it
 * which other key to read.
 */
#include "filters/front_effects.hpp"

#include <type_traits>

namespace lw::filters {

Json effect_json(const FilterEffect& effect) {
    Json out = Json::object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SoundEffect>) {
                out["kind"] = "sound";
                // The key stays, as null, when there is no sound data.
                out["source"] = e.source ? Json(*e.source) : Json(nullptr);
            } else if constexpr (std::is_same_v<E, SpeechEffect>) {
                out["kind"] = "speech";
                out["text"] = e.text;
            } else if constexpr (std::is_same_v<E, OpenEffect>) {
                out["kind"] = "open";
                out["message_id"] = e.message_id;
            } else {
                // Reached by whatever type is not tested above, so a new effect needs its own
                // branch before this one.
                out["kind"] = "print";
                out["message_id"] = e.message_id;
            }
        },
        effect);
    return out;
}

}  // namespace lw::filters
