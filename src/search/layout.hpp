// How the index lays the schema's fields out in Xapian: a term prefix per
// field, and value slots for the two date fields. Only the search module
// includes this; everything else goes through SearchEngine.
//
// The date text and the instant are values, not terms: nearly every
// message has a date of its own, and a term that only one document has
// costs the writer a posting list and a position in the document's term
// list of its own, a large part of indexing a message. A value is written
// into a stream per slot. An exact match of either is a range of one value.
//
// The message id is a value as well, and a document has no data: Xapian
// deflates every document's data on its own (a fresh zlib stream and a
// table entry per document) for some thirty bytes, while a value goes
// uncompressed into its slot's stream, and a hit's id is read from there.
#pragma once

#include "search/engine.hpp"

#include <xapian.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::search::layout {

// The metadata key of the index's record of its schema.
inline constexpr const char* kSchemaKey = "larkwhistle.schema";
// The record of the fields and how they are laid out, as an index keeps it.
std::string schema_text();
// Whether the index's own record allows reusing it: the seven searched
// fields must be there, and every field this program uses must be laid out
// as it lays it out, so no handle points at something the index lacks.
bool schema_fits(const std::string& stored);

// The document of one message, as the writer adds it.
Xapian::Document make_document(const IndexDoc& doc);

// The instant, sortable_serialise()d: the column of the date ranges.
inline constexpr unsigned kDateTsSlot = 0;
// The date text as stored.
inline constexpr unsigned kDateSlot = 1;
// The message id, as handed in (the id term may be shortened).
inline constexpr unsigned kMessageIdSlot = 2;
// Slot 3 keeps the header fields' words for their phrases (header_texts.hpp).

std::string_view prefix(Field field);
// A text as the index cuts it: its words (words()) in their order, those of
// them that are no letters of the scripts written without spaces (Chinese,
// Japanese, Korean, each letter of which is a word of its own), the pairs
// of such letters that stand side by side, and those letters that stand
// with no other beside them. A pair is a term without positions: the index
// holds it where the two letters are one after the other, so a search for
// them looks it up instead of comparing the positions of two of the
// commonest words.
struct Cut {
    std::vector<std::string> words;
    std::vector<std::string> others;
    std::vector<std::string> pairs;
    std::vector<std::string> alone;
};
Cut cut(std::string_view text);
// A whole value as one term; one too long for Xapian keeps its start and
// ends in a digest of the whole value, so equal values still meet.
std::string keyword_term(Field field, std::string_view value);
// A flag is a term only where it is set: nearly every message is unsigned,
// unencrypted and without an attachment, and a term that all of them carry
// costs the writer a posting in the longest lists of the index for each
// message. A flag that is not set is every document without the term.
std::string flag_term(Field field);
Xapian::Query flag_query(Field field, bool value);
// The documents whose date text is exactly `date`; an empty text matches none.
Xapian::Query date_query(std::string_view date);
// The message ids of these documents, in the order given (empty for a
// document without one). They are read off the id slot's stream in
// ascending order, one pass with one cursor: reading each document's value
// on its own seeks and decodes a chunk of the stream per document.
std::vector<std::string> message_ids_of(const Xapian::Database& reader, std::span<const Xapian::docid> documents);
// The documents of exactly this instant in the date column.
Xapian::Query date_ts_query(std::int64_t seconds);

}  // namespace lw::search::layout
