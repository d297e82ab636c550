/*
 * Builds a complete raw message, headers and body, from a corpus and a number. For the real-shaped
 * corpus one generator seeded with the number drives each choice in turn: language, subject,
 * recipients, transfer encoding and MIME shape. Texts are kept as UTF-8 and converted to the
 * sender's charset only when written out, as encoded words in headers and under a transfer
 * encoding in bodies. Since the draws come from one stream, adding, removing or moving a draw
 * changes what follows it in the message. The uniform corpus fills a fixed template and draws
 * nothing.
 */
#include "mail_corpus.hpp"

#include "base64.hpp"

#include <fmt/format.h>

#include <iconv.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace lw::bench {

namespace {

// splitmix64: the same numbers for the same message on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    // Each draw first moves the state on by a fixed odd step, then mixes a copy of it; the mixed
    // value is never fed back, so the state cannot fall into a short cycle.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    size_t below(size_t n) { return size_t(next() % n); }
    // The draw is 0 to 99, so percent(1) holds for 0 alone and percent(60) for 0 to 59.
    bool percent(int p) { return below(100) < size_t(p); }
    // The array is taken by reference so that its length comes from the type, and a table can grow
    // without a count to update here.
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    uint64_t state_;
};

// One sender's locale. The strings are UTF-8 in this source; the charset is both the label written
// in headers and the name given to iconv, so it must be one that iconv knows.
struct Language {
    const char* charset;  // as mail writes it
    const char* names[4];
    const char* subjects[4];
    const char* sentence;
};

// Every text here is valid in its charset.
const Language kLanguages[] = {
    {"utf-8",
     {"José Müller", "Zoë Ørsted", "Nguyễn Văn An", "Ана Ковач"},
     {"Réunion 🎉 über die Planung", "Бюджет и сроки", "東京オフィスの件", "Ελέγχος αναφοράς"},
     "Grüße aus Zürich — see the figures below ✔"},
    {"iso-8859-1",
     {"Amélie Dubois", "Jürgen Groß", "Søren Ås", "Iñigo Ibáñez"},
     {"Réunion à Genève", "Café crème für alle", "Año fiscal: revisión", "Præsentation i morgen"},
     "Voilà les chiffres du trimestre, à bientôt."},
    {"ISO-8859-2",
     {"Łukasz Wiśniewski", "Jiří Dvořák", "Zoltán Kővári", "Bożena Żak"},
     {"Příliš žluťoučký kůň", "Zażółć gęślą jaźń", "Szép napot kívánok", "Účetní uzávěrka"},
     "Prosím o kontrolu přílohy, děkuji."},
    {"iso-8859-7",
     {"Γιώργος Παπαδόπουλος", "Μαρία Νικολάου", "Δημήτρης Κώστας", "Ελένη Γεωργίου"},
     {"Συνάντηση για τον προϋπολογισμό", "Αναφορά τριμήνου", "Νέα έκδοση", "Ερώτηση για την παραγγελία"},
     "Σας στέλνω τα στοιχεία του τριμήνου."},
    {"ISO-8859-15",
     {"Amélie Œuvray", "Frédéric Lefèvre", "Chloé Bœuf", "Gaëlle Noël"},
     {"Facture de 150 €", "Œuvre complète", "Coût total: 99 €", "Prévisions budgétaires"},
     "Le total s'élève à 1 250 € hors taxes."},
    {"windows-1252",
     {"François “Frank” Dupont", "Renée O’Brien", "Björn Ångström", "Elodie Lefèvre"},
     {"“Quoted” report – €100", "Q3 numbers … finally", "Don’t forget the invoice", "Résumé – final"},
     "Here’s the “final” version – thanks…"},
    {"KOI8-R",
     {"Иван Петров", "Ольга Смирнова", "Сергей Кузнецов", "Наталья Попова"},
     {"Отчёт о продажах", "Встреча в пятницу", "Счёт на оплату", "Новая версия договора"},
     "Высылаю данные за квартал, посмотрите пожалуйста."},
    {"ISO-2022-JP",
     {"山田太郎", "佐藤花子", "鈴木一郎", "高橋美咲"},
     {"会議の議事録について", "見積書の送付", "来週の予定", "ご確認のお願い"},
     "四半期の数字をお送りします。よろしくお願いします。"},
    {"gb2312",
     {"张伟", "王芳", "李娜", "刘洋"},
     {"关于季度报告的通知", "会议安排", "发票已寄出", "项目进度更新"},
     "请查收本季度的数据报告，谢谢。"},
};

