#include "desktop/insights.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "distil.hpp"
#include "html_text.hpp"
#include "storage/database/database.hpp"
#include "storage/sqlite.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace lw::desktop::insights {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::insights";

using storage::sqlite::Connection;

struct Sender {
    std::string name;
    std::uint32_t count = 0;
};

struct Totals {
    std::uint32_t messages = 0;
    std::uint32_t unread = 0;
    std::uint32_t with_attachments = 0;
    std::uint64_t bytes = 0;
    std::map<std::string, std::uint32_t> per_day;
    std::map<std::string, Sender> senders;
    std::vector<std::pair<std::string, std::uint32_t>> per_mailbox;
};

std::uint32_t low32(std::int64_t n) { return std::uint32_t(std::uint64_t(n)); }

// Runs `read` over every row; the rows count only when the whole statement
// ran without an error.
template <typename Row>
void each_row(Connection& db, const storage::sqlite::Sql& sql, const std::vector<std::string>& params, Row read) {
    auto statement = db.prepare(sql);
    if (!statement.ok()) return;
    for (size_t i = 0; i < params.size(); ++i) statement->bind(int(i + 1), params[i]);
    std::vector<std::function<void()>> rows;
    for (;;) {
        auto more = statement->step();
        if (!more.ok()) return;
        if (!*more) break;
        auto row = read(*statement);
        if (!row) return;
        rows.push_back(std::move(*row));
    }
    for (auto& apply : rows) apply();
}

void count_account(Connection& db, std::uint32_t days, Totals& totals) {
    each_row(db,
             "SELECT COUNT(*), COALESCE(SUM(CASE WHEN seen = 0 THEN 1 ELSE 0 END), 0)\n"
             "             FROM messages",
             {}, [&](auto& s) -> std::optional<std::function<void()>> {
                 auto all = s.template get<std::int64_t>(0);
                 auto unread = s.template get<std::int64_t>(1);
                 if (!all.ok() || !unread.ok()) return std::nullopt;
                 return [&totals, a = *all, u = *unread] {
                     totals.messages += low32(a);
                     totals.unread += low32(u);
                 };
             });
    each_row(db, "SELECT COALESCE(SUM(size), 0) FROM messages", {},
             [&](auto& s) -> std::optional<std::function<void()>> {
                 auto bytes = s.template get<std::int64_t>(0);
                 if (!bytes.ok()) return std::nullopt;
                 return [&totals, b = *bytes] { totals.bytes += std::uint64_t(std::max<std::int64_t>(b, 0)); };
             });
    each_row(db, "SELECT COUNT(*) FROM messages WHERE has_attachments = 1", {},
             [&](auto& s) -> std::optional<std::function<void()>> {
                 auto n = s.template get<std::int64_t>(0);
                 if (!n.ok()) return std::nullopt;
                 return [&totals, n = *n] { totals.with_attachments += low32(std::max<std::int64_t>(n, 0)); };
             });
    each_row(db,
             "SELECT date(date_timestamp, 'unixepoch') AS day, COUNT(*)\n"
             "             FROM messages\n"
             "             WHERE date_timestamp IS NOT NULL\n"
             "               AND date_timestamp >= strftime('%s', 'now', ?1)\n"
             "             GROUP BY day\n"
             "             ORDER BY day",
             {fmt::format("-{} days", days)}, [&](auto& s) -> std::optional<std::function<void()>> {
                 auto day = s.template get<std::string>(0);
                 auto n = s.template get<std::int64_t>(1);
                 if (!day.ok() || !n.ok()) return std::nullopt;
                 return [&totals, d = *day, n = *n] { totals.per_day[d] += low32(n); };
             });
    each_row(db,
             "SELECT from_email,\n"
             "                    COALESCE(MAX(from_name), '') AS name,\n"
             "                    COUNT(*) AS total\n"
             "             FROM messages\n"
             "             WHERE from_email IS NOT NULL AND from_email <> ''\n"
             "             GROUP BY lower(from_email)\n"
             "             ORDER BY total DESC\n"
             "             LIMIT ?1",
             {"20"}, [&](auto& s) -> std::optional<std::function<void()>> {
                 auto address = s.template get<std::string>(0);
                 auto name = s.template get<std::string>(1);
                 auto n = s.template get<std::int64_t>(2);
                 if (!address.ok() || !name.ok() || !n.ok()) return std::nullopt;
                 return [&totals, a = ascii::lower(*address), name = *name, n = *n] {
                     auto [sender, added] = totals.senders.try_emplace(a, Sender{name, 0});
                     sender->second.count += low32(n);
                     if (sender->second.name.empty() && !name.empty()) sender->second.name = name;
                 };
             });
    each_row(db, "SELECT mailbox_id, COUNT(*) FROM messages GROUP BY mailbox_id ORDER BY 2 DESC", {},
             [&](auto& s) -> std::optional<std::function<void()>> {
                 auto mailbox = s.template get<std::string>(0);
                 auto n = s.template get<std::int64_t>(1);
                 if (!mailbox.ok() || !n.ok()) return std::nullopt;
                 return [&totals, m = *mailbox, n = *n] { totals.per_mailbox.emplace_back(m, low32(n)); };
             });
}

bool blank(std::string_view line) { return ascii::trim(line).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && ascii::is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && ascii::is_space(s.front())) s.remove_prefix(1);
    return s;
}

