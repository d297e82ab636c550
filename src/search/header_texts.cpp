#include "search/header_texts.hpp"

#include "search/layout.hpp"

#include <optional>

namespace lw::search::header_texts {
namespace {

// The place of a kept field in the value, if it is one.
std::optional<unsigned> place(Field field) {
    switch (field) {
    case Field::From: return 0;
    case Field::To: return 1;
    case Field::Cc: return 2;
    case Field::Subject: return 3;
    default: return std::nullopt;
    }
}

void append_length(std::string& out, std::size_t length) {
    do {
        const auto low = static_cast<unsigned char>(length & 0x7f);
        length >>= 7;
        out += char(length ? low | 0x80 : low);
    } while (length);
}

// The words of the field at `index` in a value; empty for a value that is
// cut short (none this program wrote).
std::string_view section(std::string_view value, unsigned index) {
    std::size_t pos = 0;
    for (unsigned i = 0;; ++i) {
        std::size_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (pos >= value.size() || shift > 28) return {};
            const auto byte = static_cast<unsigned char>(value[pos++]);
            length |= std::size_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) break;
        }
        if (length > value.size() - pos) return {};
        if (i == index) return value.substr(pos, length);
        pos += length;
    }
}

// Whether `words` (words joined by one space) holds `phrase` (the same) as
// whole words: words hold no space, so a match bounded by spaces or the
// ends is the phrase's words at consecutive positions.
bool holds(std::string_view words, std::string_view phrase) {
    for (std::size_t at = words.find(phrase); at != std::string_view::npos; at = words.find(phrase, at + 1)) {
        const std::size_t end = at + phrase.size();
        if ((at == 0 || words[at - 1] == ' ') && (end == words.size() || words[end] == ' ')) return true;
    }
    return false;
}

// The documents whose kept words of one field hold the phrase. It reads the
// slot's value stream with one cursor, forward only. It weighs nothing, and
// it says it may match every document with a value, so that in the AND of
// the phrase's words the rarest word leads and this only checks the
// documents that have them all; it answers correctly when it leads as well.
class PhraseCheck : public Xapian::ValuePostingSource {
public:
    PhraseCheck(unsigned index, std::string phrase)
        : Xapian::ValuePostingSource(kSlot), index_(index), phrase_(std::move(phrase)) {}

    void init(const Xapian::Database& db) override {
        Xapian::ValuePostingSource::init(db);
        set_termfreq_min(0);
    }

    void next(double min_wt) override {
        Xapian::ValuePostingSource::next(min_wt);
        skip_unmatched(min_wt);
    }

    void skip_to(Xapian::docid did, double min_wt) override {
        Xapian::ValuePostingSource::skip_to(did, min_wt);
        skip_unmatched(min_wt);
    }

    // At `did` when it has a value: whether it matches, the cursor staying
    // there (so that next() goes past it). Past it when it has none: on
    // to the first match, where skip_to() would be.
    bool check(Xapian::docid did, double min_wt) override {
        if (!Xapian::ValuePostingSource::check(did, min_wt)) return false;
        if (at_end()) return true;
        if (get_docid() == did) return matches();
        skip_unmatched(min_wt);
        return true;
    }

    PhraseCheck* clone() const override { return new PhraseCheck(index_, phrase_); }

    std::string get_description() const override {
        return "PhraseCheck(" + std::to_string(index_) + ", " + phrase_ + ")";
    }

private:
    bool matches() const { return holds(section(get_value(), index_), phrase_); }

    void skip_unmatched(double min_wt) {
        while (!at_end() && !matches()) Xapian::ValuePostingSource::next(min_wt);
    }

    unsigned index_;
    std::string phrase_;
};

}  // namespace

bool kept(Field field) { return place(field).has_value(); }

void Builder::add(Field field, std::string_view word) {
    const unsigned i = *place(field);
    if (count_[i]++) words_[i] += ' ';
    words_[i].append(word);
}

std::string Builder::take() {
    std::string value;
    bool any = false;
    for (unsigned i = 0; i < 4; ++i) {
        const bool phrase = count_[i] >= 2;
        any = any || phrase;
        append_length(value, phrase ? words_[i].size() : 0);
        if (phrase) value += words_[i];
        words_[i].clear();
        count_[i] = 0;
    }
    if (!any) value.clear();
    return value;
}

Xapian::Query words_query(Field field, const layout::Cut& words) {
    const std::string prefix(layout::prefix(field));
    std::vector<Xapian::Query> terms;
    for (const std::string& word : words.others) terms.emplace_back(prefix + word);
    for (const std::string& two : words.pairs) terms.emplace_back(prefix + two);
    // Every letter begins a term of the field: a pair, or the last letter
    // of its run.
    for (const std::string& letter : words.alone) terms.emplace_back(Xapian::Query::OP_WILDCARD, prefix + letter);
    // One word, or two letters side by side: nothing more to check.
    if (words.words.size() == 1 || (words.words.size() == 2 && words.pairs.size() == 1)) return terms.front();
    std::string joined;
    for (const std::string& word : words.words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    // The query owns the source once released.
    auto* source = new PhraseCheck(*place(field), std::move(joined));
    Xapian::Query check(static_cast<Xapian::PostingSource*>(source->release()));
    return Xapian::Query(Xapian::Query::OP_FILTER, Xapian::Query(Xapian::Query::OP_AND, terms.begin(), terms.end()),
                         check);
}

}  // namespace lw::search::header_texts
