// Forwarding, redirecting and automatic replies sent by filters.
#include "filters/relay.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "email/session.hpp"
#include "email/smtp/body.hpp"
#include "email/smtp/headers.hpp"
#include "email/smtp/redirect.hpp"
#include "email/smtp/session.hpp"
#include "filters/run_context.hpp"
#include "mail_services.hpp"
#include "logging.hpp"
#include "mail.hpp"
#include "read_message.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>

namespace lw::filters {
namespace {

// Turns one filter action on one message into outgoing mail. relay_action picks the branch, which
// fetches the raw message, decides whether it may be answered or passed on, builds the new text
// and hands it to send for one SMTP session. The RunContext is shared by the actions of a run: it
// keeps the loaded account and the count of attempts that the limit is checked against. Replies
// also write a history entry in the configuration before sending and take it back when sending
// fails. Problems are logged and end only the action at hand.
constexpr std::string_view log_target = "larkwhistle_lib::filters";
using email::types::Address;

// The mailboxes of an address header, groups flattened, without control
// characters; those without an address are left out.
std::vector<Address> addresses_of(const std::optional<mail::AddressHeader>& header) {
    std::vector<Address> out;
    if (!header) return out;
    auto add = [&](const mail::MailboxAddress& m) {
        Address a;
        // Cleaning comes before the emptiness test below, so an address made only of blanks or
        // control characters counts as missing.
        a.email = without_controls(utf8::trim(m.address));
        if (m.name) {
            std::string clean = without_controls(utf8::trim(*m.name));
            if (!clean.empty()) a.name = std::move(clean);
        }
        if (!a.email.empty()) out.push_back(std::move(a));
    };
    // The header holds either a plain list or a list of groups; a group's own name is dropped and
    // only its members are kept.
    if (const auto* plain = std::get_if<std::vector<mail::MailboxAddress>>(&*header))
        for (const auto& m : *plain) add(m);
    else
        for (const auto& group : std::get<std::vector<mail::AddressGroup>>(*header))
            for (const auto& m : group.members) add(m);
    return out;
}

// Turns a C string from GMime into clean UTF-8. Null and blank both become nullopt, so a subject
// of only spaces ends up as "(no subject)" through the callers' value_or.
std::optional<std::string> text_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string clean = without_controls(utf8::trim(utf8::lossy(value)));
    if (clean.empty()) return std::nullopt;
    return clean;
}

// Uses the first From address only. The result goes into the readable text of a forward, not into
// a header, so the name is neither quoted nor encoded.
std::string sender_text(const std::vector<Address>& from) {
    if (from.empty()) return "(unknown sender)";
    const Address& a = from.front();
    return a.name ? fmt::format("{} <{}>", *a.name, a.email) : a.email;
}

// The ids of a References value, each in its angle brackets, in order; an
// id too long for any header line is left out.
std::vector<std::string> reference_ids(std::string_view value) {
    // Text outside the brackets is skipped and an unclosed bracket ends the scan. "<a@x> junk <b@
    // x>" gives "<a@x>" and "<b@x>", since blanks that folding left inside an id are removed.
    std::vector<std::string> ids;
    for (size_t at = 0; at < value.size();) {
        const size_t open = value.find('<', at);
        if (open == std::string_view::npos) break;
        const size_t close = value.find('>', open);
        if (close == std::string_view::npos) break;
        std::string id(value.substr(open, close - open + 1));
        id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
                 id.end());
        // The lower bound drops "<>", which is two characters long and names no message.
        if (id.size() > 2 && id.size() < email::smtp::kMaxLine - 1) ids.push_back(std::move(id));
        at = close + 1;
    }
    return ids;
}

