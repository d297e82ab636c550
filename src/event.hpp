// An event the back end sends to the pages, declared once with its payload:
//
//     inline constexpr Event<SyncProgress> kSyncProgress{"sync-progress"};
//     emit_event(app, kSyncProgress, progress);
//
// The payload reaches the page as its JSON (a record by its field table), and
// the front end's event list is printed from the same declarations, so a
// name or a payload cannot differ between the two sides.
#pragma once

#include "app_handle.hpp"
#include "storage/config/record_form.hpp"

#include <optional>
#include <string_view>
#include <type_traits>

namespace lw {

namespace detail {
template <typename T>
inline constexpr bool is_optional_payload = false;
template <typename T>
inline constexpr bool is_optional_payload<std::optional<T>> = true;

// A record goes by its field table, as a command's answer does; nothing is null.
template <typename Payload>
Json event_json(const Payload& payload) {
    if constexpr (is_optional_payload<Payload>) return payload ? event_json(*payload) : Json();
    else if constexpr (storage::config::SettingsRecord<Payload>) return storage::config::json_with_nulls(payload);
    else return Json(payload);
}
}  // namespace detail

template <typename Payload>
struct Event {
    using Type = Payload;
    std::string_view name;
};

template <typename Payload>
void emit_event(AppHandle& app, const Event<Payload>& event, const std::type_identity_t<Payload>& payload) {
    app.emit(event.name, detail::event_json(payload));
}

// The same to the windows of one label.
template <typename Payload>
void emit_event_to(AppHandle& app, std::string_view label, const Event<Payload>& event,
                   const std::type_identity_t<Payload>& payload) {
    app.emit_to(label, event.name, detail::event_json(payload));
}

// The same once a page of that label listens for it (a window still loading).
template <typename Payload>
void emit_event_to_when_listening(AppHandle& app, std::string_view label, const Event<Payload>& event,
                                  const std::type_identity_t<Payload>& payload) {
    app.emit_to_when_listening(label, event.name, detail::event_json(payload));
}

}  // namespace lw
