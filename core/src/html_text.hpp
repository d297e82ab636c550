// HTML reduced to plain text: one line of words, or lines by block.
#pragma once

#include <string>
#include <string_view>

namespace lw::mail {

// One line of the words of an HTML text: tags, comments, scripts and styles
// dropped,
// five entities decoded once each (&nbsp; &amp; &lt; &gt; &quot;), white space runs
// made single spaces.
std::string strip_html_tags(std::string_view html);

// The plain-text alternative of an HTML body: one line per block element
// (paragraphs, line breaks, divisions, list items, rows, headings, quotes),
// runs of empty lines made one; what `strip_html_tags` drops is dropped.
std::string html_to_plain(std::string_view html);

// A plain text shown as HTML: the five special characters escaped, each
// line ending a "<br>", in one <div>.
std::string plain_to_html(std::string_view text);

}  // namespace lw::mail
