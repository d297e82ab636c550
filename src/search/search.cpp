// One search of the index: the free text, the per-field texts and the
// restrictions become required clauses of one query, run once for the top
// hits and the exact number of matches.
#include "search/engine.hpp"
#include "search/layout.hpp"
#include "search/query_parser.hpp"

#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fmt/format.h>

namespace lw::search {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

struct Day {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// "%Y-%m-%d", a real calendar date.
std::optional<Day> read_day(std::string_view text) {
    text = trim(text);
    auto number = [&](std::string_view part, std::int64_t& out) {
        if (part.empty() || part.size() > 9) return false;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && end == part.data() + part.size();
    };
    std::size_t first = text.find('-', 1);
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::int64_t y = 0, m = 0, d = 0;
    if (!number(text.substr(0, first), y) || !number(text.substr(first + 1, second - first - 1), m) ||
        !number(text.substr(second + 1), d))
        return std::nullopt;
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const unsigned last = m == 2 && leap ? 29 : kDays[m - 1];
    if (d > std::int64_t(last)) return std::nullopt;
    return Day{y, unsigned(m), unsigned(d)};
}

// Days since 1970 of the local calendar date at an instant.
std::optional<std::int64_t> local_days(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return days_from_civil(std::int64_t(local.tm_year) + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday));
}

// The documents of a restriction to many keyword values, in ascending
// order. The index's matcher takes time that grows with the square of the
// terms of one OR (10,000 took over a second, 30,000 thirteen), so a long
// list is read once into the documents its terms name, each term one look-up,
// and handed to the matcher as this list.
class DocumentList final : public Xapian::PostingSource {
public:
    explicit DocumentList(std::vector<Xapian::docid> documents) : documents_(std::move(documents)) {}

    Xapian::doccount get_termfreq_min() const override { return Xapian::doccount(documents_.size()); }
    Xapian::doccount get_termfreq_est() const override { return Xapian::doccount(documents_.size()); }
    Xapian::doccount get_termfreq_max() const override { return Xapian::doccount(documents_.size()); }
    void init(const Xapian::Database&) override {
        at_ = 0;
        started_ = false;
    }
    void next(double) override {
        if (started_) ++at_;
        started_ = true;
    }
    void skip_to(Xapian::docid document, double) override {
        const std::size_t from = started_ ? at_ : 0;
        started_ = true;
        at_ = std::size_t(std::lower_bound(documents_.begin() + std::ptrdiff_t(from), documents_.end(), document) -
                          documents_.begin());
    }
    bool at_end() const override { return started_ && at_ >= documents_.size(); }
    Xapian::docid get_docid() const override { return documents_[at_]; }
    PostingSource* clone() const override { return new DocumentList(documents_); }
    std::string get_description() const override {
        return fmt::format("DocumentList({} documents)", documents_.size());
    }

private:
    std::vector<Xapian::docid> documents_;
    std::size_t at_ = 0;
    bool started_ = false;
};

// Up to this many values a restriction stays one OR of their terms, which
// the matcher skips through cheaply; a longer list becomes a DocumentList.
constexpr std::size_t kTermsOfOneOr = 64;

// The terms of one restriction list, each once.
std::vector<std::string> terms_of(Field field, const std::vector<std::string>& values) {
    std::vector<std::string> terms;
    terms.reserve(values.size());
    for (const std::string& value : values) terms.push_back(layout::keyword_term(field, value));
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return terms;
}

Xapian::Query restriction_query(const Xapian::Database& reader, const std::vector<std::string>& terms) {
    if (terms.size() <= kTermsOfOneOr) return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
    std::vector<Xapian::docid> documents;
    for (const std::string& term : terms)
        for (auto it = reader.postlist_begin(term), end = reader.postlist_end(term); it != end; ++it)
            documents.push_back(*it);
    std::sort(documents.begin(), documents.end());
    documents.erase(std::unique(documents.begin(), documents.end()), documents.end());
    return Xapian::Query((new DocumentList(std::move(documents)))->release());
}

}  // namespace

std::optional<UnreadableClause> past_bounds(const SearchFilters& filters) {
    const std::pair<const char*, const std::optional<std::vector<std::string>>*> lists[] = {
        {"messageIds", &filters.message_ids}, {"mailboxIds", &filters.mailbox_ids},
        {"accountIds", &filters.account_ids}, {"fields", &filters.fields}};
    for (const auto& [name, list] : lists)
        if (*list && (*list)->size() > kMaxRestrictionValues)
            return UnreadableClause{name, fmt::format("the list {} holds {} values; at most {} are read", name,
                                                      (*list)->size(), kMaxRestrictionValues)};
    return std::nullopt;
}

std::optional<std::int64_t> local_day_start(std::string_view date, int days_after) {
    auto day = read_day(date);
    if (!day) return std::nullopt;
    const std::int64_t target = days_from_civil(day->year, day->month, day->day) + days_after;
    // Local midnight lies within a day and a few hours of UTC midnight. The
    // first instant whose local date is the day is its start: the earlier
    // one when midnight occurs twice, the instant the clock jumps to when
    // midnight is skipped.
    constexpr std::int64_t kStep = 15 * 60;
    const std::int64_t utc_midnight = target * 86400;
    std::int64_t low = utc_midnight - 30 * 3600;
    std::int64_t high = low;
    for (; high <= utc_midnight + 30 * 3600; high += kStep) {
        auto days = local_days(high);
        if (!days) return std::nullopt;
        if (*days >= target) break;
        low = high;
    }
    if (high > utc_midnight + 30 * 3600) return std::nullopt;
    while (high - low > 1) {
        std::int64_t mid = low + (high - low) / 2;
        auto days = local_days(mid);
        if (!days) return std::nullopt;
        (*days >= target ? high : low) = mid;
    }
    return high;
}

