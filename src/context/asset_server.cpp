/*
 * Turns a request path into a file of the asset source, with its MIME type and, for HTML, a policy
 * that lets the page's own inline scripts run. AssetServer::serve drives the rest: it normalises
 * the path, tries a short list of keys, types the first body found, and for a page hashes its
 * inline scripts and merges those hashes with the shell's into script-src. The other functions
 * keep no state between calls, and serve is const and only reads the members.
 */
#include "context/asset_server.hpp"

#include "base/ascii.hpp"
#include "percent.hpp"
#include "utf8.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace lw::context {

std::string normalise_request_path(std::string_view path) {
    // A missing mark gives npos, the largest size_t, so min picks whichever mark comes first, and
    // the whole path stays when there is neither. The cut comes before decoding, so an encoded
    // "%3F" stays part of the name.
    path = path.substr(0, std::min(path.find('?'), path.find('#')));
    std::string decoded = percent::decode_bytes(path);
    while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    size_t start = decoded.find_first_not_of('/');
    decoded = start == std::string::npos ? std::string() : decoded.substr(start);
    return decoded.empty() ? "index.html" : decoded;
}

std::string mime_type_for(std::string_view key, std::string_view content) {
    static const std::pair<std::string_view, std::string_view> by_extension[] = {
        {".html", "text/html"},          {".htm", "text/html"},       {".js", "text/javascript"},
        {".mjs", "text/javascript"},     {".css", "text/css"},        {".json", "application/json"},
        {".png", "image/png"},           {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
        {".webp", "image/webp"},         {".woff2", "font/woff2"},    {".woff", "font/woff"},
        {".ttf", "font/ttf"},            {".txt", "text/plain"},      {".wasm", "application/wasm"},
        {".map", "application/json"},
    };
    // Only the last segment is compared, with its leading slash: "/a.b/Logo.PNG" becomes
    // "/logo.png" and matches ".png". The size test below refuses a name that is nothing but an
    // extension.
    std::string name = ascii::lower(key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/')));
    for (const auto& [extension, type] : by_extension)
        if (name.size() > extension.size() && name.ends_with(extension)) return std::string(type);
    if (content.starts_with("\x89PNG")) return "image/png";
    std::string head = ascii::lower(utf8::trim(content.substr(0, 64)));
    if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
    return "application/octet-stream";
}

std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: 32 digest bytes make 11
    // groups, so 44 characters, plus one byte for the NUL that EVP_EncodeBlock writes but does not
    // count in its result.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), size_t(length)) + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
    std::vector<std::string> hashes;
    // Tags are searched in the lowered copy and cut out of the original by the same offsets, so
    // the lowering must keep each byte's position. In "<script>a()</script>" the tag ends at 7 and
    // the close is at 11, so 3 bytes from 8 are hashed.
    std::string folded = ascii::lower(html);
    size_t at = 0;
    while ((at = folded.find("<script", at)) != std::string::npos) {
        size_t tag_end = folded.find('>', at);
        if (tag_end == std::string::npos) break;
        std::string_view tag = std::string_view(folded).substr(at, tag_end - at);
        size_t close = folded.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool external = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                        tag.find("\nsrc=") != std::string_view::npos;
        // Hashed over the original bytes, as the web view computes it.
        if (!external) hashes.push_back(csp_hash(html.substr(tag_end + 1, close - tag_end - 1)));
        at = close;
    }
    return hashes;
}

std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_sources) {
    std::vector<std::string> directives;
    bool found = false;
    size_t start = 0;
    // Using <= lets an empty policy, or the empty piece after a trailing ';', pass through once
    // and be dropped. The last piece sets start to size + 1, which ends the loop.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = utf8::trim(policy.substr(start, end - start));
        if (!directive.empty()) {
            std::string text(directive);
            size_t name_end = directive.find_first_of(" \t");
            // A directive without a blank has name_end npos, so its whole text is the name. The
            // name is matched without regard to case, but the directive is written out as it was
            // spelt.
            if (ascii::lower(directive.substr(0, name_end)) == "script-src") {
                found = true;
                for (const std::string& source : script_sources) text += " " + source;
            }
            directives.push_back(std::move(text));
        }
        start = end + 1;
    }
    // Once a policy has a script-src, browsers no longer use default-src for scripts. 'self'
    // therefore goes in with the hashes, or the page's own script files would be blocked.
    if (!found && !script_sources.empty()) {
        std::string text = "script-src 'self'";
        for (const std::string& source : script_sources) text += " " + source;
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const std::string& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

AssetServer::AssetServer(std::shared_ptr<const AssetSource> assets, std::string policy,
                         std::vector<std::string> shell_script_hashes)
    : assets_(std::move(assets)), policy_(std::move(policy)), shell_script_hashes_(std::move(shell_script_hashes)) {}

ServedAsset AssetServer::serve(std::string_view path) const {
    std::string name = normalise_request_path(path);
    // Every route of the front end is answered with the entry page, whose router shows it.
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    for (const std::string& key : candidates) {
        // With no asset source each candidate misses and the 404 below is the answer. For "about"
        // the order is "/about", "/about.html", "/about/index.html", then the entry page.
        std::optional<std::string> body = assets_ ? assets_->read(key) : std::nullopt;
        if (!body) continue;
        ServedAsset served;
        served.mime_type = mime_type_for(key, *body);
        if (served.mime_type == "text/html") {
            std::vector<std::string> sources = shell_script_hashes_;
            for (std::string& hash : inline_script_hashes(*body)) sources.push_back(std::move(hash));
            served.content_security_policy = complete_policy(policy_, sources);
        }
        // The body is moved out last, because the type and the script hashes above are both read
        // from it.
        served.body = std::move(*body);
        return served;
    }
    return ServedAsset{.status = 404, .mime_type = "text/plain", .body = "Not found", .content_security_policy = {}};
}

}  // namespace lw::context