// A header line of the message's own fields; the values carry no line
// breaks and are short (the long ones are folded by the builders of
// email/smtp/headers.hpp).
void header(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

std::string addresses_text(const std::vector<Address>& list) {
    std::vector<std::string> texts;
    for (const Address& a : list) texts.push_back(a.email);
    return fmt::format("{}", fmt::join(texts, ", "));
}

// The account's configuration, loaded once per run.
const storage::config::AccountConfig* account_of(RunContext& run) {
    // A failed load leaves run.account empty, so the next action tries again. The returned pointer
    // points into run and is valid only while run.account stays as it is.
    if (!run.account) {
        auto loaded = run.state.storage.load_account(run.account_id);
        if (loaded.ok()) run.account = std::move(*loaded);
    }
    return run.account ? &*run.account : nullptr;
}

// The message is held by reference across the awaits, so the caller must keep it alive until this
// task is done; both callers await it at once. Errors are redacted before they reach a log line.
runtime::Task<Result<void>> send(RunContext& run, const storage::config::AccountConfig& account,
                                 std::vector<std::string> recipients, const std::string& message) {
    auto session = co_await email::session::connect_smtp(email::session::outgoing_sign_in(account, run.state.oauth2));
    if (!session.ok())
        co_return Error::format("Failed to connect to SMTP: {}", logging::redact_protocol_error(session.error()));
    auto sent = co_await session->send(account.email, std::move(recipients), message);
    if (!sent.ok()) co_return Error::format("Failed to send: {}", logging::redact_protocol_error(sent.error()));
    (void)co_await session->quit();
    // The result of quit is ignored because the message has already been accepted by then.
    // Reporting an error here would make reply take back its history entry for a reply that did go
    // out.
    co_return Result<void>();
}

// The reference parameters must outlive the task; the recipient is taken by value because
// relay_action passes a trimmed copy. Nothing is returned: a failure is logged and the filter run
// goes on.
runtime::Task<void> relay(RunContext& run, const FilterAction& action, const Subject& s, std::string recipient) {
    const std::string& id = s.candidate.id;
    auto raw = co_await run.backend.fetch_message(s.uid, s.candidate.location);
    if (!raw.ok()) {
        LW_WARN("Could not fetch {} to relay it: {}", id, logging::redact_protocol_error(raw.error()));
        co_return;
    }
    // Without this check two accounts that forward to each other could pass one message back and
    // forth.
    if (email::smtp::is_automated_by_us(*raw)) {
        LW_INFO("Not relaying {} again: it already carries our marker", id);
        co_return;
    }
    const storage::config::AccountConfig* account = account_of(run);
    if (account == nullptr) {
        LW_WARN("Cannot relay {}: account unavailable", id);
        co_return;
    }
    // Counted before building and sending, so a failed attempt uses up part of the run's limit
    // too, while the early returns above cost nothing.
    ++run.relays;
    // relay_action lets only "forwardTo" and "redirectTo" through to here, so anything that is not
    // a redirect is a forward.
    const bool redirect = ascii::iequals(action.action, "redirectTo");
    std::vector<Address> recipients;
    recipients.push_back(Address{std::nullopt, recipient});
    std::vector<std::string> envelope;
    envelope.push_back(recipient);
    // Both ways yield one Result, so sending and logging are written once. A redirect is built
    // from the original message itself, a forward is a new message that carries the original as an
    // attachment.
    auto built = [&]() -> Result<std::string> {
        if (redirect) {
            auto message = email::smtp::build_redirect_message(*raw, account->email, recipients);
            if (!message.ok()) return Error::format("Failed to build the redirect: {}", message.error().full());
            return message;
        }
        return build_forward(*account, recipient, *raw, new_stamp());
    }();
    // (No co_await inside a conditional expression: g++ 12 can destroy the
    // awaited result before it is read.)
    Result<void> done;
    if (built.ok()) {
        auto sent = co_await send(run, *account, std::move(envelope), *built);
        if (!sent.ok()) done = std::move(sent).error();
    } else {
        done = built.error();
    }
    if (done.ok())
        LW_INFO("Filter {} {} to {}", redirect ? "redirected" : "forwarded", id, recipient);
    else
        LW_WARN("Filter could not relay {}: {}", id, done.error().full());
}

// Runs its checks from cheap to costly: the stationery first, then the fetch and the guards on the
// message, then the history, and only then the sending.
runtime::Task<void> reply(RunContext& run, const Subject& s, std::string stationery_id) {
    const std::string& id = s.candidate.id;
    std::optional<storage::config::Stationery> stationery;
    if (auto config = run.state.storage.config.lock(); config.ok())
        for (const auto& candidate : config->get().config.stationery)
            if (candidate.id == stationery_id) {
                // Copied out because the lock ends with this if statement, while the stationery is
                // needed across the network waits below.
                stationery = candidate;
                break;
            }
    if (!stationery) {
        LW_WARN("Filter reply skipped: no stationery with id {}", stationery_id);
        co_return;
    }
    if (utf8::trim(stationery->body).empty()) {
        LW_WARN("Filter reply skipped: stationery '{}' has no body", stationery->name);
        co_return;
    }
    auto raw = co_await run.backend.fetch_message(s.uid, s.candidate.location);
    if (!raw.ok()) {
        LW_WARN("Could not fetch {} to reply to it: {}", id, logging::redact_protocol_error(raw.error()));
        co_return;
    }
    if (auto reason = reply_guard(*raw)) {
        LW_INFO("Not replying to {}: {}", id, *reason);
        co_return;
    }
    const storage::config::AccountConfig* account = account_of(run);
    if (account == nullptr) {
        LW_WARN("Cannot reply to {}: account unavailable", id);
        co_return;
    }
    const std::optional<SourceMessage> source = read_source(*raw);
    std::optional<Address> sender;
    if (source) {
        // Reply-To wins over From, and of either only the first address is answered.
        if (!source->reply_to.empty())
            sender = source->reply_to.front();
        else if (!source->from.empty())
            sender = source->from.front();
    }
    // Past this check source is set as well, since sender is taken only from it; the call of
    // build_reply relies on that when it dereferences source.
    if (!sender) {
        LW_INFO("Not replying: the message names no sender to reply to");
        co_return;
    }
    // Answering its own address would put a new message into the same account, where the filters
    // could meet it again.
    if (ascii::iequals(sender->email, account->email)) {
        LW_INFO("Not replying: the message is from this account");
        co_return;
    }

    // Whether this sender was answered lately, and the record of this reply,
    // in one step under the configuration lock: two runs never both answer.
    const time::Instant now = time::now();
    // The key joins the stationery and the sender, so the interval is kept for each pair: a sender
    // answered with one stationery may still get another.
    const std::string key = storage::config::ConfigManager::auto_reply_key(stationery->id, sender->email);
    // The time of the previous reply, kept so that a failed send can put it back.
    std::optional<std::string> earlier;
    Result<void> failure;
    bool already = false;
    uint32_t interval = 1;
    {
        auto config = run.state.storage.config.lock();
        if (!config.ok()) {
            failure = Error::format("Config unavailable: {}", config.error().message());
        } else {
            auto& settings = config->get();
            // One day when unset. Zero switches the check off, but the reply is still recorded.
            interval = settings.config.auto_reply_interval_days.value_or(1);
            const auto& history = settings.config.auto_reply_history;
            if (auto it = history.find(key); it != history.end()) {
                earlier = it->second;
                auto then = time::parse_rfc3339(it->second);
                // With an interval of 2 the span is 172800 seconds: a sender answered 47 hours ago
                // is skipped, one answered exactly 48 hours ago is answered again. A stored time
                // that cannot be parsed counts as no earlier reply.
                already = interval != 0 && then.ok() &&
                          now - *then < std::chrono::seconds(int64_t(interval) * 86400);
            }
            if (!already) {
                // Old entries are pruned after four intervals, so the history does not grow for
                // ever; an interval of 3 keeps 12 days, and 0 is treated as 1 and keeps 4. The
                // span must stay longer than the interval, or the check above would lose entries
                // it still needs.
                const auto keep_after = now - std::chrono::seconds(4 * int64_t(std::max<uint32_t>(interval, 1)) * 86400);
                auto saved = settings.update([&](storage::config::AppConfig& next) -> Result<void> {
                    std::erase_if(next.auto_reply_history, [&](const auto& entry) {
                        auto at = time::parse_rfc3339(entry.second);
                        return !at.ok() || *at < keep_after;
                    });
                    // Written before the reply is sent, so a run that takes the lock in the
                    // meantime already sees it.
                    next.auto_reply_history[key] = time::rfc3339(now);
                    return {};
                });
                if (!saved.ok()) LW_WARN("Could not record the automatic reply: {}", saved.error().full());
            }
        }
    }
    if (already) {
        LW_INFO("Not replying to {} again: '{}' already answered them within {} day(s)", sender->email,
                stationery->name, interval);
        co_return;
    }

    // Starts from the lock failure, if there was one, so that nothing is built or sent without the
    // history check. The two are kept apart because the rollback below must know which of them
    // happened.
    Result<void> done = failure;
    std::vector<std::string> envelope;
    if (done.ok()) {
        std::vector<Address> to;
        to.push_back(*sender);
        // The stationery's own recipients follow the sender; one that differs from an address
        // already listed only in letter case is not added again.
        for (Address& extra : address_list(stationery->to)) {
            const bool present = std::any_of(to.begin(), to.end(),
                                             [&](const Address& a) { return ascii::iequals(a.email, extra.email); });
            if (!present) to.push_back(std::move(extra));
        }
        const std::vector<Address> cc = address_list(stationery->cc);
        const std::vector<Address> bcc = address_list(stationery->bcc);
        auto add_all = [&](const std::vector<Address>& list) {
            for (const Address& a : list) envelope.push_back(a.email);
        };
        add_all(to);
        add_all(cc);
        // Blind copies go into the envelope only. They are not passed to build_reply, so no header
        // shows them.
        add_all(bcc);
        auto built = build_reply(*account, *stationery, *source, to, cc, new_stamp());
        if (!built.ok())
            done = Error::format("Failed to build the reply: {}", built.error().full());
        else
            done = co_await send(run, *account, envelope, *built);
    }
    // Counts each attempt that passed the checks, sent or not, towards the limit in relay_action.
    ++run.relays;
    if (done.ok()) {
        LW_INFO("Filter replied to {} with '{}' ({})", id, stationery->name, sender->email);
        co_return;
    }
    LW_WARN("Filter could not reply to {}: {}", id, done.error().full());
    // When the lock failed no entry was written, so there is nothing to take back.
    if (!failure.ok()) co_return;
    // Nothing was sent: the sender may be answered by a later run.
    if (auto config = run.state.storage.config.lock(); config.ok()) {
        (void)config->get().update([&](storage::config::AppConfig& next) -> Result<void> {
            auto it = next.auto_reply_history.find(key);
            // Only the entry this call wrote is undone. If another run has stored a different time
            // since, that one stands.
            if (it == next.auto_reply_history.end() || it->second != time::rfc3339(now)) return {};
            if (earlier)
                it->second = *earlier;
            else
                next.auto_reply_history.erase(it);
            return {};
        });
    }
}

}  // namespace

