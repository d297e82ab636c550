#include "commands/remote_image.hpp"

#include "base/log.hpp"
#include "base64.hpp"
#include "http/images.hpp"
#include "utf8.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <vector>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::remote_image {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::remote_image";

using http::images::Outcome;

void refuse(SchemeResponder& responder, std::string_view reason) {
    LW_DEBUG("imgproxy refused a request: {}", reason);
    responder.respond(SchemeResponse{.status = 400, .mime_type = "text/plain", .headers = {}, .body = {}});
}

runtime::Task<void> answer(std::string path, std::shared_ptr<SchemeResponder> responder) {
    auto address = address_of_path(path);
    if (!address.ok()) {
        refuse(*responder, address.error().message());
        co_return;
    }
    std::string host = http::images::host_of(*address);
    auto image = co_await http::images::fetch_image(*address);
    if (!image.ok()) {
        if (http::images::first_outcome_for(host, Outcome::Failed))
            LW_WARN("Images from {} could not be loaded: {}", host, image.error().full());
        refuse(*responder, image.error().full());
        co_return;
    }
    if (http::images::first_outcome_for(host, Outcome::Loaded))
        LW_INFO("Images from {} are loading ({} bytes of {} for the first)", host, image->bytes.size(),
                image->content_type);
    responder->respond(SchemeResponse{.status = 200,
                                      .mime_type = image->content_type,
                                      .headers = {{"Cache-Control", "no-store"}},
                                      .body = std::move(image->bytes)});
}

// The data: URL of one address, or null.
runtime::Task<Json> data_url_or_null(std::string address) {
    std::string host = http::images::host_of(address);
    auto image = co_await http::images::fetch_image(address);
    if (!image.ok()) {
        if (http::images::first_outcome_for(host, Outcome::Failed))
            LW_WARN("Images from {} could not be loaded: {}", host, image.error().full());
        LW_DEBUG("Not inlining a remote image: {}", image.error().full());
        co_return Json(nullptr);
    }
    if (http::images::first_outcome_for(host, Outcome::Loaded))
        LW_INFO("Images from {} are loading ({} bytes of {} for the first)", host, image->bytes.size(),
                image->content_type);
    co_return Json(http::images::data_url(*image));
}

}  // namespace

Result<std::string> address_of_path(std::string_view path) {
    if (size_t query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string standard(path);
    bool alphabet = standard.find('=') == std::string::npos;
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') alphabet = false;
    }
    while (standard.size() % 4 != 0) standard += '=';
    auto bytes = alphabet ? base64::decode_strict(standard) : std::nullopt;
    if (!bytes) {
        LW_WARN("Image proxy could not decode a request path: {}", path.substr(0, 80));
        return Error("path is not base64url");
    }
    if (utf8::lossy(*bytes) != *bytes) {
        LW_WARN("Image proxy request path decoded to something that is not text");
        return Error("decoded path is not utf-8");
    }
    return std::move(*bytes);
}

void handle_image_request(AppHandle&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    static std::atomic<bool> first{true};
    if (first.exchange(false)) LW_INFO("Image proxy: first image request this session");
    std::string path = request.path.empty() ? "/" : request.path;
    runtime::spawn(answer(std::move(path), std::move(responder)), "imgproxy request");
}

runtime::Task<Result<Json>> fetch_remote_images(const ipc::Call& call) {
    LW_CO_TRY(auto urls, call.arg<std::vector<std::string>>("urls"));
    struct Run {
        std::vector<std::string> urls;
        std::vector<Json> results;
        std::atomic<size_t> next{0};
    };
    auto run = std::make_shared<Run>();
    run->results.assign(urls.size(), Json(nullptr));
    run->urls = std::move(urls);
    const size_t workers = std::min<size_t>(http::images::kMaxFetches, run->urls.size());
    using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
    auto done = std::make_shared<Done>(runtime::executor(), workers);
    for (size_t w = 0; w < workers; ++w) {
        runtime::spawn(
            [](std::shared_ptr<Run> run, std::shared_ptr<Done> done) -> runtime::Task<void> {
                for (size_t i = run->next++; i < run->urls.size(); i = run->next++)
                    run->results[i] = co_await data_url_or_null(run->urls[i]);
                done->try_send(asio::error_code{}, 0);
            }(run, done),
            "fetch_remote_images");
    }
    for (size_t w = 0; w < workers; ++w) (void)co_await done->async_receive(runtime::use_tuple);
    co_return Json(run->results);
}

}  // namespace lw::commands::remote_image
