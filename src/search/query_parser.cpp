#include "search/query_parser.hpp"

#include "base/ascii.hpp"
#include "search/header_texts.hpp"
#include "search/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace lw::search {
namespace {

using Kind = FieldSpec::Kind;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Xapian::Query any_of(std::vector<Xapian::Query> parts) {
    if (parts.size() == 1) return parts.front();
    return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

// The query of one value in one field; nothing when it holds no word.
// `named` is whether the field was written out: a value that does not suit
// a field chosen by default only leaves that field out.
Result<std::optional<Xapian::Query>> value_query(Field field, std::string_view value, bool named) {
    const FieldSpec& spec = schema()[static_cast<std::size_t>(field)];
    switch (spec.kind) {
    case Kind::Words: {
        const layout::Cut cut = layout::cut(value);
        if (cut.words.empty()) return std::optional<Xapian::Query>();
        if (header_texts::kept(field)) return std::optional(header_texts::words_query(field, cut));
        const std::string field_prefix(layout::prefix(field));
        // Two letters side by side and nothing else: their pair is the phrase.
        if (cut.words.size() == 2 && cut.pairs.size() == 1) return std::optional(Xapian::Query(field_prefix + cut.pairs[0]));
        std::vector<Xapian::Query> terms;
        Xapian::termpos position = 0;
        for (const std::string& word : cut.words) terms.emplace_back(field_prefix + word, 1, ++position);
        if (terms.size() == 1) return std::optional(terms.front());
        Xapian::Query phrase(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), terms.size());
        if (cut.pairs.empty()) return std::optional(phrase);
        // The pairs narrow the documents down before any position is read.
        std::vector<Xapian::Query> all{phrase};
        for (const std::string& two : cut.pairs) all.emplace_back(field_prefix + two);
        return std::optional(Xapian::Query(Xapian::Query::OP_AND, all.begin(), all.end()));
    }
    case Kind::Keyword:
        if (value.empty()) return std::optional<Xapian::Query>();
        if (field == Field::Date) return std::optional(layout::date_query(value));
        return std::optional(Xapian::Query(layout::keyword_term(field, value)));
    case Kind::Boolean:
        if (value == "true" || value == "false")
            return std::optional(layout::flag_query(field, value == "true"));
        break;
    case Kind::Integer: {
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec == std::errc() && end == value.data() + value.size())
            return std::optional(layout::date_ts_query(number));
        break;
    }
    }
    if (!named) return std::optional<Xapian::Query>();
    return Error::format("`{}` is not a value of the field {}", value, spec.name);
}

class Parser {
public:
    Parser(std::string_view text, std::span<const Field> defaults) : text_(text), defaults_(defaults) {}

    Result<std::optional<Xapian::Query>> parse() {
        if (text_.size() > kMaxQueryBytes)
            return past(fmt::format("the search text is {} bytes long; at most {} are read", text_.size(),
                                    kMaxQueryBytes));
        return group(defaults_, false);
    }

    // Why the text was refused, when it was past a bound.
    const std::optional<std::string>& bound() const { return bound_; }

private:
    enum class Occur { Should, Must, MustNot };

    Error past(std::string reason) {
        bound_ = reason;
        return Error(std::move(reason));
    }

    void skip_space() {
        while (pos_ < text_.size() && space(text_[pos_])) ++pos_;
    }

    // Whether an operator word stands at the position, as a whole chunk.
    bool take_operator(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        std::size_t after = pos_ + word.size();
        if (after < text_.size() && !space(text_[after]) && text_[after] != '(') return false;
        pos_ = after;
        return true;
    }

    // Clauses up to the end, or up to the closing parenthesis of a group.
    Result<std::optional<Xapian::Query>> group(std::span<const Field> fields, bool inside) {
        std::vector<std::pair<Occur, Xapian::Query>> items;
        bool and_next = false;
        bool not_next = false;
        bool had_clause = false;
        for (;;) {
            skip_space();
            if (pos_ >= text_.size()) {
                if (inside) return Error("a parenthesis is not closed");
                break;
            }
            if (text_[pos_] == ')') {
                if (!inside) return Error("a closing parenthesis has no opening one");
                ++pos_;
                break;
            }
            if (take_operator("AND")) {
                if (!had_clause) return Error("AND has nothing before it");
                if (!items.empty() && items.back().first == Occur::Should) items.back().first = Occur::Must;
                and_next = true;
                continue;
            }
            if (take_operator("OR")) {
                if (!had_clause) return Error("OR has nothing before it");
                // Either side may be left out: a previous AND does not bind across it.
                and_next = false;
                continue;
            }
            if (take_operator("NOT")) {
                not_next = true;
                continue;
            }
            Occur occur = Occur::Should;
            if (text_[pos_] == '+' || text_[pos_] == '-') {
                occur = text_[pos_] == '+' ? Occur::Must : Occur::MustNot;
                ++pos_;
            }
            if (not_next) occur = Occur::MustNot;
            if (and_next && occur == Occur::Should) occur = Occur::Must;
            and_next = not_next = false;
            auto query = clause(fields);
            if (!query.ok()) return std::move(query).error();
            had_clause = true;
            if (*query) items.emplace_back(occur, std::move(**query));
        }
        if (and_next || not_next) return Error("an operator at the end has nothing after it");
        return combine(std::move(items));
    }

