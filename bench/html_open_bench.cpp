// Opening a downloaded message as the reader does (get_message through the
// command table, and the answer written as the JSON text the window gets),
// beside the raw work underneath it in the same run: GMime parsing the same
// bytes and decoding the part that is shown (transfer encoding undone,
// charset made UTF-8).
//
// The messages are newsletters as mailing tools write them: nested layout
// tables, inline styles on every cell, many tracked links and remote
// images, a style sheet in the head, entities and non-ASCII text, sent
// quoted-printable; HTML alone or in an alternative beside its plain text;
// and plain-text messages of the same sizes. Each round opens the message
// and then runs the reference; the time column is the command's, and the
// counters give the best and the median of both and of their ratio per
// round, with the answer's size beside the shown text's and the load
// average. BM_OpenMessage runs five times over and shows the median (and
// the spread) of each counter over the five: one run's ratio moves with
// the load. The opening is the phase "open" for perf (perf_phase.hpp).
//
// BM_OpenMessageAsSent opens it as the window's bridge answers a call: the
// answer is written as JSON text by the reply on the thread that answers,
// where the record is let go of too, and only the text comes back to the
// caller's thread. The round and its counters are those of BM_OpenMessage.
//
// BM_OpenSteps times the same opening step by step on this thread, beside
// the reference of the same round: the row, the stored bytes, what is made
// of them (the OpenPGP check, the parse and the record, with the plain text
// of an HTML-only body), the record made JSON and its text; and, apart, the
// plain text made from the shown HTML alone. What BM_OpenMessage takes
// beyond their sum is the hand-over to the runtime's thread and back.
//
// BM_AnswerText writes answers as the window gets them (json_text), beside
// nlohmann's own dump of the same value, which wrote them before: the HTML
// newsletter's answer, and a page of 50 header lines, the answer of many
// small strings, numbers and nulls that the mailbox view asks for most.
#include "app_twin.hpp"
#include "email/smtp/body.hpp"
#include "html_text.hpp"
#include "lib/commands.hpp"
#include "json_text.hpp"
#include "messages/ids.hpp"
#include "messages/reader.hpp"
#include "messages/records.hpp"
#include "mail.hpp"
#include "part_text.hpp"
#include "perf_phase.hpp"
#include "storage/config/record_form.hpp"
#include "storage/local_mailboxes.hpp"
#include "stored_messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace lw;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "0d7c2a4e-5b1f-4c8e-9a63-2f1e8b7d4c10";
const std::string kMailbox = kAccount + ":Newsletters";

enum Kind { HtmlOnly, Alternative, Plain };

const char* const kWords[] = {"quarterly", "garden",  "festival", "members", "discount", "evening", "library",
                              "workshop",  "recipe",  "harbour",  "tickets", "weekend",  "update",  "volunteers",
                              "café",      "naïve",   "season",   "concert", "market",   "river",   "program"};

std::string words(std::mt19937& random, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[random() % std::size(kWords)];
    }
    return out;
}

std::string tracked(std::mt19937& random, std::string_view target) {
    return fmt::format("https://click.mailer.example.net/ls/click?upn={:08x}{:08x}-2Bq{:06x}&amp;u={}&amp;c=N3WS",
                       random(), random(), random() % 0xFFFFFF, target);
}

