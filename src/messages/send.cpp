#include "messages/send.hpp"

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "contacts/expand.hpp"
#include "crypto/seal.hpp"
#include "email/session.hpp"
#include "email/smtp/builder.hpp"
#include "email/smtp/redirect.hpp"
#include "email/smtp/session.hpp"
#include "filters/evaluate.hpp"
#include "mail.hpp"
#include "mailboxes/special.hpp"
#include "messages/after_send.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/ids.hpp"
#include "messages/reader.hpp"
#include "messages/sent_copies.hpp"
#include "messages/raw_message.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::messages";

using storage::config::AccountConfig;

std::optional<std::uint8_t> priority_value(std::string_view text) {
    text = utf8::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
    return std::uint8_t(value);
}

// The filters marked for outgoing mail, enabled and with a condition.
std::vector<storage::config::Filter> outgoing_filters(MailServices& state) {
    std::vector<storage::config::Filter> out;
    auto config = state.storage.config.lock();
    if (!config.ok()) return out;
    for (const auto& filter : config->get().config.filters)
        if (filter.enabled && filter.outgoing && !filter.conditions.empty()) out.push_back(filter);
    return out;
}

// The actions of the outgoing filters that match the message. They see the
// sender, To and Cc (never Bcc), the subject and the body as written.
std::vector<storage::config::FilterAction> matching_actions(const std::vector<storage::config::Filter>& filters,
                                                            const DraftInput& draft, const ResolvedSender& sender) {
    filters::MessageFields fields;
    if (sender.display_name && !utf8::trim(*sender.display_name).empty())
        fields.from = *sender.display_name + " " + sender.email;
    else
        fields.from = sender.email;
    fields.to = email::types::addrs_to_string(draft.to);
    fields.cc = email::types::addrs_to_string(draft.cc);
    fields.subject = draft.subject;
    fields.body = draft.body;
    return filters::evaluate(filters, fields, filters::FilterTarget::Outgoing);
}

// The threading fields of a reply, from the original's stored row: its
// Message-ID, after its References (or its In-Reply-To).
void thread_reply(MailServices& state, const std::string& original_id, email::smtp::MessageDraft& out) {
    auto id = parse_message_id(original_id);
    if (!id.ok()) return;
    auto database = open_account_database(state.storage, id->account);
    if (!database.ok()) return;
    auto row = database->get_message(original_id);
    if (!row.ok() || !*row || !(*row)->message_id) {
        LW_WARN("The message replied to is not in the store; the reply is sent without its thread fields");
        return;
    }
    auto own = message_ids(*(*row)->message_id);
    if (!own) return;
    auto earlier = (*row)->references_header ? message_ids(*(*row)->references_header) : std::nullopt;
    if (!earlier && (*row)->in_reply_to) earlier = message_ids(*(*row)->in_reply_to);
    out.in_reply_to = *own;
    out.references = earlier ? *earlier + " " + *own : *own;
}

std::optional<std::string> named(const std::optional<std::string>& name) {
    if (!name || utf8::trim(*name).empty()) return std::nullopt;
    return name;
}

// The label is a name too, unless it is only the address (what the
// accounts view stores when none was typed).
std::optional<std::string> identity_name(const storage::config::Identity& identity, const AccountConfig& account) {
    if (auto shown = named(identity.display_name)) return shown;
    if (auto own = named(account.display_name)) return own;
    std::string_view label = utf8::trim(identity.name);
    if (label.empty() || utf8::to_lower_full(label) == utf8::to_lower_full(utf8::trim(identity.email)))
        return std::nullopt;
    return std::string(label);
}

std::string count_text(size_t n) { return n == 1 ? "1 recipient" : fmt::format("{} recipients", n); }

std::string emails_of(const std::vector<Address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.email);
    return fmt::format("{}", fmt::join(out, ", "));
}

}  // namespace