    static std::optional<Xapian::Query> combine(std::vector<std::pair<Occur, Xapian::Query>> items) {
        std::vector<Xapian::Query> must, should, must_not;
        for (auto& [occur, query] : items)
            (occur == Occur::Must ? must : occur == Occur::Should ? should : must_not).push_back(std::move(query));
        std::optional<Xapian::Query> out;
        if (!must.empty()) {
            out = Xapian::Query(Xapian::Query::OP_AND, must.begin(), must.end());
            if (!should.empty()) out = Xapian::Query(Xapian::Query::OP_AND_MAYBE, *out, any_of(std::move(should)));
        } else if (!should.empty()) {
            out = any_of(std::move(should));
        }
        if (!must_not.empty()) {
            // Only exclusions: everything but what they name.
            Xapian::Query base = out ? *out : Xapian::Query::MatchAll;
            out = Xapian::Query(Xapian::Query::OP_AND_NOT, base, any_of(std::move(must_not)));
        }
        return out;
    }

    // One clause: an optional `field:`, then a quoted phrase, a group in
    // parentheses or a bare value.
    Result<std::optional<Xapian::Query>> clause(std::span<const Field> fields) {
        std::optional<Field> named;
        std::size_t end = pos_;
        while (end < text_.size() && name_char(text_[end])) ++end;
        // "name:" directly followed by a value names a field when the index
        // has one of that name, in any letter case; otherwise it is text
        // people paste ("Re:foo", a URL, "mailto:..."), searched as the
        // phrase of its words. "Re: text" is plain text.
        if (end > pos_ && end + 1 < text_.size() && text_[end] == ':' && !space(text_[end + 1]) &&
            !(text_[pos_] >= '0' && text_[pos_] <= '9')) {
            named = field_named(text_.substr(pos_, end - pos_));
            if (named) pos_ = end + 1;
        }
        std::span<const Field> in = named ? std::span<const Field>(&*named, 1) : fields;
        if (pos_ < text_.size() && text_[pos_] == '(') {
            if (depth_ == kMaxNesting) return past(fmt::format("parentheses are nested more than {} deep", kMaxNesting));
            ++pos_;
            ++depth_;
            auto inner = group(in, true);
            --depth_;
            return inner;
        }
        std::string_view value;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            std::size_t close = text_.find('"', pos_ + 1);
            if (close == std::string_view::npos) return Error("a quotation mark is not closed");
            value = text_.substr(pos_ + 1, close - pos_ - 1);
            pos_ = close + 1;
        } else {
            std::size_t start = pos_;
            while (pos_ < text_.size() && !space(text_[pos_]) && text_[pos_] != '(' && text_[pos_] != ')') ++pos_;
            value = text_.substr(start, pos_ - start);
            if (value.empty()) {
                if (named) return Error::format("the field {} has no value", schema()[std::size_t(*named)].name);
                // A + or - before nothing: the next clause decides.
                return std::optional<Xapian::Query>();
            }
        }
        // A value is one term in each field it is looked for in, or one for
        // each of its words and pairs in a word field.
        const layout::Cut words_of = layout::cut(value);
        const std::size_t cut = std::max<std::size_t>(words_of.words.size() + words_of.pairs.size(), 1);
        std::vector<Xapian::Query> parts;
        for (Field field : in) {
            auto part = value_query(field, value, named.has_value());
            if (!part.ok()) return std::move(part).error();
            if (!*part) continue;
            terms_ += schema()[static_cast<std::size_t>(field)].kind == Kind::Words ? cut : 1;
            if (terms_ > kMaxQueryTerms)
                return past(fmt::format("the search looks for more than {} terms (each word counts once in each "
                                        "field it is looked for in)",
                                        kMaxQueryTerms));
            parts.push_back(std::move(**part));
        }
        if (parts.empty()) return std::optional<Xapian::Query>();
        return std::optional(any_of(std::move(parts)));
    }

    std::string_view text_;
    std::span<const Field> defaults_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;  // groups open around the position
    std::size_t terms_ = 0;  // words and values met so far
    std::optional<std::string> bound_;
};

}  // namespace

std::optional<Field> field_named(std::string_view name) {
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (ascii::iequals(schema()[i].name, name)) return static_cast<Field>(i);
    return std::nullopt;
}

Result<std::optional<Xapian::Query>> parse_query(std::string_view text, std::span<const Field> defaults) {
    return Parser(text, defaults).parse();
}

std::optional<std::string> past_bounds(std::string_view text) {
    Parser parser(text, kDefaultFields);
    (void)parser.parse();
    return parser.bound();
}

}  // namespace lw::search