Result<SearchHits> SearchEngine::search_counted(std::string_view query, const SearchFilters& filters,
                                                const SearchPage& page) const {
    SearchHits hits;
    // A list past its bound matches nothing, as a text past its bounds does.
    if (auto refused = past_bounds(filters)) {
        hits.unreadable.push_back(std::move(*refused));
        return hits;
    }
    std::vector<Xapian::Query> scored;
    std::vector<Xapian::Query> restrictions;
    bool unsatisfiable = false;
    auto add_text = [&](std::string_view clause, std::string_view text, std::span<const Field> fields) {
        text = trim(text);
        if (text.empty()) return;
        auto parsed = parse_query(text, fields);
        if (!parsed.ok()) {
            hits.unreadable.push_back({std::string(clause), parsed.error().full()});
            unsatisfiable = true;
        } else if (*parsed) {
            scored.push_back(std::move(**parsed));
        }
    };

    std::vector<Field> chosen;
    if (filters.fields)
        for (const std::string& name : *filters.fields)
            if (auto field = field_named(name)) chosen.push_back(*field);
    if (chosen.empty()) chosen.assign(kDefaultFields.begin(), kDefaultFields.end());
    add_text("query", query, chosen);

    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"from", &filters.from}, {"to", &filters.to}, {"cc", &filters.cc},
        {"subject", &filters.subject}, {"body", &filters.body}};
    for (const auto& [name, text] : texts) {
        if (!*text) continue;
        const Field field = *field_named(name);
        add_text(name, **text, std::span<const Field>(&field, 1));
    }

    // The lists of keyword values are made into queries with the reader
    // they are run on: a long one names its documents by number.
    std::vector<std::vector<std::string>> lists;
    const std::pair<Field, const std::optional<std::vector<std::string>>*> keyword_lists[] = {
        {Field::AccountId, &filters.account_ids},
        {Field::MailboxId, &filters.mailbox_ids},
        {Field::MessageId, &filters.message_ids}};
    for (const auto& [field, values] : keyword_lists)
        if (*values && !(*values)->empty()) lists.push_back(terms_of(field, **values));

    ::tzset();
    // The upper bound is excluded; the column holds whole seconds.
    std::string lower, upper;
    if (filters.date_from)
        if (auto start = local_day_start(*filters.date_from, 0)) lower = Xapian::sortable_serialise(double(*start));
    if (filters.date_to)
        if (auto end = local_day_start(*filters.date_to, 1)) upper = Xapian::sortable_serialise(double(*end - 1));
    if (!lower.empty() && !upper.empty())
        restrictions.emplace_back(Xapian::Query::OP_VALUE_RANGE, layout::kDateTsSlot, lower, upper);
    else if (!lower.empty())
        restrictions.emplace_back(Xapian::Query::OP_VALUE_GE, layout::kDateTsSlot, lower);
    else if (!upper.empty())
        restrictions.emplace_back(Xapian::Query::OP_VALUE_LE, layout::kDateTsSlot, upper);

    const std::pair<Field, const std::optional<bool>*> flags[] = {{Field::HasAttachment, &filters.has_attachment},
                                                                  {Field::IsEncrypted, &filters.is_encrypted},
                                                                  {Field::IsSigned, &filters.is_signed}};
    for (const auto& [field, flag] : flags)
        if (flag->value_or(false)) restrictions.emplace_back(layout::flag_term(field));

    if (unsatisfiable || (scored.empty() && restrictions.empty() && lists.empty())) return hits;

    Xapian::Query text;
    if (!scored.empty()) text = Xapian::Query(Xapian::Query::OP_AND, scored.begin(), scored.end());

    // A commit by the writer between opening and reading can outdate the
    // reader; it is opened again on the new state.
    for (int attempt = 0;; ++attempt) {
        try {
            Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
            const Xapian::doccount documents = reader.get_doccount();
            Xapian::Query whole = text;
            std::vector<Xapian::Query> filter_parts = restrictions;
            for (const std::vector<std::string>& terms : lists) filter_parts.push_back(restriction_query(reader, terms));
            if (!filter_parts.empty()) {
                Xapian::Query filter(Xapian::Query::OP_AND, filter_parts.begin(), filter_parts.end());
                whole = scored.empty() ? filter : Xapian::Query(Xapian::Query::OP_FILTER, text, filter);
            }
            Xapian::Enquire enquire(reader);
            enquire.set_query(whole);
            // Ties fall to the lower document number in either order, so
            // the order is the same for every page over the same index.
            if (page.order != SearchOrder::Relevance)
                enquire.set_sort_by_value_then_relevance(layout::kDateTsSlot, page.order == SearchOrder::Newest);
            const Xapian::doccount first = Xapian::doccount(std::min<std::uint64_t>(page.offset, documents));
            const Xapian::doccount wanted = Xapian::doccount(std::min<std::uint64_t>(page.limit, documents - first));
            Xapian::MSet matches = enquire.get_mset(first, wanted, documents);
            hits.total = matches.get_matches_estimated();
            std::vector<Xapian::docid> best;
            best.reserve(matches.size());
            for (auto it = matches.begin(); it != matches.end(); ++it) best.push_back(*it);
            hits.message_ids.clear();
            for (std::string& id : layout::message_ids_of(reader, best))
                if (!id.empty()) hits.message_ids.push_back(std::move(id));
            return hits;
        } catch (const Xapian::DatabaseModifiedError&) {
            if (attempt >= 2) return Error("The search index changed too often while it was read; try again");
        } catch (const Xapian::Error& e) {
            return Error(e.get_description());
        }
    }
}

}  // namespace lw::search
