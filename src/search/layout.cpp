#include "search/layout.hpp"
#include "json_text.hpp"

#include "search/header_texts.hpp"

#include "base/time.hpp"
#include "utf8.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>

namespace lw::search {
namespace {

using Kind = FieldSpec::Kind;

constexpr std::array<FieldSpec, kFieldCount> kSchema = {{
    {"message_id", Kind::Keyword, true},
    {"account_id", Kind::Keyword, false},
    {"mailbox_id", Kind::Keyword, false},
    {"from", Kind::Words, false},
    {"to", Kind::Words, false},
    {"cc", Kind::Words, false},
    {"subject", Kind::Words, false},
    {"body", Kind::Words, false},
    {"attachments", Kind::Words, false},
    {"date", Kind::Keyword, true},
    {"date_ts", Kind::Integer, false},
    {"has_attachment", Kind::Boolean, false},
    {"is_encrypted", Kind::Boolean, false},
    {"is_signed", Kind::Boolean, false},
}};

// How each field is laid out in Xapian: a term prefix per field, and the
// value slot of the integer column. Each prefix is one capital letter of
// its own, so the first letter of a term names its field. They are short
// because every term of every message carries one: in the writer's maps of
// pending terms and positions, in the keys of the posting and position
// tables, and in each document's term list. The two date fields are values
// and have no terms; their prefixes only keep the letters taken.
constexpr std::array<std::string_view, kFieldCount> kPrefixes = {
    "Q", "A", "M", "F", "T", "C", "S", "B", "N", "D", "I", "H", "E", "G",
};
using layout::kDateSlot;
using layout::kDateTsSlot;
using layout::kMessageIdSlot;
using layout::prefix;
using layout::keyword_term;
using layout::flag_term;

// The fields an index must have to be reused.
constexpr std::array<std::string_view, 7> kRequiredFields = {"subject", "body", "from", "to", "cc", "attachments",
                                                             "date_ts"};
// Xapian refuses terms longer than this.
constexpr std::size_t kMaxTerm = 240;
constexpr std::size_t kMaxWord = 40;

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::Keyword: return "keyword";
    case Kind::Words: return "words";
    case Kind::Integer: return "i64";
    case Kind::Boolean: return "bool";
    }
    return "";
}

nlohmann::json schema_record() {
    nlohmann::json fields = nlohmann::json::array();
    for (std::size_t i = 0; i < kFieldCount; ++i)
        fields.push_back({{"name", kSchema[i].name},
                          {"kind", kind_name(kSchema[i].kind)},
                          {"stored", kSchema[i].stored},
                          {"prefix", kPrefixes[i]}});
    // Version 2 keeps the date text in a value slot instead of a term, and
    // matches an instant by its value; version 3 keeps the message id in a
    // value slot instead of the document data, a flag as a term only where
    // it is set, and one letter as each field's prefix. An index of an earlier
    // version lacks what searches read, is not reused and is filled again
    // from the store. Version 4 indexes the sender, recipient, copy and
    // subject words without positions and keeps them in a value slot for
    // phrases (header_texts.hpp): an index of version 3 has no such value,
    // and its phrases in those fields would find nothing. Version 5 cuts
    // Chinese, Japanese and Korean text into a word per letter and a pair
    // per two letters side by side: an index of version 4 holds each run of
    // them as one word, which no search for a word inside it finds.
    return {{"version", 5},
            {"fields", fields},
            {"date_ts_slot", kDateTsSlot},
            {"date_slot", kDateSlot},
            {"message_id_slot", kMessageIdSlot},
            {"header_texts_slot", header_texts::kSlot}};
}

// The instant of an RFC 2822 date in whole seconds since 1970, by the
// reader that gives the stored rows theirs: a search by date finds what
// the message list shows for that date.
std::optional<std::int64_t> date_seconds(std::string_view date) {
    auto parsed = time::parse_rfc2822(utf8::trim(date));
    if (!parsed.ok()) return std::nullopt;
    return time::unix_seconds(*parsed);
}

