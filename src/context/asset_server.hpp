// Answers a window's request for a path of the program's origin from the
// asset table, with the content security policy on every HTML page.
#pragma once

#include "context/assets.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw::context {

struct ServedAsset {
    int status = 200;
    std::string mime_type;
    std::string body;
    std::string content_security_policy;  // empty for everything but HTML
};

class AssetServer {
public:
    // `shell_script_hashes` are "'sha256-...'" sources the shell's own
    // start-up scripts need in script-src.
    AssetServer(std::shared_ptr<const AssetSource> assets, std::string policy,
                std::vector<std::string> shell_script_hashes);

    // `path` is the request's path, query already removed or not.
    ServedAsset serve(std::string_view path) const;

private:
    std::shared_ptr<const AssetSource> assets_;
    std::string policy_;
    std::vector<std::string> shell_script_hashes_;
};

// "a/b%20c/" -> "a/b c"; the query is cut off; "" means "index.html".
std::string normalise_request_path(std::string_view path);

// The MIME type of a served file, from its extension and, failing that, its content.
std::string mime_type_for(std::string_view key, std::string_view content);

// The policy with `script_sources` appended to script-src (added as a
// directive when the policy has none). style-src is never touched: a hash
// there would switch its 'unsafe-inline' off.
std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_sources);

// "'sha256-<base64>'" of `text`.
std::string csp_hash(std::string_view text);

// The hash sources of the inline <script> elements (those without src) of an HTML page.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace lw::context