// The UTF-8 text in `charset`; stateful charsets end in their initial state.
std::string convert(std::string_view utf8, const char* charset) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == (iconv_t)-1) throw std::runtime_error(fmt::format("no converter to {}", charset));
    // Four bytes out for each byte in, plus 16 for escape sequences, leaves room for these
    // charsets. A buffer too small would make iconv fail, and that ends in the exception below.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* o = out.data();
    size_t o_left = out.size();
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // A call without input writes whatever returns the output to its initial state, for
    // ISO-2022-JP the escape back to ASCII. Without it, text after the converted part would be
    // read in the wrong character set.
    if (rc != size_t(-1)) rc = iconv(cd, nullptr, nullptr, &o, &o_left);
    // Closed before the result is checked, so the throw does not leak the descriptor.
    iconv_close(cd);
    if (rc == size_t(-1)) throw std::runtime_error(fmt::format("{} cannot hold \"{}\"", charset, utf8));
    out.resize(out.size() - o_left);
    return out;
}

// The UTF-8 text cut at character boundaries into pieces of at most `chars`
// code points.
std::vector<std::string_view> pieces(std::string_view text, size_t chars) {
    std::vector<std::string_view> out;
    size_t start = 0, count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted and a
        // cut can fall only in front of one. With a limit of 8, "Zoë Ørsted" gives "Zoë Ørst" and
        // "ed", though the first piece is 10 bytes long.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == chars) {
            out.push_back(text.substr(start, i - start));
            start = i;
            count = 0;
        }
        ++count;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// The Q form of an encoded word. Only letters, digits, dot and comma pass unchanged, so "=", "?"
// and "_", which have a meaning of their own there, are always escaped. An "é" becomes "=E9" from
// ISO-8859-1 and "=C3=A9" from UTF-8.
std::string q_word_payload(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u == ' ') out += '_';
        else if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == ',')
            out += c;
        else out += fmt::format("={:02X}", u);
    }
    return out;
}

// The text as encoded words of `charset`, B or Q, a few characters each, as
// mail programs fold them.
std::string encoded_words(std::string_view utf8, const char* charset, Random& random) {
    // Drawn once, so the words of one text share an encoding.
    const bool b = random.percent(60);
    std::string out;
    for (std::string_view piece : pieces(utf8, b ? 12 : 8)) {
        // Each piece is converted alone, because a reader decodes each encoded word by itself: it
        // must hold whole characters and start and end in the charset's initial state.
        const std::string bytes = convert(piece, charset);
        // Words are joined by a folded line break. Readers drop white space between neighbouring
        // encoded words, so the text comes back without gaps.
        if (!out.empty()) out += "\r\n ";
        out += fmt::format("=?{}?{}?{}?=", charset, b ? 'B' : 'Q', b ? base64::encode(bytes) : q_word_payload(bytes));
    }
    return out;
}

std::string qp_body(std::string_view bytes) {
    std::string out;
    size_t line = 0;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        std::string piece = (u >= 33 && u <= 126 && u != '=') || u == ' ' ? std::string(1, c) : fmt::format("={:02X}", u);
        if (c == '\n') {
            out += "\r\n";
            line = 0;
            continue;
        }
        if (c == '\r') continue;
        // The test comes before the piece is added, so an "=XX" is never split and a line has at
        // most 73 characters plus the "=" of the soft break. At 72, a plain character still fits,
        // while an escape makes 75 and moves to the next line.
        if (line + piece.size() > 73) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out + "\r\n";
}

// A text part's body in `charset`, with its headers.
std::string text_part(const Language& language, const std::string& utf8, bool html, Random& random) {
    std::string lines;
    // Line ends become CRLF ahead of the conversion, so the 8bit and base64 forms carry the line
    // ends that mail needs.
    for (char c : utf8) lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string bytes = convert(lines, language.charset);
    const bool stateful = std::string_view(language.charset) == "ISO-2022-JP";
    const size_t how = stateful ? 2 : random.below(3);  // 7bit for ISO-2022-JP, as it is sent
    std::string encoding = how == 0 ? "8bit" : how == 1 ? "quoted-printable" : "7bit";
    std::string body = how == 0 ? bytes : how == 1 ? qp_body(bytes) : bytes;
    // Choice 2 means base64 for the other charsets; ISO-2022-JP takes it without a draw and keeps
    // the 7bit label and the bytes set above.
    if (how == 2 && !stateful) {
        encoding = "base64";
        body.clear();
        base64::append_lines(body, bytes);
    }
    return fmt::format("Content-Type: text/{}; charset=\"{}\"\r\nContent-Transfer-Encoding: {}\r\n\r\n{}\r\n",
                       html ? "html" : "plain", language.charset, encoding, body);
}

