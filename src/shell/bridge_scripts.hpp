// The scripts the shell places into the top frame of every page of its own
// origin: the page's bridge object in the page's world, and the relay in an
// isolated world that alone can reach the shell's message handler.
#pragma once

#include <string>
#include <string_view>

namespace lw::shell {

// The content world of the relay; pages cannot run code in it.
inline constexpr const char* kBridgeWorld = "larkwhistle-bridge";
// The script-message handler, registered in that world only.
inline constexpr const char* kMessageHandler = "lwipc";

// Leads the text of a failure that carries a stable name: the JSON of
// coded_failure follows it, and the page's bridge rejects with an Error
// whose message is the failure's text and which carries the name beside it.
// No failure's own text begins with this control character.
inline constexpr std::string_view kCodedFailureMark = "\x1e";

// Names the window: `window.__LARKWHISTLE_LABEL__`.
std::string label_script(std::string_view label);
extern const std::string_view kPageBridgeScript;
extern const std::string_view kRelayScript;

// Bodies run through the page bridge's internal entry (arguments bound, never pasted).
extern const std::string_view kDispatchEventBody;   // arguments: event, payload (JSON text)
extern const std::string_view kCloseRequestedBody;  // resolves true when the page lets the window close

}  // namespace lw::shell