// A newsletter of at least `size` bytes of HTML.
std::string newsletter_html(std::size_t size) {
    std::mt19937 random(42);
    std::string html =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\r\n<head>\r\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
        "<title>The Riverside Weekly</title>\r\n<style type=\"text/css\">\r\n"
        "body { margin:0; padding:0; -webkit-text-size-adjust:100%; }\r\n"
        "table, td { border-collapse:collapse; mso-table-lspace:0pt; mso-table-rspace:0pt; }\r\n"
        "img { border:0; height:auto; line-height:100%; outline:none; text-decoration:none; }\r\n"
        "@media only screen and (max-width:620px) {\r\n"
        "  .col { width:100% !important; } .hide { display:none !important; } }\r\n"
        "</style>\r\n</head>\r\n"
        "<body style=\"margin:0; padding:0; background-color:#f2f4f6;\">\r\n"
        "<div style=\"display:none; max-height:0; overflow:hidden;\">"
        "This week: concerts, the market and more&nbsp;&zwnj;</div>\r\n"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
        "style=\"background-color:#f2f4f6;\">\r\n<tr>\r\n<td align=\"center\" style=\"padding:24px 8px;\">\r\n"
        "<table role=\"presentation\" class=\"col\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
        "style=\"width:600px; background-color:#ffffff; font-family:Helvetica, Arial, sans-serif;\">\r\n";
    int article = 0;
    while (html.size() + 1200 < size) {
        ++article;
        std::string image = fmt::format("https://img.mailer.example.net/im/{:x}/{}/article-{}.jpg?w=600&amp;q=80",
                                        random(), article % 97, article);
        html += fmt::format(
            "<tr>\r\n<td style=\"padding:0 0 8px 0;\">\r\n<a href=\"{0}\" target=\"_blank\">"
            "<img src=\"{1}\" width=\"600\" height=\"240\" alt=\"{2}\" "
            "style=\"display:block; width:100%; max-width:600px; border:0;\"></a>\r\n</td>\r\n</tr>\r\n"
            "<tr>\r\n<td style=\"padding:8px 24px; font-size:22px; line-height:28px; color:#1b2733;\">\r\n"
            "<h2 style=\"margin:0; font-size:22px; font-weight:bold;\"><a href=\"{3}\" "
            "style=\"color:#1b2733; text-decoration:none;\">{4}</a></h2>\r\n</td>\r\n</tr>\r\n"
            "<tr>\r\n<td style=\"padding:0 24px 12px 24px; font-size:15px; line-height:22px; color:#44515e;\">\r\n"
            "<p style=\"margin:0 0 12px 0;\">{5} &mdash; {6} <a href=\"{7}\" style=\"color:#0b6bcb;\">{8}</a> "
            "{9}&nbsp;&amp; {10}.</p>\r\n"
            "<p style=\"margin:0;\">{11}</p>\r\n</td>\r\n</tr>\r\n"
            "<tr>\r\n<td align=\"left\" style=\"padding:0 24px 24px 24px;\">\r\n"
            "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>"
            "<td class=\"btn\" bgcolor=\"#0b6bcb\" style=\"border-radius:4px; background-color:#0b6bcb;\">"
            "<a href=\"{12}\" target=\"_blank\" style=\"display:inline-block; padding:10px 18px; font-size:14px; "
            "color:#ffffff; text-decoration:none; font-weight:bold;\">Read more &rarr;</a></td></tr></table>\r\n"
            "</td>\r\n</tr>\r\n",
            tracked(random, fmt::format("https%3A%2F%2Fwww.example.org%2Fnews%2F{}", article)), image,
            words(random, 3), tracked(random, fmt::format("https%3A%2F%2Fwww.example.org%2Fnews%2F{}", article)),
            words(random, 6), words(random, 14), words(random, 10), tracked(random, "https%3A%2F%2Fshop.example.org"),
            words(random, 2), words(random, 12), words(random, 3), words(random, 24),
            tracked(random, fmt::format("https%3A%2F%2Fwww.example.org%2Fnews%2F{}%3Fmore", article)));
    }
    html += fmt::format(
        "<tr>\r\n<td style=\"padding:16px 24px; font-size:12px; line-height:18px; color:#8a96a3; "
        "background-color:#f7f8f9;\">\r\nYou receive this because you joined the list. "
        "<a href=\"{}\" style=\"color:#8a96a3;\">Unsubscribe</a> &middot; "
        "<a href=\"{}\" style=\"color:#8a96a3;\">View in your browser</a>\r\n"
        "<img src=\"https://open.mailer.example.net/o/{:08x}.gif\" width=\"1\" height=\"1\" alt=\"\" "
        "style=\"display:block; border:0;\">\r\n</td>\r\n</tr>\r\n</table>\r\n</td>\r\n</tr>\r\n</table>\r\n"
        "</body>\r\n</html>\r\n",
        tracked(random, "unsubscribe"), tracked(random, "web"), random());
    return html;
}

// Plain text of at least `size` bytes, in paragraphs of wrapped lines.
std::string plain_text(std::size_t size) {
    std::mt19937 random(43);
    std::string text;
    while (text.size() < size) {
        for (int line = 0; line < 5; ++line) text += words(random, 9) + "\r\n";
        text += "\r\n";
    }
    return text;
}