// Gives 3 to 27 numbered lines between a greeting sentence and a signature. Names and subjects
// come from the same language, so the whole text can be converted to its charset.
std::string body_text(const Language& language, int i, Random& random) {
    std::string text = fmt::format("{}\n\n", language.sentence);
    const size_t lines = 3 + random.below(25);
    for (size_t l = 0; l < lines; ++l)
        text += fmt::format("Line {} of message {}: {}\n", l + 1, i, language.subjects[random.below(4)]);
    return text + "\n-- \n" + language.names[random.below(4)] + "\n";
}

// Escapes the two characters that could start markup. The HTML names no charset itself, so a
// reader depends on the part's Content-Type header.
std::string html_of(const std::string& text) {
    std::string html = "<html><body><div style=\"font-family: sans-serif\"><p>";
    for (char c : text) {
        if (c == '\n') html += "<br>\n";
        else if (c == '<') html += "&lt;";
        else if (c == '&') html += "&amp;";
        else html += c;
    }
    return html + "</p></div></body></html>\n";
}

// Random bytes behind a PDF signature, 2,000 to 9,999 in total: enough to look like a PDF by its
// start, but not a document that opens.
std::string attachment(int i, Random& random) {
    std::string bytes = "%PDF-1.4\n";
    const size_t size = 2'000 + random.below(8'000);
    while (bytes.size() < size) bytes += char(random.next() & 0xFF);
    std::string body;
    base64::append_lines(body, bytes);
    return fmt::format("Content-Type: application/pdf; name=\"report-{0}.pdf\"\r\nContent-Disposition: attachment; "
                       "filename=\"report-{0}.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n{1}",
                       i, body);
}

// A mailbox: "Name <address>" with the name encoded in the language's charset.
std::string mailbox(const Language& language, const char* name, const std::string& address, Random& random) {
    // Even a plain ASCII name is written as encoded words; the address stays outside them, where
    // the standard requires it.
    return fmt::format("{} <{}>", encoded_words(name, language.charset, random), address);
}

