// The sender, recipient, copy and subject fields are indexed without
// positions: they are most of a header's postings (some 23 a message,
// nearly all with one position each), and writing their positions was a
// third of the writer's time. Their words are kept instead, as the index
// cut them, in one value of the document, and a phrase in one of these
// fields is the AND of its words (the same weights, so the same scores)
// filtered by a check of those words: the phrase's words one after the
// other in that field. Only the search module includes this.
#pragma once

#include "search/engine.hpp"
#include "search/layout.hpp"

#include <xapian.h>

#include <string>
#include <string_view>
#include <vector>

namespace lw::search::header_texts {

// The slot of the kept words.
inline constexpr unsigned kSlot = 3;

// Whether the field is indexed without positions, its words kept in kSlot.
bool kept(Field field);

// The value of kSlot for a document: per kept field, in the order From, To,
// Cc, Subject, its words joined by one space, after their length. A field of
// fewer than two words holds no phrase and keeps nothing; a document none of
// whose fields keeps anything has no value at all (empty).
class Builder {
public:
    // The field's next word, as the index cuts it.
    void add(Field field, std::string_view word);
    // The value; the builder is empty again afterwards.
    std::string take();

private:
    std::string words_[4];
    unsigned count_[4] = {0, 0, 0, 0};
};

// The documents whose `field` (a kept one) holds these words (one or more)
// one after the other. Two or more are scored as the AND of their terms:
// the words' own, and for the letters of the scripts written without
// spaces their pairs, and the terms that begin with a letter that has none.
Xapian::Query words_query(Field field, const layout::Cut& words);

}  // namespace lw::search::header_texts
