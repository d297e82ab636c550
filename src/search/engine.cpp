// Opening the index and reading it; the one writer and what hands it work
// are in engine_writer.cpp, how documents are laid out in layout.cpp.
#include "search/engine.hpp"

#include "search/header_texts.hpp"
#include "search/index_folder.hpp"
#include "search/layout.hpp"

#include "base/log.hpp"
#include "files.hpp"

#include <xapian.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::search::engine";

using Kind = FieldSpec::Kind;
using layout::kDateSlot;
using layout::kDateTsSlot;
using layout::kMessageIdSlot;
using layout::prefix;
using layout::keyword_term;
using index_folder::kUnsyncedMark;
using index_folder::keep_private;
using index_folder::reusable;
using index_folder::replace_index;
using index_folder::sync_and_unmark;
using index_folder::torn_by_a_restart;


}  // namespace

Result<std::unique_ptr<SearchEngine>> SearchEngine::open(const std::filesystem::path& data_folder) {
    // Xapian reads its flush threshold from the environment when a writer
    // opens and has no other setting for it: it is set here, once in the
    // process (the first open comes while the program's state is built),
    // unless the user set one.
    static std::once_flag threshold_set;
    std::call_once(threshold_set,
                   [] { ::setenv("XAPIAN_FLUSH_THRESHOLD", std::to_string(kFlushEvery).c_str(), 0); });
    std::filesystem::path folder = data_folder / "search" / "index";
    LW_TRY_VOID(files::create_private_folder(folder));
    std::error_code ec;
    // A compaction that stopped: the index in place is whole either way.
    std::filesystem::remove_all(index_folder::compacting_folder(folder), ec);
    if (torn_by_a_restart(folder)) {
        LW_WARN("The search index was being written when the system stopped; it is made anew from the stored mail");
        LW_TRY_VOID(replace_index(folder));
    } else if (!reusable(folder)) {
        LW_TRY_VOID(replace_index(folder));
    } else if (std::filesystem::exists(folder / kUnsyncedMark, ec)) {
        // The program stopped since the mark, the system did not: what it
        // wrote is in the system's cache, and goes to disk now.
        (void)sync_and_unmark(folder);
    }
    keep_private(folder);
    return std::unique_ptr<SearchEngine>(new SearchEngine(std::move(folder)));
}

std::optional<std::uint64_t> SearchEngine::live_document_count() const {
    try {
        Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
        return reader.get_doccount();
    } catch (const Xapian::Error&) {
        return std::nullopt;
    }
}

Result<std::vector<std::string>> SearchEngine::message_ids_with(Field field, std::string_view value) const {
    // A term's documents are read off its posting list; the date fields are
    // values, and a flag that is not set is the absence of a term, each
    // matched by an unweighted query (in document order as well).
    std::string term;
    std::optional<Xapian::Query> by_query;
    switch (this->field(field).kind) {
    case Kind::Keyword:
        if (field == Field::Date)
            by_query = layout::date_query(value);
        else
            term = keyword_term(field, value);
        break;
    case Kind::Words: {
        auto cut = layout::cut(value);
        if (cut.words.size() != 1) return Error::format("'{}' is not one word", value);
        // A letter of the joined scripts in a kept field is found by the
        // terms that begin with it (layout.cpp).
        if (!cut.alone.empty() && header_texts::kept(field))
            by_query = header_texts::words_query(field, cut);
        else
            term = std::string(prefix(field)) + cut.words.front();
        break;
    }
    case Kind::Boolean: by_query = layout::flag_query(field, value == "true"); break;
    case Kind::Integer: {
        std::int64_t seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // A text that is no number is no instant any document holds.
        if (ec != std::errc() || end != value.data() + value.size()) return std::vector<std::string>();
        by_query = layout::date_ts_query(seconds);
        break;
    }
    }
    try {
        Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
        std::vector<Xapian::docid> documents;
        if (by_query) {
            Xapian::Enquire enquire(reader);
            enquire.set_query(*by_query);
            enquire.set_weighting_scheme(Xapian::BoolWeight());
            enquire.set_docid_order(Xapian::Enquire::ASCENDING);
            Xapian::MSet matches = enquire.get_mset(0, reader.get_doccount());
            for (auto it = matches.begin(); it != matches.end(); ++it) documents.push_back(*it);
        } else {
            for (auto it = reader.postlist_begin(term); it != reader.postlist_end(term); ++it) documents.push_back(*it);
        }
        return layout::message_ids_of(reader, documents);
    } catch (const Xapian::Error& e) {
        return Error(e.get_description());
    }
}

Result<std::optional<StoredDoc>> SearchEngine::stored(std::string_view message_id) const {
    const std::string term = keyword_term(Field::MessageId, message_id);
    try {
        Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
        auto it = reader.postlist_begin(term);
        if (it == reader.postlist_end(term)) return std::optional<StoredDoc>();
        const Xapian::Document document = reader.get_document(*it);
        StoredDoc doc{document.get_value(kMessageIdSlot), document.get_value(kDateSlot), std::nullopt};
        // Whole seconds, exact in a double.
        if (const std::string instant = document.get_value(kDateTsSlot); !instant.empty())
            doc.date_ts = std::int64_t(Xapian::sortable_unserialise(instant));
        return std::optional<StoredDoc>(std::move(doc));
    } catch (const Xapian::Error& e) {
        return Error(e.get_description());
    }
}

}  // namespace lw::search
