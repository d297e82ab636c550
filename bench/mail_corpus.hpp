// The messages the benchmarks fill their servers with.
//
// Real mail is written in many charsets: names and subjects arrive as
// encoded words in UTF-8, the ISO-8859 family, Windows-1252, KOI8-R,
// ISO-2022-JP and GB2312, a few headers carry raw 8-bit bytes, and bodies
// are plain, alternative, HTML-only, forwarded or carry attachments. The
// real-shaped corpus is made of such messages; the uniform one is the same
// short English reply again and again. Both are pure functions of the
// message number, so a benchmark can make any message again.
#pragma once

#include <string>

namespace lw::bench {

enum class Corpus {
    RealShaped,  // many charsets and MIME shapes, seeded
    Uniform,     // one short English reply, numbered
};

// The name a benchmark prints for the corpus: "real" or "uniform".
const char* corpus_name(Corpus corpus);

// Message `i` (from 1) of the corpus. In both, message i comes from
// "sender{i}@example.com", its Message-ID is "<m{i}@example.com>", its
// decoded subject ends in "part {i}", and it was sent on 14 Dec 2026 (UTC).
std::string corpus_message(Corpus corpus, int i);

}  // namespace lw::bench