std::string real_shaped(int i) {
    Random random{uint64_t(i)};
    const Language& language = random.pick(kLanguages);
    const char* name = random.pick(language.names);
    const std::string topic = random.pick(language.subjects);
    // The second draw is made only when the first fails: 40% are replies, 10% of the other 60% are
    // forwards, so 6%, and 54% have no prefix.
    const char* prefix = random.percent(40) ? "Re: " : random.percent(10) ? "Fwd: " : "";
    const std::string subject_text = fmt::format("{}: {} numbers, part {}", topic,
                                                 random.percent(60) ? "quarterly" : "yearly", i);

    std::string headers;
    headers += "Return-Path: <sender" + std::to_string(i) + "@example.com>\r\n";
    // Minute and second come from the number: message 3,725 gets 10:02:05, as 3,725 / 60 is 62,
    // which leaves 2, and the rest is 5. The times start over after 3,600 messages. The Date
    // header below uses the same sums.
    headers += fmt::format("Received: from mx{}.example.com (mx{}.example.com [192.0.2.{}])\r\n\tby mail.example.org "
                           "with ESMTPS id {:x}; Mon, 14 Dec 2026 10:{:02}:{:02} +0000\r\n",
                           i % 7, i % 7, i % 250 + 1, random.next() & 0xFFFFFFFF, i / 60 % 60, i % 60);
    // About 1% of messages carry raw 8-bit bytes in the sender's charset
    // instead of encoded words, as broken mailers send them.
    const bool raw = random.percent(1);
    const std::string sender = fmt::format("sender{}@example.com", i);
    // ISO-2022-JP is made of 7-bit bytes with escape sequences and has no raw 8-bit form, so it
    // takes the encoded branch even when raw was drawn.
    if (raw && std::string_view(language.charset) != "ISO-2022-JP") {
        headers += fmt::format("From: {} <{}>\r\n", convert(name, language.charset), sender);
        headers += fmt::format("Subject: {}{}\r\n", prefix, convert(subject_text, language.charset));
    } else {
        headers += "From: " + mailbox(language, name, sender, random) + "\r\n";
        headers += fmt::format("Subject: {}{}\r\n", prefix, encoded_words(subject_text, language.charset, random));
    }
    std::string to = "To: ";
    const size_t recipients = 1 + random.below(3);
    for (size_t r = 0; r < recipients; ++r) {
        // Each recipient draws a language of its own, so one To header can mix several charsets.
        const Language& other = random.pick(kLanguages);
        if (r > 0) to += ",\r\n ";
        to += mailbox(other, random.pick(other.names), fmt::format("user{}@example.org", random.below(500)), random);
    }
    headers += to + "\r\n";
    if (random.percent(30))
        headers += "Cc: " + mailbox(language, random.pick(language.names), "list@example.net", random) + "\r\n";
    headers += fmt::format("Date: Mon, 14 Dec 2026 10:{:02}:{:02} +0000\r\n", i / 60 % 60, i % 60);
    headers += fmt::format("Message-ID: <m{}@example.com>\r\n", i);
    // Only "Re: " starts with R, so forwards get no thread headers. Message 5 answers m4 and
    // refers to m3 and m4; the limits on i keep the references from going below m1.
    if (*prefix == 'R' && i > 1) {
        headers += fmt::format("In-Reply-To: <m{}@example.com>\r\n", i - 1);
        headers += fmt::format("References: <m{}@example.com> <m{}@example.com>\r\n", i > 2 ? i - 2 : 1, i - 1);
    }
    headers += "MIME-Version: 1.0\r\n";
    headers += fmt::format("X-Mailer: Example Mail {}.{}\r\n", random.below(9), random.below(20));

    const std::string text = body_text(language, i, random);
    // The "=_" in the boundary cannot occur in base64 or quoted-printable output, so such a body
    // never contains the delimiter.
    const std::string boundary = fmt::format("=_boundary_{}_{:x}", i, random.next() & 0xFFFFFF);
    // Out of 100: 40 plain, 25 plain with HTML, 10 HTML only, 10 forwards and 15 with attachments.
    // The tests below are cumulative, so their order matters.
    const size_t shape = random.below(100);
    if (shape < 40)  // plain
        return headers + text_part(language, text, false, random);
    if (shape < 65)  // plain and HTML
        return headers + fmt::format("Content-Type: multipart/alternative; boundary=\"{0}\"\r\n\r\n--{0}\r\n{1}--{0}\r\n{2}--{0}--\r\n",
                                     boundary, text_part(language, text, false, random),
                                     text_part(language, html_of(text), true, random));
    if (shape < 75)  // HTML only
        return headers + text_part(language, html_of(text), true, random);
    if (shape < 85) {  // a forwarded message
        const int inner = i > 1 ? i - 1 : 2;
        // The forwarded mail has a generator of its own, seeded apart from the corpus numbers
        // close by: message 5 forwards a text seeded with 1,000,004, not corpus message 4.
        Random other(uint64_t(inner) + 1'000'000);
        const Language& from = other.pick(kLanguages);
        std::string forwarded = "From: " + mailbox(from, other.pick(from.names), "someone@example.com", other) + "\r\n";
        forwarded += "Subject: " + encoded_words(other.pick(from.subjects), from.charset, other) + "\r\n";
        forwarded += "Date: Sun, 13 Dec 2026 18:00:00 +0100\r\nMIME-Version: 1.0\r\n";
        forwarded += text_part(from, body_text(from, inner, other), false, other);
        return headers + fmt::format("Content-Type: multipart/mixed; boundary=\"{0}\"\r\n\r\n--{0}\r\n{1}--{0}\r\n"
                                     "Content-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n{2}\r\n--{0}--\r\n",
                                     boundary, text_part(language, text, false, random), forwarded);
    }
    // attachments
    std::string parts = "--" + boundary + "\r\n" + text_part(language, text, false, random);
    // One or two files. Both take their name from the message number, so two attachments share a
    // name but differ in content.
    const size_t files = 1 + random.below(2);
    for (size_t f = 0; f < files; ++f) parts += "--" + boundary + "\r\n" + attachment(i, random);
    return headers + fmt::format("Content-Type: multipart/mixed; boundary=\"{0}\"\r\n\r\n{1}--{0}--\r\n", boundary, parts);
}

// Pure ASCII without MIME headers, so a reader falls back to plain text and has no charset or
// transfer encoding to undo.
std::string uniform(int i) {
    return fmt::format("From: \"Sender {0}\" <sender{0}@example.com>\r\nTo: team@example.com, "
                       "\"Bob\" <bob@example.org>\r\nCc: list@example.net\r\n"
                       "Subject: Re: the quarterly numbers, part {0}\r\n"
                       "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
                       "In-Reply-To: <m{1}@example.com>\r\n\r\nBody of message {0}.\r\n",
                       i, i - 1);
}

}  // namespace

const char* corpus_name(Corpus corpus) { return corpus == Corpus::RealShaped ? "real" : "uniform"; }

// Every value other than RealShaped counts as uniform, here and in corpus_name, so a new corpus
// needs a branch in both.
std::string corpus_message(Corpus corpus, int i) {
    return corpus == Corpus::RealShaped ? real_shaped(i) : uniform(i);
}

}  // namespace lw::bench
