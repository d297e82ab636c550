/*
 * Replaces secrets in server text with a fixed marker. A match begins at a secret's first 12
 * characters, or at all of a shorter one, and is stretched as far as the text agrees. The overload
 * for errors takes the chain of causes apart, cleans each message and rebuilds the chain in the
 * same order.
 */
#include "email/redact.hpp"

#include <algorithm>
#include <vector>

namespace lw::email {
namespace {

bool is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string_view>& secrets) {
    // The shortest start of a secret taken for an echo cut short.
    constexpr size_t kShortestEcho = 12;
    std::vector<std::string_view> longest_first = secrets;
    // A short secret replaced first could break up a longer one that contains it: with "abc"
    // before "abc-def", the text "abc-def" would keep "-def".
    std::sort(longest_first.begin(), longest_first.end(),
              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out(text);
    for (std::string_view secret : longest_first) {
        if (secret.empty()) continue;
        std::string_view start = secret.substr(0, std::min(secret.size(), kShortestEcho));
        for (size_t at = out.find(start); at != std::string::npos;) {
            size_t length = start.size();
            while (length < secret.size() && at + length < out.size() && out[at + length] == secret[length]) ++length;
            // Inside a longer word it is not the secret ("tok" in "token").
            bool inside = (at > 0 && is_word(out[at - 1]) && is_word(secret.front())) ||
                          (at + length < out.size() && is_word(out[at + length]) && is_word(secret[length - 1]));
            if (inside) {
                at = out.find(start, at + 1);
                continue;
            }
            out.replace(at, length, kRedacted);
            // Resuming behind the marker keeps a secret such as "redacted" from matching inside it
            // for ever.
            at = out.find(start, at + kRedacted.size());
        }
    }
    return out;
}

Error redact(const Error& error, const std::vector<std::string_view>& secrets) {
    std::vector<std::string> texts;
    for (const Error* e = &error; e != nullptr; e = e->cause()) texts.push_back(redact(e->message(), secrets));
    // The innermost cause is the base, and the loop wraps the outer messages round it, last to
    // first.
    Error out(std::move(texts.back()));
    for (size_t i = texts.size() - 1; i-- > 0;) out = std::move(out).context(std::move(texts[i]));
    return out;
}

}  // namespace lw::email
