// Leaving a mailing list by a one-click POST, by an unsubscribe message, or
// by handing its web page to the front end, and remembering the lists left
// (`unsubscribed_lists` of config.toml).
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "email/session.hpp"
#include "email/smtp/builder.hpp"
#include "http/one_click.hpp"
#include "runtime.hpp"
#include "storage/config/manager.hpp"
#include "storage/mod.hpp"

// The mail-format library's module; quotes would find this file itself.
#include <unsubscribe.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lw::messages::unsubscribe {

using lw::unsubscribe::Mailto;
using lw::unsubscribe::OneClick;
using lw::unsubscribe::UnsubscribeInfo;
using lw::unsubscribe::UnsubscribeMethod;
using lw::unsubscribe::UnsubscribeOffer;
using lw::unsubscribe::Web;
using ConfigLock = Guarded<storage::config::ConfigManager>;

// The result of `unsubscribe_from_list`: status "sent", or "browser" with
// the page the front end opens.
struct UnsubscribeOutcome {
    std::string status;
    std::optional<std::string> url;
    friend bool operator==(const UnsubscribeOutcome&, const UnsubscribeOutcome&) = default;
};

void to_json(Json& json, const UnsubscribeOutcome& outcome);

// The offer of the message the reader shows (the decrypted one when it was
// encrypted), with the time the list was left; nothing when the message
// names no way to leave.
std::optional<UnsubscribeOffer> offer_for(std::string_view message, ConfigLock& config);
// The same of a message parse_message has parsed.
std::optional<UnsubscribeOffer> offer_for(GMimeMessage& message, ConfigLock& config);

// The unsubscribe message for `method`, from the account's address.
Result<std::string> build_unsubscribe_mail(const storage::config::AccountConfig& account, const Mailto& method,
                                           const email::smtp::BuildOptions& options = {});

// Sends the unsubscribe message from the account the message belongs to
// (the part of `message_id` before its first ":"). Not filed in Sent.
runtime::Task<Result<void>> send_unsubscribe_mail(storage::StorageManager& storage, std::string message_id,
                                                  Mailto method);

// The command once the raw message is read: opens the web page through the
// front end, or posts or mails the unsubscribe and records it.
runtime::Task<Result<UnsubscribeOutcome>> unsubscribe_message(storage::StorageManager& storage,
                                                             std::string message_id, std::string raw,
                                                             http::Vetting vetting = {});

// Stores the time of leaving under the list's key and saves; a failed save
// is only logged, a poisoned lock skips the record.
void record_unsubscribe(ConfigLock& config, const UnsubscribeInfo& info);

}  // namespace lw::messages::unsubscribe

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<messages::unsubscribe::UnsubscribeOutcome> =
    record("UnsubscribeOutcome", required("status", &messages::unsubscribe::UnsubscribeOutcome::status),
           optional("url", &messages::unsubscribe::UnsubscribeOutcome::url));

}  // namespace lw::storage::config