std::string headers(std::string_view subject) {
    return fmt::format(
        "From: The Riverside Weekly <news@mailer.example.net>\r\nTo: Me <me@example.org>\r\n"
        "Subject: {}\r\nMessage-ID: <{}@mailer.example.net>\r\nDate: Mon, 05 Jan 2026 09:03:07 +0000\r\n"
        "List-Id: Riverside Weekly <weekly.riverside.example.net>\r\n"
        "List-Unsubscribe: <https://mailer.example.net/u/abc>, <mailto:leave@mailer.example.net>\r\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nMIME-Version: 1.0\r\n",
        subject, subject.size());
}

std::string message_of(Kind kind, std::size_t size) {
    const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    switch (kind) {
        case HtmlOnly:
            return headers("The Riverside Weekly") + "Content-Type: text/html; charset=utf-8\r\n" + qp +
                   email::smtp::encode_quoted_printable(newsletter_html(size));
        case Alternative:
            return headers("The Riverside Weekly, both") +
                   "Content-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n--=_alt\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n" +
                   qp + email::smtp::encode_quoted_printable(plain_text(size / 4)) +
                   "\r\n--=_alt\r\nContent-Type: text/html; charset=utf-8\r\n" + qp +
                   email::smtp::encode_quoted_printable(newsletter_html(size)) + "\r\n--=_alt--\r\n";
        case Plain:
            return headers("Plain words") + "Content-Type: text/plain; charset=utf-8\r\n" + qp +
                   email::smtp::encode_quoted_printable(plain_text(size));
    }
    return {};
}

// The leaf the reader shows: the first text/html one, else text/plain.
GMimePart* shown_part(GMimeObject* object, const char* subtype) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (GMimePart* found = shown_part(g_mime_multipart_get_part(multipart, i), subtype)) return found;
        return nullptr;
    }
    if (!GMIME_IS_PART(object)) return nullptr;
    return g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", subtype) ? GMIME_PART(object)
                                                                                                  : nullptr;
}

// The reference: GMime's parse of the bytes and the shown part decoded.
std::string parse_and_decode(const std::string& raw, Kind kind) {
    auto message = mail::parse_message(raw);
    if (!message) return {};
    GMimePart* part = shown_part(g_mime_message_get_mime_part(message.get()), kind == Plain ? "plain" : "html");
    return part ? mail::part_text(part) : std::string();
}

struct Fixture {
    test::TempDir home;
    test::AppTwin twin{home};
    std::map<std::pair<int, std::size_t>, std::pair<std::uint32_t, std::string>> stored;

    Fixture() {
        // Kept for every round and never destroyed (see fixture()).
        test::remove_at_exit(home.path());
        test::add_account(twin.state->storage, test::offline_account(kAccount));
    }

    // The message's uid, stored on first use, and its bytes.
    const std::pair<std::uint32_t, std::string>& message(Kind kind, std::size_t size) {
        auto key = std::make_pair(int(kind), size);
        if (auto found = stored.find(key); found != stored.end()) return found->second;
        auto uid = std::uint32_t(stored.size() + 1);
        std::string raw = message_of(kind, size);
        test::store_message(twin.state->storage, kMailbox, uid, raw);
        return stored.emplace(key, std::make_pair(uid, std::move(raw))).first->second;
    }
};

