#include "search/layout.hpp"
#include "json_text.hpp"

#include "search/header_texts.hpp"

#include "base/time.hpp"
#include "utf8.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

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

// The instant of a message's date in whole seconds since 1970, by the
// reader that gives the stored rows theirs: a search by date finds what
// the message list shows for that date.
std::optional<std::int64_t> date_seconds(std::string_view date) {
    auto parsed = time::parse_mail_date(utf8::trim(date));
    if (!parsed.ok()) return std::nullopt;
    return time::unix_seconds(parsed->instant);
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

// The run of joined letters for_each_word is in, apart from its loop over
// the text: most text has none, and the loop and its cuts stay as they are
// for the other words.
template <typename Letters>
struct JoinedRun {
    Letters& letters;
    // The last letter met, until its run has been ended, and the offset in
    // the text right after it: the next letter follows it when it starts
    // there. The run is ended by the next letter that does not follow, or
    // by the end of the text; its end goes to no position.
    std::string last;
    std::size_t last_end = 0;
    std::string two;

    // The letter `c` at [start, end) of the text.
    [[gnu::noinline]] void add(char32_t c, std::size_t start, std::size_t end) {
        const bool follows = !last.empty() && start == last_end;
        if (follows) {
            two.assign(last);
            last.clear();
        } else if (!last.empty()) {
            finish();
        }
        // They have no case.
        utf8::append(last, c);
        last_end = end;
        letters.letter(last);
        if (follows) letters.pair(two.append(last));
    }
    [[gnu::noinline]] void finish() {
        letters.run_end(last);
        last.clear();
    }
};

// The word being read. One of kMaxWord bytes or more is dropped, so no
// more of it is kept than that, though its size counts every byte; and
// appending a byte is a store, with no check of a string's room.
struct WordBuffer {
    char bytes[kMaxWord];
    std::size_t size = 0;

    void put(char byte) {
        if (size < kMaxWord) bytes[size] = byte;
        ++size;
    }
    void put(char32_t c) {
        char encoded[6];
        const auto n = std::size_t(g_unichar_to_utf8(gunichar(c), encoded));
        if (size + n <= kMaxWord) std::memcpy(bytes + size, encoded, n);
        size += n;
    }
    bool kept() const { return size != 0 && size < kMaxWord; }
    std::string_view view() const { return {bytes, size}; }
};

// Calls `each(word)` for the words of the other scripts in a text as
// words() cuts them, each a view valid for the call, and for the letters of the joined scripts: `letters.letter(c)` for each (a
// word of its own), `letters.pair(two)` for each two of them side by side,
// right after the second one's `letter`, and `letters.run_end(c)` with the
// last letter of each run of them, once the next run begins or the text
// ends. A document holds the pair of two letters exactly when it holds
// them one after the other, which spares a search for them comparing the
// positions of two of the commonest words.
//
// Most of what is indexed is ASCII: a byte below 0x80 is one character on
// its own, a letter or digit exactly when it is one of [0-9A-Za-z] (GLib
// agrees for all of them), and lower-cased by setting one bit, so it is
// handled without decoding it or asking GLib. Every other byte starts a
// character that is decoded and classified as before.
template <typename Each, typename Letters>
void for_each_word(std::string_view text, Each&& each, Letters&& letters) {
    WordBuffer word;
    JoinedRun<std::remove_reference_t<Letters>> run{letters, {}, 0, {}};
    auto flush = [&] {
        if (word.kept()) each(word.view());
        word.size = 0;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z'))
                word.put(char(byte));
            else if (byte >= 'A' && byte <= 'Z')
                word.put(char(byte | 0x20));
            else
                flush();
            continue;
        }
        const std::size_t start = pos;
        char32_t c = utf8::next(text, pos);
        if (!g_unichar_isalnum(gunichar(c))) {
            flush();
        } else if (c >= 0x1100 && joined_script(c)) {
            // A word before it ends there; after a letter there is none.
            flush();
            run.add(c, start, pos);
        } else {
            word.put(char32_t(g_unichar_tolower(gunichar(c))));
        }
    }
    flush();
    if (!run.last.empty()) run.finish();
}

// The terms of the joined letters of one field (for_each_word). With positions
// each letter is a term at its position, as a word is, and a pair has no
// position of its own. In a field whose words are kept (header_texts.hpp)
// the letters are kept and their terms are the pairs and the last letter
// of each run: each letter then begins a term, which a search for a letter
// alone finds by the terms that begin with it (header_texts::words_query),
// for some half of the terms of a letter and a pair each.
struct FieldLetters {
    Xapian::Document& out;
    std::string& term;
    std::string_view field_prefix;
    bool positions;
    Xapian::termpos& position;
    header_texts::Builder& kept;
    Field field;

    void letter(const std::string& c) {
        if (positions)
            out.add_posting(term.assign(field_prefix).append(c), ++position);
        else
            kept.add(field, c);
    }
    void pair(const std::string& two) { out.add_term(term.assign(field_prefix).append(two)); }
    void run_end(const std::string& c) {
        if (!positions) out.add_term(term.assign(field_prefix).append(c));
    }
};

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
    for (const auto& [text_field, value] : texts) {
        // A name of its own: clang 14 lets no lambda capture a structured binding.
        const Field field = text_field;
        Xapian::termpos position = 0;
        const std::string_view field_prefix = prefix(field);
        const bool positions = !header_texts::kept(field);
        auto each = [&](std::string_view word) {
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
        for_each_word(*value, each, FieldLetters{out, term, field_prefix, positions, position, kept, field});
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
    struct Collect {
        Cut& out;
        bool alone = true;  // no pair in the run so far
        void letter(const std::string& c) { out.words.push_back(c); }
        void pair(const std::string& two) {
            out.pairs.push_back(two);
            alone = false;
        }
        void run_end(const std::string& c) {
            if (alone) out.alone.push_back(c);
            alone = true;
        }
    };
    Cut out;
    for_each_word(
        text,
        [&](std::string_view word) {
            out.words.emplace_back(word);
            out.others.emplace_back(word);
        },
        Collect{out});
    return out;
}

}  // namespace layout

std::vector<std::string> words(std::string_view text) { return layout::cut(text).words; }

}  // namespace lw::search