// Drops control characters, line breaks and tabs included, so a value cannot start a header line
// of its own: "Hi\r\nBcc: x" becomes "HiBcc: x".
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const char32_t c = utf8::next(text, at);
        // The test is on whole code points, not bytes. Bytes 0x80 to 0x9F also occur inside
        // ordinary letters, such as "À" (C3 80), which a test on bytes would break.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
        out.append(text.substr(start, at - start));
    }
    return out;
}

// Parses the text twice: the addresses come from read_message, the other fields from the GMime
// message. If either fails there is no source at all, while a missing header only leaves its field
// empty.
std::optional<SourceMessage> read_source(std::string_view raw) {
    auto message = mail::parse_message(raw);
    auto read = mail::read_message(raw);
    if (!message || !read) return std::nullopt;
    SourceMessage out;
    out.from = addresses_of(read->from);
    out.reply_to = addresses_of(read->reply_to);
    out.subject = text_of(g_mime_message_get_subject(message.get()));
    // The date is parsed and written anew, so an unreadable one is left out and a forward then
    // says "(unknown date)".
    if (const char* date = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date"))
        if (auto when = time::parse_rfc2822(date); when.ok()) out.date = time::rfc2822(*when);
    // GMime gives the id without its angle brackets; the builders put them back.
    out.message_id = text_of(g_mime_message_get_message_id(message.get()));
    out.references = text_of(g_mime_object_get_header(GMIME_OBJECT(message.get()), "References"));
    return out;
}

// The builders take their ids and time from a Stamp instead of drawing their own.
Stamp new_stamp() { return Stamp{new_uuid_v4(), new_uuid_v4(), time::now()}; }

std::string from_header_value(const storage::config::AccountConfig& account) {
    if (account.display_name) {
        std::string_view name = utf8::trim(*account.display_name);
        if (!name.empty()) return email::smtp::header_display_name(name) + " <" + account.email + ">";
    }
    return account.email;
}

// Wraps the whole original, headers included, as an attachment behind a short readable note.
Result<std::string> build_forward(const storage::config::AccountConfig& account, std::string_view recipient,
                                  std::string_view raw, const Stamp& stamp) {
    const auto source = read_source(raw);
    if (!source) return Error("Failed to parse the message being forwarded");
    // The recipient is written into the To line as it is, so it has to pass this check first.
    if (auto refused = email::smtp::refuse_bad_mailbox("recipient", recipient); !refused.ok())
        return Error::format("Failed to build the forward: {}", refused.error().full());
    std::string subject = source->subject.value_or("(no subject)");
    // The prefix is compared without regard to case: "FWD: Hello" stays, "Hello" becomes "Fwd:
    // Hello", and "Fw: Hello" becomes "Fwd: Fw: Hello".
    if (!(subject.size() >= 4 && ascii::iequals(std::string_view(subject).substr(0, 4), "fwd:"))) subject = "Fwd: " + subject;
    const std::string boundary = "----=_Forward_" + stamp.boundary_uuid;
    std::string out;
    header(out, "From", from_header_value(account));
    header(out, "To", recipient);
    out += email::smtp::unstructured_header("Subject", subject);
    header(out, "Date", time::rfc2822(stamp.now));
    header(out, "Message-ID", fmt::format("<{}@{}>", stamp.message_uuid, email::smtp::message_id_domain(account.email)));
    if (source->message_id) header(out, "X-Original-Message-ID", "<" + *source->message_id + ">");
    header(out, "X-Forwarded-By", "Larkwhistle");
    header(out, "X-Mailer", email::smtp::kMailer);
    header(out, "MIME-Version", "1.0");
    out += "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary + "\"\r\n";
    // The leading empty line ends the headers. The sentence stands before the first boundary,
    // where MIME readers skip it.
    out += "\r\nThis is a multi-part message in MIME format.\r\n";
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += email::smtp::encode_quoted_printable(
        fmt::format("---------- Forwarded message ----------\nFrom: {}\nDate: {}\nSubject: {}\n\nThe original "
                    "message is attached.\n",
                    sender_text(source->from), source->date.value_or("(unknown date)"),
                    source->subject.value_or("(no subject)")));
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n"
           "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n\r\n";
    // Goes in byte for byte; the part is declared as 8bit because the original may hold bytes
    // beyond ASCII.
    out += raw;
    // The line break before the closing boundary belongs to the boundary, not to the attached
    // message.
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

std::vector<Address> address_list(std::string_view text) {
    std::vector<Address> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view item = utf8::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        // With no comma left, start moves past the end, which stops the loop; a start equal to the
        // size still gets one round with an empty item.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) continue;
        const size_t open = item.rfind('<');
        if (open == std::string_view::npos) {
            out.push_back(Address{std::nullopt, without_controls(item)});
            continue;
        }
        std::string_view name = utf8::trim(item.substr(0, open));
        if (!name.empty() && name.front() == '"') name.remove_prefix(1);
        if (!name.empty() && name.back() == '"') name.remove_suffix(1);
        name = utf8::trim(name);
        std::string_view address = item.substr(open + 1);
        while (!address.empty() && (address.back() == '>' || ascii::is_space(address.back()))) address.remove_suffix(1);
        address = utf8::trim(address);
        out.push_back(Address{name.empty() ? std::nullopt : std::optional(without_controls(name)),
                              without_controls(address)});
    }
    return out;
}

// Both address lists are formatted first, so a list that is refused ends the build before any text
// is written.
Result<std::string> build_reply(const storage::config::AccountConfig& account, const storage::config::Stationery& stationery,
                                const SourceMessage& source, const std::vector<Address>& to,
                                const std::vector<Address>& cc, const Stamp& stamp) {
    LW_TRY(std::vector<std::string> to_texts, email::smtp::format_address_list(to));
    LW_TRY(std::vector<std::string> cc_texts, email::smtp::format_address_list(cc));
    std::string subject(utf8::trim(stationery.subject));
    subject = without_controls(subject);
    // A subject set in the stationery is used without a prefix. Otherwise the original one is
    // taken: "Hello" becomes "Re: Hello", while "RE: Hello" stays.
    if (subject.empty()) {
        subject = source.subject.value_or("(no subject)");
        if (!(subject.size() >= 3 && ascii::iequals(std::string_view(subject).substr(0, 3), "re:"))) subject = "Re: " + subject;
    }
    std::string out;
    header(out, "From", from_header_value(account));
    out += email::smtp::address_header("To", to_texts);
    if (!cc_texts.empty()) out += email::smtp::address_header("Cc", cc_texts);
    out += email::smtp::unstructured_header("Subject", subject);
    header(out, "Date", time::rfc2822(stamp.now));
    header(out, "Message-ID", fmt::format("<{}@{}>", stamp.message_uuid, email::smtp::message_id_domain(account.email)));
    header(out, "X-Mailer", email::smtp::kMailer);
    if (source.message_id) {
        header(out, "In-Reply-To", "<" + *source.message_id + ">");
        // A long thread's References are cut to its first and latest ids,
        // and folded: one line of them was refused as too long.
        std::vector<std::string> ids = source.references ? reference_ids(*source.references) : std::vector<std::string>();
        // The answered message comes last, as threading expects: references "<a@x> <b@x>" and the
        // id "c@x" give a, b, c. Without a message id neither threading header is written.
        ids.push_back("<" + *source.message_id + ">");
        out += email::smtp::id_list_header("References", email::smtp::kept_references(std::move(ids)));
    }
    // The middle value 3, an unset priority and values outside 1 to 5 add no header; 1 and 2
    // become High, 4 and 5 Low.
    if (stationery.priority && *stationery.priority >= 1 && *stationery.priority <= 5 && *stationery.priority != 3) {
        header(out, "X-Priority", std::to_string(*stationery.priority));
        header(out, "Importance", *stationery.priority <= 2 ? "High" : "Low");
    }
    // Tells other automatic responders to stay silent. reply_guard itself refuses a message with
    // this value, so two such filters do not keep answering each other.
    header(out, "Auto-Submitted", "auto-replied");
    header(out, "X-Auto-Response-Suppress", "All");
    header(out, "Precedence", "auto_reply");
    header(out, "X-Auto-Replied-By", "Larkwhistle");
    header(out, "MIME-Version", "1.0");
    // Any other body_type is treated as plain text.
    const auto kind = stationery.body_type == "markdown" ? email::smtp::BodyKind::Markdown
                      : stationery.body_type == "html"   ? email::smtp::BodyKind::Html
                                                         : email::smtp::BodyKind::Text;
    // Has to come after the last header, since it adds the body.
    email::smtp::build_body_part(out, stationery.body, kind, stamp.boundary_uuid);
    return out;
}

// Returns the first reason against an automatic reply, worded for the log, or nullopt when one may
// go out. Only the header block is searched, so words in the body have no effect.
std::optional<std::string> reply_guard(std::string_view raw) {
    if (email::smtp::is_automated_by_us(raw)) return "Larkwhistle generated it";
    const std::string block = email::smtp::header_block(raw);
    auto value = [&](std::string_view name) { return email::smtp::header_value(block, name); };
    // "no" is the value for mail written by a person; any other value marks an automatic message.
    if (auto v = value("Auto-Submitted"); v && !ascii::iequals(*v, "no")) return "it is itself an automatic message";
    if (auto v = value("Return-Path"); v && *v == "<>") return "it is a bounce or delivery report";
    if (auto v = value("Precedence"); v && (ascii::iequals(*v, "bulk") || ascii::iequals(*v, "list") ||
                                            ascii::iequals(*v, "junk")))
        return "it was sent as bulk or list mail";
    // The mere presence of one of these headers is enough, whatever its value.
    for (std::string_view name : {"List-Id", "List-Unsubscribe", "List-Post", "List-Help"})
        if (value(name)) return "it came from a mailing list";
    if (auto v = value("X-Auto-Response-Suppress")) {
        const std::string lower = ascii::lower(*v);
        // Looks for the words anywhere in the value: "DR, OOF, AutoReply" matches through "oof",
        // while "DR, RN" does not match.
        for (std::string_view word : {"all", "oof", "autoreply"})
            if (lower.find(word) != std::string::npos) return "the sender asked for no automatic replies";
    }
    return std::nullopt;
}

// True means the action was one of these three, even if it was skipped, capped or failed; false
// leaves it to the caller.
runtime::Task<bool> relay_action(RunContext& run, const FilterAction& action, const Subject& s) {
    const std::string& name = action.action;
    if (name != "forwardTo" && name != "redirectTo" && name != "replyWith") co_return false;
    const std::string value(utf8::trim(action.value));
    if (value.empty()) co_return true;
    // Set only when an action is actually turned away: a run that makes exactly kRelayLimit
    // attempts is not reported as capped, the next action is.
    if (run.relays >= kRelayLimit) {
        run.outcome.relay_capped = true;
        co_return true;
    }
    if (name == "replyWith")
        co_await reply(run, s, value);
    else
        co_await relay(run, action, s, value);
    co_return true;
}

}  // namespace lw::filters
