#include "base64.hpp"
#include "email/smtp/headers.hpp"
#include "rfc2047.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <string>

namespace lw {
namespace {

struct DecodeCase {
    const char* what;
    std::string raw;
    std::string expected;
};

TEST(Rfc2047Decode, EncodedWordRuns) {
    const DecodeCase cases[] = {
        {"Q word", "=?utf-8?q?caf=C3=A9?=", "café"},
        {"text before a Latin-1 word", "Re: =?iso-8859-1?q?caf=E9?=", "Re: café"},
        {"character split over two B words, space between", "=?UTF-8?B?ww==?= =?UTF-8?B?qQ==?=", "é"},
        {"character split over two B words, folded line", "=?UTF-8?B?ww==?=\r\n =?UTF-8?B?qQ==?=", "é"},
        {"charset names differing in case form one run", "=?utf-8?b?ww==?= =?UTF-8?b?qQ==?=", "é"},
        {"space before ordinary text stays", "=?utf-8?q?caf=C3=A9?= ok", "café ok"},
        {"space after ordinary text stays", "ok =?utf-8?q?caf=C3=A9?=", "ok café"},
        {"different charsets joined without the space", "=?iso-8859-1?q?caf=E9?= =?utf-8?q?caf=C3=A9?=",
         "cafécafé"},
        {"underscore is a space in Q", "=?utf-8?q?a_b?=", "a b"},
        {"Q accepts a plus sign before one digit", "=?utf-8?q?a=+9b?=", "a\tb"},
        {"lower-case hex in Q", "=?utf-8?q?caf=c3=a9?=", "café"},
        {"encoding letter other than Q or B stays", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        {"four pieces stay", "=?utf-8?q?a?b?=", "=?utf-8?q?a?b?="},
        {"B without padding stays", "=?utf-8?b?YQ?=", "=?utf-8?b?YQ?="},
        {"B with trailing bits set stays", "=?utf-8?b?YR==?=", "=?utf-8?b?YR==?="},
        {"Q with a bad escape stays", "=?utf-8?q?a=Zb?=", "=?utf-8?q?a=Zb?="},
        {"Q with a short escape stays", "=?utf-8?q?a=4?=", "=?utf-8?q?a=4?="},
        {"Q ending in a bare equals sign stays", "=?utf-8?q?a=?=", "=?utf-8?q?a=?="},
        {"Q escape of a non-ASCII character stays", "=?utf-8?q?a=\xC3\xA91?=", "=?utf-8?q?a=\xC3\xA91?="},
        // A raw 8-bit character between ASCII runs stands for its code point's low byte.
        {"raw Latin-1 letter inside a Q word", "=?iso-8859-1?q?caf\xC3\xA9_cr=E8me?=", "café crème"},
        {"Q underscore inside an escape is no digit", "=?utf-8?q?a=_1?=", "=?utf-8?q?a=_1?="},
        {"word never closed", "Hello =?utf-8?q?abc", "Hello =?utf-8?q?abc"},
        {"no second question mark", "Hi =?utf8", "Hi =?utf8"},
        {"malformed word then a good one", "=?utf-8?x?a?= =?utf-8?q?b?=", "=?utf-8?x?a?= b"},
        {"unknown charset read as UTF-8", "=?x-unknown?q?caf=C3=A9?=", "café"},
        {"unknown charset over windows-1252", "=?x-unknown?q?caf=E9?=", "café"},
        {"RFC 2231 language after the charset", "=?UTF-8*en?q?caf=C3=A9?=", "café"},
        {"a byte that is no UTF-8 inside a UTF-8 word is windows-1252", "=?utf-8?q?a=FFb?=", "a\u00FFb"},
        {"a UTF-8 word of windows-1252 text with UTF-8 in it", "=?utf-8?q?caf=E9_=E2=82=AC?=", "café €"},
        {"an ASCII word of windows-1252 text", "=?us-ascii?q?=93K=F6ln=94?=", "“Köln”"},
        {"an ISO-8859-1 word is read as windows-1252", "=?iso-8859-1?q?=80_caf=E9?=", "€ café"},
        {"a windows-1253 word of UTF-8 text, one byte it leaves unassigned", "=?windows-1253?q?=C4=81?=", "\u0101"},
        {"value without words, windows-1252 byte", "caf\xE9 ok", "café ok"},
        {"value without words, UTF-8 and windows-1252 mixed", "Gr\xC3\xBC\xC3\x9F" "e \x96 K\xF6ln", "Grüße – Köln"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc2047::decode_header_value(c.raw), c.expected) << c.what;
}

// The charsets real mail names and subjects are written in.
const DecodeCase kCharsetCases[] = {
    {"UTF-8 B", "=?utf-8?B?R3LDvMOfZSDwn46JIOadseS6rA==?=", "Grüße 🎉 東京"},
    {"ISO-8859-1 B", "=?iso-8859-1?B?Uul1bmlvbiDgIEdlbuh2ZQ==?=", "Réunion à Genève"},
    {"ISO-8859-7 Q", "=?iso-8859-7?Q?=D3=F5=ED=DC=ED=F4=E7=F3=E7_=F4=F1=E9=EC=DE=ED=EF=F5?=", "Συνάντηση τριμήνου"},
    {"ISO-8859-7 B", "=?ISO-8859-7?B?we3h9u/x3A==?=", "Αναφορά"},
    {"ISO-8859-15, where 0xA4 is the euro", "=?iso-8859-15?Q?Facture_de_150_=A4_=2D_=BDuvre?=",
     "Facture de 150 € - œuvre"},
    {"ISO-2022-JP ending in ASCII", "=?ISO-2022-JP?B?GyRCMnE1RCRONUQ7dk8/GyhC?=", "会議の議事録"},
    {"ISO-8859-2", "=?iso-8859-2?Q?P=F8=EDli=B9_=BElu=BBou=E8k=FD_k=F9=F2?=", "Příliš žluťoučký kůň"},
    {"Windows-1252", "=?windows-1252?Q?=80uro_=93quotes=94?=", "€uro “quotes”"},
    {"KOI8-R", "=?KOI8-R?B?8NLJ18XUIM3J0g==?=", "Привет мир"},
    {"Shift_JIS", "=?SHIFT_JIS?B?k/qWe4zqgsyMj5a8?=", "日本語の件名"},
    {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
    {"GB2312", "=?GB2312?B?1tDOxNb3zOI=?=", "中文主题"},
    {"name in an address", "=?KOI8-R?B?8NLJ18XUIM3J0g==?= <ivan@example.ru>", "Привет мир <ivan@example.ru>"},
    {"Shift_JIS subject after Re:", "Re: =?shift_jis?B?k/qWe4zqgsyMj5a8?=", "Re: 日本語の件名"},
};

TEST(Rfc2047Decode, EveryCharsetThroughItsOwnConversion) {
    for (const auto& c : kCharsetCases) EXPECT_EQ(rfc2047::decode_header_value(c.raw), c.expected) << c.what;
}

// A thread keeps the converters it opened: decoding the same charsets again
// opens none and decodes the same, even after a word that left a stateful
// charset shifted or broke off inside a character.
TEST(Rfc2047Decode, ConvertersStayOpenAndStartEachWordAfresh) {
    for (const auto& c : kCharsetCases) EXPECT_EQ(rfc2047::decode_header_value(c.raw), c.expected) << c.what;
    const size_t opened = rfc2047::converters_opened();
    const std::string breaking[] = {
        "=?ISO-2022-JP?B?GyRCJDM=?=",       // shifted to JIS X 0208 and never back
        "=?gb2312?Q?=D6?=",                 // half a character
        "=?windows-1252?Q?=81?=",           // a byte the charset leaves unassigned
        "=?KOI8-R?B?8NLJ18XUIM3J0g==?=",
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& raw : breaking) (void)rfc2047::decode_header_value(raw);
        for (const auto& c : kCharsetCases)
            EXPECT_EQ(rfc2047::decode_header_value(c.raw), c.expected) << c.what << ", round " << round;
        EXPECT_EQ(rfc2047::decode_header_value("=?ISO-2022-JP?Q?abc?="), "abc");
    }
    EXPECT_EQ(rfc2047::converters_opened(), opened);
}

TEST(Rfc2047Decode, BytesTheCharsetCannotHoldBecomeReplacementCharacters) {
    // 0x81 is unassigned in Windows-1252; the rest of the word still decodes.
    EXPECT_EQ(rfc2047::decode_header_value("=?windows-1252?Q?a=81=80?="), "a\uFFFD€");
    // A Shift_JIS lead byte with nothing after it.
    EXPECT_EQ(rfc2047::decode_header_value("=?shift_jis?Q?ab=93?="), "ab\uFFFD");
    // A long word of rejected and three-byte characters, well past the
    // first piece of room the conversion starts with.
    std::string raw = "=?windows-1252?Q?", expected;
    for (int i = 0; i < 60; ++i) raw += "=81=80=93", expected += "\uFFFD€“";
    EXPECT_EQ(rfc2047::decode_header_value(raw + "?="), expected);
}

// The whole text through iconv, U+FFFD for each byte it rejects: what a
// word in a single-byte charset must decode to, byte for byte.
std::string through_iconv(const char* charset, const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "(no converter)";
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char buffer[64];
        char* o = buffer;
        size_t o_left = sizeof buffer;
        const size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        const int err = errno;
        out.append(buffer, size_t(o - buffer));
        if (rc == size_t(-1) && err != E2BIG) {
            out += "\uFFFD";
            ++in, --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

TEST(Rfc2047Decode, SingleByteCharsetsDecodeEveryByteAsIconvDoes) {
    std::string all_bytes, q_word;
    for (int b = 0; b < 256; ++b) {
        all_bytes += char(b);
        q_word += fmt::format("={:02X}", b);
    }
    // Each charset once more after a word of another one, and after a word
    // it rejects a byte of: the converters are kept from word to word.
    for (const char* charset :
         {"ISO-8859-2", "iso-8859-5", "ISO-8859-7", "ISO-8859-8", "ISO-8859-13", "iso-8859-15", "ISO-8859-16",
          "windows-1250", "WINDOWS-1251", "windows-1252", "windows-1253", "windows-1256", "windows-1257", "cp1252",
          "KOI8-R", "koi8-u"}) {
        const std::string expected = through_iconv(charset, all_bytes);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(rfc2047::decode_header_value(fmt::format("=?{}?Q?{}?=", charset, q_word)), expected)
                << charset << ", round " << round;
            (void)rfc2047::decode_header_value("=?GB2312?B?1tDOxNb3zOI=?=");
        }
    }
    // Charsets glibc joins a letter and the accent after it in: the pair
    // stays one character as iconv writes it.
    for (const char* charset : {"windows-1255", "windows-1258"}) {
        const std::string joined = charset == std::string("windows-1255") ? "\xE0\xC8" : "a\xEC";
        EXPECT_EQ(rfc2047::decode_header_value(fmt::format("=?{}?Q?={:02X}={:02X}?=", charset,
                                                           static_cast<unsigned char>(joined[0]),
                                                           static_cast<unsigned char>(joined[1]))),
                  through_iconv(charset, joined))
            << charset;
    }
}

TEST(Rfc2047Encode, BWordsOrTheValueUnchanged) {
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"Hello world", "Hello world"},
        {"", ""},
        {"a\tb", "=?UTF-8?B?YQli?="},
        {"café", "=?UTF-8?B?Y2Fmw6k=?="},
        {"x\r\nBcc: y@example.com", "=?UTF-8?B?eA0KQmNjOiB5QGV4YW1wbGUuY29t?="},
        {"del\x7f", "=?UTF-8?B?ZGVsfw==?="},
        // 36 bytes to a word; the 37th starts the next, after a fold.
        {std::string(35, 'x') + "é", "=?UTF-8?B?" + base64::encode(std::string(35, 'x')) + "?=\r\n =?UTF-8?B?w6k=?="},
    };
    for (const auto& c : cases) EXPECT_EQ(email::smtp::encode_header_if_needed(c.value), c.expected) << c.value;
}

TEST(Rfc2047Encode, LongValuesBecomeShortWordsOfWholeCharacters) {
    const std::string kana = "日本語のテキスト";  // eight characters of three bytes
    std::string japanese;
    for (int i = 0; i < 260; ++i) japanese += kana.substr(3 * (i % 8), 3);
    const std::string values[] = {std::string(200, 'x') + "é", japanese, "😀" + std::string(34, 'a') + "😀😀😀"};
    for (const auto& value : values) {
        std::string encoded = email::smtp::encode_header_if_needed(value);
        size_t words = 0;
        for (size_t start = 0; start <= encoded.size();) {
            size_t end = encoded.find("\r\n ", start);
            std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
            ++words;
            EXPECT_LE(word.size(), 75u) << word;
            ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
            // Each word alone decodes to whole characters.
            std::string text = rfc2047::decode_header_value(word);
            EXPECT_EQ(text.find("\uFFFD"), std::string::npos) << word;
            if (end == std::string::npos) break;
            start = end + 3;
        }
        EXPECT_GT(words, 1u);
        EXPECT_EQ(rfc2047::decode_header_value(encoded), value);
    }
}

}  // namespace
}  // namespace lw