// Whether a letter belongs to a script written without spaces between its
// words: Chinese, Japanese (kanji and both kana, the long-vowel mark among
// them) and Korean. A sentence of them is one run of letters, so each such
// letter is a word of its own, and two of them side by side are a pair
// (see for_each_word). Only letters and digits are asked about: the signs
// of these blocks are cuts anyway. Fullwidth Latin letters and digits are
// left to the other scripts' words.
constexpr bool joined_script(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF)       // Hangul Jamo
           || (c >= 0x2E80 && c <= 0x2FDF)    // CJK and Kangxi radicals
           || (c >= 0x3000 && c <= 0x9FFF)    // CJK marks, kana, Bopomofo, Hangul Jamo, ideographs and Extension A
           || (c >= 0xA960 && c <= 0xA97F)    // Hangul Jamo Extended-A
           || (c >= 0xAC00 && c <= 0xD7FF)    // Hangul syllables, Jamo Extended-B
           || (c >= 0xF900 && c <= 0xFAFF)    // CJK compatibility ideographs
           || (c >= 0xFF66 && c <= 0xFFDC)    // halfwidth katakana and Hangul
           || c == 0x16FE3                    // the old Chinese iteration mark
           || (c >= 0x1AFF0 && c <= 0x1B16F)  // kana supplements
           || (c >= 0x20000 && c <= 0x3134F);  // ideograph Extensions B to G and supplement
}

// Calls `each(word)` for the words of a text as words() cuts them, the
// word in a buffer reused from one to the next, and `pair(two)` for each
// two letters of the joined scripts that stand side by side, right after
// the second one's `each`. Such a letter is a word of its own: a run of
// them holds no spaces to cut at, and searching for a word of it has to
// find it inside the run. The pairs are the index's way to that quickly: a
// document holds the pair of two such letters exactly when it holds them
// one after the other.
//
// Most of what is indexed is ASCII: a byte below 0x80 is one character on
// its own, a letter or digit exactly when it is one of [0-9A-Za-z] (GLib
// agrees for all of them), and lower-cased by setting one bit, so it is
// handled without decoding it or asking GLib. Every other byte starts a
// character that is decoded and classified as before.
template <typename Each, typename Pair>
void for_each_word(std::string_view text, Each&& each, Pair&& pair) {
    std::string word;
    // The joined letter just met, while nothing has come after it: every
    // cut and every other letter ends it (a cut flushes; a letter makes
    // `word` non-empty).
    std::string last;
    std::string two;
    auto flush = [&] {
        if (!word.empty() && word.size() < kMaxWord) each(word);
        word.clear();
        last.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z'))
                word += char(byte);
            else if (byte >= 'A' && byte <= 'Z')
                word += char(byte | 0x20);
            else
                flush();
            continue;
        }
        char32_t c = utf8::next(text, pos);
        if (!g_unichar_isalnum(gunichar(c))) {
            flush();
        } else if (c >= 0x1100 && joined_script(c)) {
            const bool follows = word.empty() && !last.empty();
            two.assign(last);
            flush();
            // They have no case.
            utf8::append(last, c);
            each(last);
            if (follows) pair(two.append(last));
        } else {
            utf8::append(word, char32_t(g_unichar_tolower(gunichar(c))));
        }
    }
    flush();
}

template <typename Each>
void for_each_word(std::string_view text, Each&& each) {
    for_each_word(text, std::forward<Each>(each), [](const std::string&) {});
}

}  // namespace