ResolvedSender resolve_sender(const AccountConfig& account, const std::optional<std::string>& identity_id) {
    if (identity_id) {
        std::string_view wanted = utf8::trim(*identity_id);
        if (!wanted.empty()) {
            for (const auto& identity : account.identities) {
                if (identity.id != wanted) continue;
                return ResolvedSender{identity.email, identity_name(identity, account), identity.reply_to};
            }
            LW_WARN("Unknown identity {}; sending as the account", wanted);
        }
    }
    return ResolvedSender{account.email, account.display_name, std::nullopt};
}

std::string recipient_text(const Address& address) {
    if (address.name) {
        std::string_view name = utf8::trim(*address.name);
        if (!name.empty()) return fmt::format("{} <{}>", name, address.email);
    }
    return address.email;
}

Address address_from_text(std::string_view text) {
    text = utf8::trim(text);
    size_t open = text.rfind('<');
    if (open == std::string_view::npos) return Address{std::nullopt, std::string(text)};
    std::string_view name = utf8::trim(text.substr(0, open));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    name = utf8::trim(name);
    std::string_view email = text.substr(open + 1);
    while (!email.empty() && (email.back() == '>' || std::isspace(static_cast<unsigned char>(email.back()))))
        email.remove_suffix(1);
    email = utf8::trim(email);
    return Address{name.empty() ? std::nullopt : std::optional<std::string>(name), std::string(email)};
}

std::vector<Address> expand_group_addresses(const contacts::ContactBook& book, const std::vector<Address>& list) {
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const auto& address : list) texts.push_back(recipient_text(address));
    // A group's member who is also listed by name gets one copy: the book
    // drops repeats of the same text, this the same address written two ways.
    std::vector<Address> out;
    std::map<std::string, size_t> listed;
    for (const auto& text : contacts::expand_recipients(book, texts)) {
        Address address = address_from_text(text);
        if (!address.email.empty()) {
            auto [at, fresh] = listed.emplace(utf8::to_lower_full(address.email), out.size());
            if (!fresh) {
                Address& kept = out[at->second];
                if (!kept.name && address.name) kept.name = std::move(address.name);
                continue;
            }
        }
        out.push_back(std::move(address));
    }
    return out;
}

std::vector<std::string> recipient_addresses(const contacts::ContactBook& book, const std::vector<std::string>& typed) {
    std::vector<Address> list;
    list.reserve(typed.size());
    for (const auto& text : typed) list.push_back(address_from_text(text));
    std::vector<std::string> out;
    for (auto& address : expand_group_addresses(book, list))
        if (!address.email.empty()) out.push_back(std::move(address.email));
    return out;
}

OutgoingChanges apply_outgoing_actions(const std::vector<storage::config::FilterAction>& actions) {
    OutgoingChanges out;
    for (const auto& action : actions) {
        if (action.action == "setPriority") {
            auto value = priority_value(action.value);
            if (value && *value >= 1 && *value <= 5)
                out.priority = *value;
            else
                LW_WARN("Outgoing filter set-priority ignored '{}'; expected 1-5", action.value);
        } else if (action.action == "move" || action.action == "copy") {
            size_t colon = action.value.find(':');
            if (colon == std::string::npos || colon + 1 == action.value.size()) continue;
            std::string path = action.value.substr(colon + 1);
            if (std::find(out.copy_targets.begin(), out.copy_targets.end(), path) == out.copy_targets.end())
                out.copy_targets.push_back(std::move(path));
        } else {
            LW_WARN("Outgoing filter action '{}' skipped; it only applies to stored mail", action.action);
        }
    }
    return out;
}

std::vector<std::string> envelope_recipients(const DraftInput& draft) {
    std::vector<std::string> out;
    out.reserve(draft.to.size() + draft.cc.size() + draft.bcc.size());
    for (const auto* list : {&draft.to, &draft.cc, &draft.bcc})
        for (const auto& address : *list) out.push_back(address.email);
    return out;
}

