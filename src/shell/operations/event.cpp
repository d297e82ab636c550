// "event": a page listens to events, stops listening, and emits its own.
#include "shell/operations/table.hpp"

namespace lw::shell::operations::event {
namespace {

// A call without a payload yields a null Json, so the event still goes out instead of failing.
Json payload_of(const OperationCall& call) {
    return call.args().contains("payload") ? call.args()["payload"] : Json();
}

// The event's name, never empty.
Result<std::string> event_of(const OperationCall& call) {
    Result<std::string> event = call.text("event");
    // text() accepts "", so an empty name is turned here into the error an absent one gets.
    if (event.ok() && event->empty()) return call.missing("event");
    return event;
}

}  // namespace

Result<Json> listen(const OperationCall& call) {
    LW_TRY(std::string event, event_of(call));
    call.window().listened.insert(event);
    call.shell().release_held(call.window(), event);
    return Json();
}

Result<Json> unlisten(const OperationCall& call) {
    LW_TRY(std::string event, event_of(call));
    call.window().listened.erase(event);
    return Json();
}

Result<Json> emit(const OperationCall& call) {
    // A missing or empty name returns its error from here, before emit_all is reached.
    LW_TRY(std::string event, event_of(call));
    call.shell().emit_all(event, payload_of(call));
    return Json();
}

Result<Json> emit_to(const OperationCall& call) {
    LW_TRY(std::string event, event_of(call));
    // Both texts are read before anything is sent. Only the event is tested for emptiness; an
    // empty target is handed on as it is.
    LW_TRY(std::string target, call.text("target"));
    call.shell().emit_one(target, event, payload_of(call));
    return Json();
}

}  // namespace lw::shell::operations::event