namespace layout {

bool schema_fits(const std::string& stored) {
    auto record = nlohmann::json::parse(stored, nullptr, false);
    if (record.is_discarded() || !record.is_object() || !record.contains("fields") || !record["fields"].is_array())
        return false;
    const nlohmann::json& fields = record["fields"];
    auto find = [&](std::string_view name) -> const nlohmann::json* {
        for (const auto& entry : fields)
            if (entry.is_object() && entry.contains("name") && entry["name"] == name) return &entry;
        return nullptr;
    };
    for (std::string_view name : kRequiredFields)
        if (find(name) == nullptr) return false;
    nlohmann::json ours = schema_record();
    for (const auto& entry : ours["fields"]) {
        const nlohmann::json* theirs = find(entry["name"].get<std::string>());
        if (theirs == nullptr || *theirs != entry) return false;
    }
    return record.value("version", 0) == ours["version"] && record.value("date_ts_slot", -1) == int(kDateTsSlot) &&
           record.value("date_slot", -1) == int(kDateSlot) && record.value("message_id_slot", -1) == int(kMessageIdSlot) &&
           record.value("header_texts_slot", -1) == int(header_texts::kSlot);
}

std::string schema_text() { return json_text(schema_record()); }

Xapian::Document make_document(const IndexDoc& doc) {
    Xapian::Document out;
    const std::pair<Field, const std::string*> keywords[] = {
        {Field::MessageId, &doc.message_id}, {Field::AccountId, &doc.account_id}, {Field::MailboxId, &doc.mailbox_id}};
    for (const auto& [field, value] : keywords) out.add_boolean_term(keyword_term(field, *value));
    out.add_value(kMessageIdSlot, doc.message_id);
    // An empty value is no value: an empty date matches no date.
    out.add_value(kDateSlot, doc.date);
    const std::pair<Field, const std::string*> texts[] = {
        {Field::From, &doc.from}, {Field::To, &doc.to},     {Field::Cc, &doc.cc},
        {Field::Subject, &doc.subject}, {Field::Body, &doc.body}, {Field::Attachments, &doc.attachments}};
    std::string term;
    header_texts::Builder kept;
    for (const auto& [field, value] : texts) {
        Xapian::termpos position = 0;
        const std::string_view field_prefix = prefix(field);
        const bool positions = !header_texts::kept(field);
        auto each = [&](const std::string& word) {
            term.assign(field_prefix).append(word);
            // Either way each occurrence adds one to the term's frequency in
            // the document, so weights and scores do not depend on it.
            if (positions) {
                out.add_posting(term, ++position);
            } else {
                out.add_term(term);
                kept.add(field, word);
            }
        };
        // A pair only stands for its two words being side by side, which
        // their positions (or kept words) say; it needs none of its own.
        auto pair = [&](const std::string& two) { out.add_term(term.assign(field_prefix).append(two)); };
        for_each_word(*value, each, pair);
    }
    out.add_value(header_texts::kSlot, kept.take());
    const std::pair<Field, bool> flags[] = {
        {Field::HasAttachment, doc.has_attachment}, {Field::IsEncrypted, doc.is_encrypted}, {Field::IsSigned, doc.is_signed}};
    for (const auto& [field, set] : flags)
        if (set) out.add_boolean_term(flag_term(field));
    if (auto seconds = date_seconds(doc.date)) out.add_value(kDateTsSlot, Xapian::sortable_serialise(double(*seconds)));
    return out;
}

std::string_view prefix(Field field) { return kPrefixes[static_cast<std::size_t>(field)]; }

std::string keyword_term(Field field, std::string_view value) {
    std::string term(prefix(field));
    if (term.size() + value.size() <= kMaxTerm) return term.append(value);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(value.data(), value.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    std::size_t keep = kMaxTerm - term.size() - hex.size() - 1;
    while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
    return term.append(value.substr(0, keep)).append("#").append(hex);
}

std::string flag_term(Field field) { return std::string(prefix(field)) + "true"; }

Xapian::Query flag_query(Field field, bool value) {
    Xapian::Query set(flag_term(field));
    if (value) return set;
    return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query::MatchAll, set);
}

Xapian::Query date_query(std::string_view date) {
    if (date.empty()) return Xapian::Query::MatchNothing;
    const std::string value(date);
    return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, kDateSlot, value, value);
}

std::vector<std::string> message_ids_of(const Xapian::Database& reader, std::span<const Xapian::docid> documents) {
    std::vector<std::size_t> order(documents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return documents[a] < documents[b]; });
    std::vector<std::string> ids(documents.size());
    Xapian::ValueIterator value = reader.valuestream_begin(kMessageIdSlot);
    const Xapian::ValueIterator end = reader.valuestream_end(kMessageIdSlot);
    for (std::size_t i : order) {
        if (value == end) break;
        value.skip_to(documents[i]);
        if (value != end && value.get_docid() == documents[i]) ids[i] = *value;
    }
    return ids;
}

Xapian::Query date_ts_query(std::int64_t seconds) {
    const std::string value = Xapian::sortable_serialise(double(seconds));
    return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, kDateTsSlot, value, value);
}

}  // namespace layout

const std::array<FieldSpec, kFieldCount>& schema() { return kSchema; }

namespace layout {

Cut cut(std::string_view text) {
    Cut out;
    for_each_word(
        text, [&](const std::string& word) { out.words.push_back(word); },
        [&](const std::string& two) { out.pairs.push_back(two); });
    return out;
}

}  // namespace layout

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for_each_word(text, [&](const std::string& word) { out.push_back(word); });
    return out;
}

}  // namespace lw::search
