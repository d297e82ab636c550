// Remote images for the pages: the imgproxy scheme the message frames load
// remote images through, and fetch_remote_images, which hands them over as
// data: URLs. Both fetch through http::images.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "lib/command_table.hpp"
#include "runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw::commands::remote_image {

// The image address an imgproxy request path carries ("/" and the address
// in unpadded base64url), or the reason it carries none.
Result<std::string> address_of_path(std::string_view path);

// The handler of the imgproxy scheme: answers 200 with the image (no-store)
// or 400 with an empty body; the reason of a refusal is only logged.
void handle_image_request(AppHandle& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder);

// fetch_remote_images {urls}: for each address, in order, its data: URL or
// null. Never fails.
runtime::Task<Result<Json>> fetch_remote_images(const ipc::Call& call);

}  // namespace lw::commands::remote_image