namespace {

// The recipients as typed, but those whose only fault could be a space.
std::vector<std::string> typed_recipients_to_check(const DraftInput& draft) {
    std::vector<std::string> out = envelope_recipients(draft);
    std::erase_if(out, [](const std::string& text) {
        if (text.find(' ') == std::string::npos || text.find_first_of("<>,") != std::string::npos) return false;
        return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    });
    return out;
}

}  // namespace

runtime::Task<Result<void>> send_draft(AppHandle& app, std::shared_ptr<MailServices> state, DraftInput draft,
                                       SendOptions options) {
    // An address that could end an SMTP command early or add another one is
    // refused as typed, before the address book reads it as a name and an
    // address. A space is left to the check after expansion: a group's
    // name may hold one ("New Group"), and what the book does not know
    // stays as typed and is refused there.
    LW_CO_TRY_VOID(email::smtp::check_addresses("", typed_recipients_to_check(draft)));
    {
        // The book as it stands: a change under way (an import) is not waited for.
        LW_CO_TRY(auto book, state->contacts.read());
        draft.to = expand_group_addresses(*book, draft.to);
        draft.cc = expand_group_addresses(*book, draft.cc);
        draft.bcc = expand_group_addresses(*book, draft.bcc);
    }
    LW_CO_TRY_VOID(email::smtp::check_addresses("", envelope_recipients(draft)));
    // Who the message goes to is the user's business: the addresses stay out
    // of the log unless it is turned up to debug.
    LW_INFO("Sending message to {}", count_text(draft.to.size() + draft.cc.size() + draft.bcc.size()));
    LW_DEBUG("Sending message to {}", emails_of(draft.to));
    if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) co_return Error("No recipients specified");
    if (draft.redirect_message_id) {
        LW_INFO("This is a REDIRECT with message_id: {}", *draft.redirect_message_id);
        if (utf8::trim(*draft.redirect_message_id).empty()) co_return Error("Invalid redirect: message ID is empty");
    } else {
        LW_INFO("This is a NORMAL message (not a redirect)");
    }

    LW_CO_TRY(AccountConfig account, mailboxes::load_account(state->storage, draft.account_id));
    const ResolvedSender sender = resolve_sender(account, draft.identity_id);

    OutgoingChanges changes;
    if (auto filters = outgoing_filters(*state); !filters.empty()) {
        changes = apply_outgoing_actions(matching_actions(filters, draft, sender));
        if (changes.priority) draft.priority = changes.priority;
    }

    // Every recipient reaches the envelope: one that could end an SMTP
    // command early or add another is refused before anything is sent.
    std::vector<std::string> recipients = envelope_recipients(draft);
    LW_CO_TRY_VOID(email::smtp::check_addresses(account.email, recipients));

    std::string message;
    if (draft.redirect_message_id) {
        LW_INFO("Redirecting message {} to {}", *draft.redirect_message_id, count_text(draft.to.size()));
        auto original = co_await fetch_original_message(*state, account, *draft.redirect_message_id);
        if (!original.ok())
            co_return Error::format("Failed to fetch original message for redirect: {}", original.error().full());
        LW_INFO("Fetched original message: {} bytes", original->size());
        auto built = email::smtp::build_redirect_message(*original, account.email, draft.to);
        if (!built.ok()) co_return Error::format("Failed to build redirect message: {}", built.error().full());
        message = std::move(*built);
        LW_INFO("Built redirect message: {} bytes", message.size());
    } else {
        LW_CO_TRY_VOID(check_attachable(state->storage, draft.attachments));
        email::smtp::MessageDraft built_from = builder_draft(draft, mail::without_attribute(draft.body));
        if (draft.reply_to_message_id && !utf8::trim(*draft.reply_to_message_id).empty())
            thread_reply(*state, *draft.reply_to_message_id, built_from);
        if (draft.encrypt_message && !draft.bcc.empty())
            co_return Error(
                "An encrypted message names the keys it was encrypted to, so a Bcc'd recipient would be revealed to "
                "everyone else on it. Remove the Bcc, or send this message unencrypted.");
        if (!draft.sign_message && !draft.encrypt_message) {
            auto built = email::smtp::build_message_with_pgp(built_from, sender.email, sender.display_name,
                                                             sender.reply_to, std::nullopt);
            if (!built.ok()) co_return Error::format("Failed to build message: {}", built.error().full());
            message = std::move(*built);
        } else {
            std::vector<std::string> sealed_for;
            for (const auto* list : {&draft.to, &draft.cc})
                for (const auto& address : *list) sealed_for.push_back(address.email);
            LW_CO_TRY(crypto::pgp::GpgSealer sealer, crypto::pgp::prepare(state->gpg, sender.email, sealed_for,
                                                                          draft.sign_message, draft.encrypt_message));
            auto built = email::smtp::build_message_with_pgp(
                built_from, sender.email, sender.display_name, sender.reply_to,
                email::smtp::PgpRequest{&sealer, draft.sign_message, draft.encrypt_message});
            if (!built.ok()) co_return Error::format("Could not sign or encrypt this message: {}", built.error().message());
            message = std::move(*built);
        }
    }

    // The Sent copy and every filter's copy are these very bytes.
    message = email::smtp::as_received(message);
    if (options.submitting) LW_CO_TRY_VOID(options.submitting());
    const std::filesystem::path folder = state->storage.data_folder();
    Result<sent_copies::SentRecord> record = Error("not sent");
    {
        auto connected = co_await email::session::connect_smtp(email::session::outgoing_sign_in(account, state->oauth2));
        if (!connected.ok()) co_return Error::format("Failed to connect to SMTP: {}", connected.error().full());
        LW_INFO("Sending from {} to {}", account.email, count_text(recipients.size()));
        auto sent = co_await connected->send(account.email, recipients, message);
        if (!sent.ok()) co_return Error::format("Failed to send message: {}", sent.error().full());
        // Recorded before anything else: from here on a killed process
        // leaves the work after the send to the next start, and the outbox
        // never sends this message again.
        record = sent_copies::record_accepted(folder, account.id, message, changes.copy_targets, draft,
                                              options.outbox_entry);
        if (!record.ok())
            LW_WARN("The send could not be recorded; a crash before its copy is filed would lose the copy: {}",
                    record.error().full());
        crash_point("send-accepted");
        if (options.accepted) options.accepted();
        crash_point("send-accepted-and-noted");
        (void)co_await connected->quit();
        LW_INFO("Message sent successfully to {}", count_text(recipients.size()));
    }

    // A forward's copies of the original's attachments went with it.
    auto forwarded = [&] { remove_forwarded_files(state->storage, draft.attachments); };
    co_await runtime::spawn_blocking(forwarded);

    // Built before the call: g++ 12 destroys a braced temporary handed to a
    // coroutine twice.
    AfterSend after{std::move(account), std::move(message), std::move(changes.copy_targets), std::move(draft),
                    options.after_send_limit, options.refresh_sent};
    const AfterSendDone done = co_await after_sending_steps(app, state, std::move(after));
    crash_point("send-work-done");
    if (record.ok()) {
        record->sent_copy_filed = done.sent_copy;
        record->copies_filed = done.filter_copies;
        record->source_marked = done.source_mark;
        // A composer's draft may also wait in the outbox, which the
        // composer empties once this call returns: until then the record
        // says the draft went, should the program stop first.
        const bool keep = record->work_left() || (!record->outbox_entry && record->draft.id);
        auto settled = co_await runtime::spawn_blocking([&]() -> Result<void> {
            if (!keep) {
                sent_copies::remove(folder, *record);
                return {};
            }
            return sent_copies::save(folder, *record);
        });
        if (!settled.ok()) LW_WARN("Could not update the record of a sent message: {}", settled.error().full());
        sent_copies::settle(record->id);
    }
    co_return ok();
}

}  // namespace lw::messages
