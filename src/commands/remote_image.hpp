// Remote images for the pages: the imgproxy scheme the message frames load
// remote images through, and fetch_remote_images, which hands them over as
// data: URLs. Both fetch through http::images.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "ipc/command_table.hpp"
#include "runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::commands::remote_image {

// The image address an imgproxy request path carries ("/" and the address
// in unpadded base64url), or the reason it carries none.
Result<std::string> address_of_path(std::string_view path);

// What a message's page may load through the proxy: the addresses the
// display pipeline rewrote for one message shown with remote content, under
// the token it drew for that message. An address a message wrote itself
// carries no issued token, and the blocked variant is issued none, so
// neither is ever fetched. The most recent tokens are kept.
inline constexpr size_t kIssuedTokens = 64;
void issue_proxy_token(std::string token, std::vector<std::string> addresses);
bool issued(std::string_view token, std::string_view address);

// An imgproxy request: "/<token>/<address in unpadded base64url>".
struct ProxyRequest {
    std::string token;
    std::string address;
};
Result<ProxyRequest> proxy_request_of_path(std::string_view path);

// The handler of the imgproxy scheme: answers 200 with the image (no-store,
// and a policy under which it never runs as a page, an SVG above all) or
// 400 with an empty body under the same policy; the reason of a refusal is
// only logged. Only addresses issued under their token are fetched.
void handle_image_request(AppHandle& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder);

struct ProxiedImagesArgs {
    std::string token;
    std::vector<std::string> urls;
};
struct RemoteImagesArgs {
    std::vector<std::string> urls;
};

// allow_proxied_images {token, urls}: issues `token` for these addresses.
runtime::Task<Result<std::nullptr_t>> allow_proxied_images(const ipc::Call& call, ProxiedImagesArgs args);

// fetch_remote_images {urls}: for each address, in order, its data: URL or
// null; an SVG image is never inlined (a data: URL carries no policy that
// would keep its script from running). Never fails.
runtime::Task<Result<ipc::JsonOf<std::vector<std::optional<std::string>>>>> fetch_remote_images(const ipc::Call& call,
                                                                                             RemoteImagesArgs args);

}  // namespace lw::commands::remote_image

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::remote_image::ProxiedImagesArgs> =
    record("ProxiedImagesArgs", required("token", &commands::remote_image::ProxiedImagesArgs::token),
           required("urls", &commands::remote_image::ProxiedImagesArgs::urls));
template <>
inline constexpr auto fields_of<commands::remote_image::RemoteImagesArgs> =
    record("RemoteImagesArgs", required("urls", &commands::remote_image::RemoteImagesArgs::urls));

}  // namespace lw::storage::config