bool is_cut(std::string_view line) {
    std::string_view end_trimmed = trim_end(line);
    if (end_trimmed == "--" || end_trimmed == "__") return true;
    std::string_view trimmed = ascii::trim(line);
    if (!trimmed.starts_with("--")) return false;
    while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '-') trimmed.remove_suffix(1);
    std::string words = ascii::lower(ascii::trim(trimmed));
    return words.starts_with("original message") || words.starts_with("forwarded message");
}

bool is_quote(std::string_view line) { return trim_start(line).starts_with('>'); }

constexpr std::array<std::string_view, 8> kBoilerplate = {
    "confidential", "unsubscribe", "privileged", "do not reply", "this email and any attachments",
    "if you are not the intended recipient", "view this email in your browser", "sent from my"};

}  // namespace

std::uint32_t statistics_days(std::optional<std::uint32_t> days) {
    std::uint32_t d = days.value_or(30);
    return std::clamp<std::uint32_t>(d, 1, 3650);
}

Result<MailStatistics> mail_statistics(storage::StorageManager& storage, std::optional<std::uint32_t> asked) {
    const std::uint32_t days = statistics_days(asked);
    std::vector<std::string> accounts;
    {
        LW_TRY(auto config, storage.config.lock());
        accounts = config.get().config.accounts;
    }
    Totals totals;
    std::vector<std::string> errors;
    for (const std::string& account : accounts) {
        // Opening through the store brings an old database's schema up to date.
        auto checked = storage.open_database(account);
        if (!checked.ok()) {
            errors.push_back(fmt::format("Could not read {}: {}", account, checked.error().message()));
            continue;
        }
        auto db = Connection::open(storage.database_path(account));
        if (!db.ok()) {
            errors.push_back(fmt::format("Could not read {}: {}", account, db.error().message()));
            continue;
        }
        count_account(*db, days, totals);
    }

    MailStatistics out{totals.messages, totals.unread, totals.with_attachments, totals.bytes, {}, {}, {}, std::move(errors)};
    const auto today = std::chrono::floor<std::chrono::days>(time::now());
    for (std::uint32_t k = days; k-- > 0;) {
        std::string day = time::date(today - std::chrono::days(k));
        auto found = totals.per_day.find(day);
        const std::uint32_t count = found == totals.per_day.end() ? 0u : found->second;
        out.per_day.push_back(DayCount{std::move(day), count});
    }
    std::vector<std::pair<std::string, Sender>> senders(totals.senders.begin(), totals.senders.end());
    std::stable_sort(senders.begin(), senders.end(), [](const auto& a, const auto& b) {
        if (a.second.count != b.second.count) return a.second.count > b.second.count;
        return a.first < b.first;
    });
    if (senders.size() > 10) senders.resize(10);
    for (const auto& [address, sender] : senders) out.top_senders.push_back(SenderCount{address, sender.name, sender.count});
    std::stable_sort(totals.per_mailbox.begin(), totals.per_mailbox.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [mailbox, count] : totals.per_mailbox) out.per_mailbox.push_back(MailboxCount{mailbox, count});
    return out;
}

DistilledText distil_message(std::string_view body) {
    const std::vector<std::string_view> lines = split_lines(body);
    const size_t total = lines.size();
    size_t cut = total;
    for (size_t i = 0; i < total; ++i)
        if (is_cut(lines[i])) {
            cut = i;
            break;
        }

    std::vector<std::string_view> kept;
    for (size_t i = 0; i < cut; ++i) {
        if (is_quote(lines[i])) continue;
        if (distil::is_soft_attribution(lines[i])) {
            bool introduces = false;
            for (size_t j = i + 1, seen = 0; j < cut && seen < 6; ++j, ++seen) {
                if (is_quote(lines[j])) {
                    introduces = true;
                    break;
                }
                if (seen < 5 && (blank(lines[j]) || distil::is_soft_attribution(lines[j]))) continue;
                break;
            }
            if (introduces) continue;
        }
        kept.push_back(lines[i]);
    }

    for (;;) {
        size_t last = kept.size();
        while (last > 0 && blank(kept[last - 1])) --last;
        if (last == 0) break;
        size_t first = last - 1;
        while (first > 0 && !blank(kept[first - 1])) --first;
        if (first == 0) break;
        std::string joined;
        for (size_t i = first; i < last; ++i) joined += (i == first ? "" : " ") + std::string(kept[i]);
        joined = ascii::lower(joined);
        bool boilerplate = std::any_of(kBoilerplate.begin(), kBoilerplate.end(),
                                       [&](std::string_view phrase) { return joined.find(phrase) != std::string::npos; });
        if (!boilerplate) break;
        kept.resize(first);
    }

    std::vector<std::string_view> out;
    bool previous_blank = false;
    for (std::string_view line : kept) {
        if (!blank(line)) {
            out.push_back(line);
            previous_blank = false;
            continue;
        }
        if (!out.empty() && !previous_blank) out.push_back("");
        previous_blank = true;
    }
    while (!out.empty() && blank(out.back())) out.pop_back();
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) text += '\n';
        text += out[i];
    }
    if (ascii::trim(text).empty()) return DistilledText{std::string(body), 0, false};
    const size_t left = split_lines(text).size();
    return DistilledText{std::move(text), total >= left ? total - left : 0, total > left};
}

DistilledText distil_html_message(std::string_view html) { return distil_message(mail::html_to_plain(html)); }

}  // namespace lw::desktop::insights