Fixture& fixture() {
    static auto* f = new Fixture();
    return *f;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best and the median of ours, of the reference and of their ratio per round.
void report_rounds(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& reference,
                   const std::vector<double>& ratios) {
    state.counters["ms_best"] = *std::min_element(ours.begin(), ours.end());
    state.counters["ms_median"] = median(ours);
    state.counters["ref_ms_best"] = *std::min_element(reference.begin(), reference.end());
    state.counters["ref_ms_median"] = median(reference);
    state.counters["x_ref_best"] = state.counters["ms_best"] / state.counters["ref_ms_best"];
    state.counters["x_ref_median"] = median(ratios);
    // The machine's load while the rounds ran: a figure of a shared machine
    // means little without it.
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}

// Opens the message `size` bytes of `kind` with `open` (its answer's text,
// from the fixture and the call's arguments) round after round, each beside
// the reference of the same round.
template <typename Open>
void time_opening(benchmark::State& state, Kind kind, std::size_t size, Open open) {
    Fixture& f = fixture();
    const auto& [uid, raw] = f.message(kind, size);
    const Json args = {{"messageId", fmt::format("{}:{}", kMailbox, uid)}};
    const std::string shown = parse_and_decode(raw, kind);
    if (shown.empty()) state.SkipWithError("the reference found no part to show");

    std::vector<double> ours, reference, ratios;
    std::size_t answer_bytes = 0;
    for (auto _ : state) {
        bench::perf_ctl("open", true);
        const auto start = Clock::now();
        Result<std::string> text = open(f, args);
        const auto opened = Clock::now();
        bench::perf_ctl("open", false);
        std::string decoded = parse_and_decode(raw, kind);
        const auto decoded_at = Clock::now();
        if (!text.ok()) {
            state.SkipWithError(text.error().full().c_str());
            break;
        }
        benchmark::DoNotOptimize(decoded);
        answer_bytes = text->size();
        ours.push_back(ms(opened - start));
        reference.push_back(ms(decoded_at - opened));
        ratios.push_back(ours.back() / reference.back());
        state.SetIterationTime(ours.back() / 1000);
    }
    if (ours.empty()) return;
    report_rounds(state, ours, reference, ratios);
    state.counters["message_bytes"] = double(raw.size());
    state.counters["shown_bytes"] = double(shown.size());
    state.counters["answer_bytes"] = double(answer_bytes);
    state.counters["answer_x_shown"] = double(answer_bytes) / double(shown.size());
}

void BM_OpenMessage(benchmark::State& state, Kind kind, std::size_t size) {
    time_opening(state, kind, size, [](Fixture& f, const Json& args) -> Result<std::string> {
        auto answer = f.twin.invoke("get_message", args);
        if (!answer.ok()) return answer.error();
        return json_text(*answer);
    });
}

// The text of an answer, written when the answer is given, as the bridge's
// reply writes it.
class TextReply final : public Reply {
public:
    void resolve(Json value) override { settle(json_text(value)); }
    void reject(std::string text) override { settle(Error(std::move(text))); }
    std::future<Result<std::string>> future() { return promise_.get_future(); }

private:
    void settle(Result<std::string> text) {
        if (!answered_.exchange(true)) promise_.set_value(std::move(text));
    }
    std::atomic<bool> answered_ = false;
    std::promise<Result<std::string>> promise_;
};

void BM_OpenMessageAsSent(benchmark::State& state, Kind kind, std::size_t size) {
    time_opening(state, kind, size, [](Fixture& f, const Json& args) {
        auto reply = std::make_shared<TextReply>();
        auto answer = reply->future();
        commands::table().dispatch(f.twin.app, Invocation{"get_message", args, "main", reply});
        reply.reset();
        return answer.get();
    });
}

void BM_OpenSteps(benchmark::State& state, Kind kind, std::size_t size) {
    Fixture& f = fixture();
    AppState& app = *f.twin.state;
    const auto& [uid, raw] = f.message(kind, size);
    const std::string id = fmt::format("{}:{}", kMailbox, uid);
    const std::string shown = parse_and_decode(raw, kind);
    if (shown.empty()) state.SkipWithError("the reference found no part to show");

    static constexpr const char* kSteps[] = {"row", "bytes", "record", "json", "text", "plain_of_html"};
    std::vector<double> steps[std::size(kSteps)], reference, sum;
    for (auto _ : state) {
        auto at = Clock::now();
        auto lap = [&](std::size_t step) {
            const auto now = Clock::now();
            steps[step].push_back(ms(now - at));
            at = now;
        };
        auto database = messages::open_account_database(app.storage, kAccount);
        auto row = database.ok() ? database->get_message(id) : Result<std::optional<storage::MessageRecord>>(database.error());
        if (!row.ok() || !*row) {
            state.SkipWithError("the row is missing");
            break;
        }
        lap(0);
        auto bytes = storage::read_local_copy(app.storage, **row);
        if (!bytes.ok()) {
            state.SkipWithError(bytes.error().full().c_str());
            break;
        }
        lap(1);
        auto message = messages::message_from_bytes(app, id, **row, std::move(*bytes));
        if (!message.ok()) {
            state.SkipWithError(message.error().full().c_str());
            break;
        }
        lap(2);
        Json record = storage::config::json_with_nulls(std::move(*message));
        lap(3);
        std::string text = json_text(record);
        lap(4);
        sum.push_back(0);
        for (std::size_t step = 0; step < 5; ++step) sum.back() += steps[step].back();
        std::string plain = kind == Plain ? std::string() : mail::html_to_plain(shown);
        lap(5);
        std::string decoded = parse_and_decode(raw, kind);
        reference.push_back(ms(Clock::now() - at));
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(plain);
        benchmark::DoNotOptimize(decoded);
        state.SetIterationTime(sum.back() / 1000);
    }
    if (reference.empty()) return;
    const double reference_ms = median(reference);
    state.counters["ref_ms_median"] = reference_ms;
    state.counters["ms_median"] = median(sum);
    for (std::size_t step = 0; step < std::size(kSteps); ++step) {
        state.counters[fmt::format("{}_ms", kSteps[step])] = median(steps[step]);
        state.counters[fmt::format("{}_x_ref", kSteps[step])] = median(steps[step]) / reference_ms;
    }
}

Json header_page_answer() {
    std::vector<messages::MessageHeader> page;
    for (int i = 0; i < 50; ++i) {
        messages::MessageHeader h;
        h.id = fmt::format("{}:{}", kMailbox, 1000 + i);
        h.message_id = fmt::format("<{}.{}@mailer.example.net>", i, 77 * i);
        h.account_id = kAccount;
        h.mailbox_id = kMailbox;
        h.from.push_back({std::string("The Riverside Weekly"), "news@mailer.example.net"});
        h.to.push_back({std::string("Me"), "me@example.org"});
        h.subject = fmt::format("Issue {}: concerts, the market and caf\xC3\xA9 hours", i);
        h.date = "Mon, 05 Jan 2026 09:03:07 +0000";
        h.list_id = "<weekly.riverside.example.net>";
        h.seen = i % 3 == 0;
        h.size = std::uint32_t(20'000 + 311 * i);
        h.snippet = "This week: concerts, the market and more, with the \"Read more\" links below.";
        page.push_back(std::move(h));
    }
    return Json(page);
}

void BM_AnswerText(benchmark::State& state, bool page) {
    Fixture& f = fixture();
    Json answer;
    if (page) {
        answer = header_page_answer();
    } else {
        const auto& [uid, raw] = f.message(HtmlOnly, 50'000);
        auto opened = f.twin.invoke("get_message", {{"messageId", fmt::format("{}:{}", kMailbox, uid)}});
        if (!opened.ok()) {
            state.SkipWithError(opened.error().full().c_str());
            return;
        }
        answer = std::move(*opened);
    }
    if (json_text(answer) != answer.dump(-1, ' ', false, Json::error_handler_t::replace))
        state.SkipWithError("the texts differ");
    std::vector<double> ours, reference, ratios;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::string text = json_text(answer);
        const auto written = Clock::now();
        std::string dumped = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
        const auto dumped_at = Clock::now();
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(dumped);
        ours.push_back(ms(written - start) * 1000);
        reference.push_back(ms(dumped_at - written) * 1000);
        ratios.push_back(ours.back() / reference.back());
        state.SetIterationTime(ours.back() / 1e6);
    }
    state.counters["us_median"] = median(ours);
    state.counters["ref_us_median"] = median(reference);
    state.counters["x_ref_median"] = median(ratios);
    state.counters["bytes"] = double(json_text(answer).size());
}
BENCHMARK_CAPTURE(BM_AnswerText, Html50K, false)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AnswerText, HeaderPage, true)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Enough rounds for a median on every size, however slow the opening is.
BENCHMARK_CAPTURE(BM_OpenMessage, Html50K, HtmlOnly, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OpenMessage, Html2M, HtmlOnly, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OpenMessage, Alternative50K, Alternative, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OpenMessage, Alternative2M, Alternative, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OpenMessage, Plain50K, Plain, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OpenMessage, Plain2M, Plain, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->DisplayAggregatesOnly(true);

BENCHMARK_CAPTURE(BM_OpenMessageAsSent, Html50K, HtmlOnly, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenMessageAsSent, Html2M, HtmlOnly, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenMessageAsSent, Plain50K, Plain, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenMessageAsSent, Plain2M, Plain, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_OpenSteps, Html50K, HtmlOnly, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSteps, Html2M, HtmlOnly, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSteps, Plain50K, Plain, 50'000)
    ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSteps, Plain2M, Plain, 2'000'000)
    ->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
