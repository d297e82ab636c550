/*
 * Finds out how a message's list can be left, and leaves it. offer_for describes the choice, with
 * the time the list was left if one is stored; unsubscribe_message acts on it by handing back a
 * web address, posting a one-click request or sending a mail from the account that holds the
 * message. The last two, once they succeed, store a time in the config under the list's key, and
 * this is the entry later offers are built with.
 */
#include "messages/unsubscribe.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "mailboxes/special.hpp"
#include "storage/config/record_form.hpp"

#include <fmt/format.h>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages::unsubscribe {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::unsubscribe";

constexpr std::string_view kDefaultSubject = "unsubscribe";
constexpr std::string_view kDefaultBody = "This message was sent automatically to unsubscribe from your list.";

// RFC 3339 in UTC with the clock's fraction and "+00:00", the form of
// the `unsubscribed_lists` times.
std::string now_text() {
    // The text is rewritten only when it ends in "Z": "10:15:30.123456Z" becomes
    // "10:15:30.123456+00:00".
    std::string text = time::rfc3339_micros(time::now());
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// The offer with the time the list was left, if it was.
std::optional<UnsubscribeOffer> offer_with_time(const std::optional<lw::unsubscribe::UnsubscribeInfo>& info,
                                                ConfigLock& config) {
    if (!info) return std::nullopt;
    auto locked = config.lock();
    // When the config cannot be locked the offer is still made, just without a time.
    if (!locked.ok()) return lw::unsubscribe::offer_of(*info, {});
    return lw::unsubscribe::offer_of(*info, locked->get().config.unsubscribed_lists);
}

}  // namespace

void to_json(Json& json, const UnsubscribeOutcome& outcome) {
    json = storage::config::json_with_nulls(outcome);
}

std::optional<UnsubscribeOffer> offer_for(std::string_view message, ConfigLock& config) {
    return offer_with_time(lw::unsubscribe::from_message(message), config);
}

std::optional<UnsubscribeOffer> offer_for(GMimeMessage& message, ConfigLock& config) {
    return offer_with_time(lw::unsubscribe::from_message(message), config);
}

Result<std::string> build_unsubscribe_mail(const storage::config::AccountConfig& account, const Mailto& method,
                                           const email::smtp::BuildOptions& options) {
    email::smtp::MessageDraft draft;
    for (const std::string& address : method.to) draft.to.push_back({std::nullopt, address});
    // The defaults stand in only for a missing subject or body; one that is present but empty is
    // sent empty.
    draft.subject = method.subject.value_or(std::string(kDefaultSubject));
    draft.body = method.body.value_or(std::string(kDefaultBody));
    draft.body_kind = email::smtp::BodyKind::Text;
    auto message = email::smtp::build_message_with_pgp(draft, account.email, account.display_name, std::nullopt,
                                                       std::nullopt, options);
    if (!message.ok()) return Error::format("Failed to build the unsubscribe message: {}", message.error().full());
    return message;
}

// Returns nothing because the request has already gone out by now: a failed save is logged and
// does not turn the unsubscribe into an error. Leaving the same list again overwrites the earlier
// time.
void record_unsubscribe(ConfigLock& config, const UnsubscribeInfo& info) {
    auto locked = config.lock();
    if (!locked.ok()) return;
    auto saved = locked->get().update([&](storage::config::AppConfig& next) -> Result<void> {
        next.unsubscribed_lists[lw::unsubscribe::list_key(info)] = now_text();
        return {};
    });
    if (!saved.ok())
        LW_WARN("Unsubscribed, but could not note it: {}", saved.error().full());
}

runtime::Task<Result<void>> send_unsubscribe_mail(storage::StorageManager& storage, std::string message_id,
                                                  Mailto method) {
    // The account id is what precedes the first colon: "acc1:INBOX:42" gives "acc1". Without a
    // colon the whole text is taken, and ":42" gives an empty id, refused below.
    std::string account_id = message_id.substr(0, message_id.find(':'));
    if (account_id.empty()) co_return Error("Invalid message ID format");
    LW_CO_TRY(auto account, mailboxes::load_account(storage, account_id));
    // Built before connecting, so a message that cannot be built never opens a session.
    auto message = build_unsubscribe_mail(account, method);
    if (!message.ok()) co_return std::move(message).error();

    auto session = co_await email::session::connect_smtp(email::session::outgoing_sign_in(account));
    if (!session.ok()) co_return Error::format("Failed to connect to SMTP: {}", session.error().full());
    auto sent = co_await session->send(account.email, method.to, *message);
    if (!sent.ok()) co_return Error::format("Failed to send the unsubscribe: {}", sent.error().full());
    (void)co_await session->quit();
    co_return ok();
}

// The text parameters are taken by value so that they live in the coroutine's frame across its
// suspensions; storage is a reference and must outlive the task.
runtime::Task<Result<UnsubscribeOutcome>> unsubscribe_message(storage::StorageManager& storage,
                                                             std::string message_id, std::string raw,
                                                             http::Vetting vetting) {
    auto info = lw::unsubscribe::from_message(raw);
    if (!info) co_return Error("This message doesn't say how to unsubscribe");
    // Nothing has been sent on this path, so no time is recorded; the caller gets the address to
    // open.
    if (const auto* web = std::get_if<Web>(&info->method)) co_return UnsubscribeOutcome{"browser", web->url};

    if (const auto* one_click = std::get_if<OneClick>(&info->method)) {
        LW_CO_TRY_VOID(co_await http::post_one_click(one_click->url, std::move(vetting)));
    } else {
        // Mailto is the one method left here. A new alternative needs its own branch above, or
        // std::get throws.
        LW_CO_TRY_VOID(co_await send_unsubscribe_mail(storage, std::move(message_id), std::get<Mailto>(info->method)));
    }
    // Reached only after the post or the mail succeeded, since either failure returns from the
    // coroutine above.
    record_unsubscribe(storage.config, *info);
    LW_INFO("Unsubscribed from {}", lw::unsubscribe::target_of(info->method));
    co_return UnsubscribeOutcome{"sent", std::nullopt};
}

}  // namespace lw::messages::unsubscribe
