/*
 * Loads remote images for the front end by two routes that share fetch_image. On the proxy route a
 * token is first registered with the addresses it covers; a later image request carries the token
 * and an encoded address in its path, and is fetched only if that pair was issued. It is answered
 * with the image bytes or a bare 400. The other route takes a list of URLs without a token and
 * returns a data: URL or null for each, in the order given. The issued tokens sit behind a lock,
 * shared by registration and requests.
 */
#include "commands/remote_image.hpp"

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base64.hpp"
#include "http/images.hpp"
#include "utf8.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <vector>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::remote_image {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::remote_image";

using http::images::Outcome;

// Every answer of the scheme is sandboxed: a proxied image is shown as an
// image, never as a document, so an SVG opened as a page runs no script and
// loads nothing.
constexpr std::string_view kSandboxPolicy = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";
const std::vector<std::pair<std::string, std::string>> kImageHeaders = {
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy", std::string(kSandboxPolicy)},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Disposition", "inline; filename=\"image\""},
};
const std::vector<std::pair<std::string, std::string>> kRefusalHeaders = {
    {"Content-Security-Policy", std::string(kSandboxPolicy)},
    {"X-Content-Type-Options", "nosniff"},
};

// A data: URL carries no policy, and the page may place it where a document
// is loaded (an SVG <use> reference), so an SVG image is never inlined.
constexpr std::string_view kSvgType = "image/svg+xml";

// One token with the addresses it may fetch. The transparent comparator lets a string_view be
// looked up without building a string.
struct Issued {
    std::string token;
    std::set<std::string, std::less<>> addresses;
};

Guarded<std::deque<Issued>>& issued_tokens() {
    static Guarded<std::deque<Issued>> tokens;
    return tokens;
}

// Accepts 16 to 64 letters, digits, '-' or '_'. A slash is excluded, so the first slash in a
// request path ends the token without ambiguity.
bool token_shape(std::string_view token) {
    return token.size() >= 16 && token.size() <= 64 && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

// The reason goes only to the debug log; the requester gets a 400 with an empty body.
void refuse(SchemeResponder& responder, std::string_view reason) {
    LW_DEBUG("imgproxy refused a request: {}", reason);
    responder.respond(SchemeResponse{.status = 400, .mime_type = "text/plain", .headers = kRefusalHeaders, .body = {}});
}

// Each path through here responds exactly once. The parameters are taken by value because the
// coroutine runs detached and outlives the handler that spawned it.
runtime::Task<void> answer(std::string path, std::shared_ptr<SchemeResponder> responder) {
    auto request = proxy_request_of_path(path);
    if (!request.ok()) {
        refuse(*responder, request.error().message());
        co_return;
    }
    // This check must stay ahead of the fetch, so that an address nobody issued causes no network
    // traffic.
    if (!issued(request->token, request->address)) {
        refuse(*responder, "the address was not issued for a message shown with remote content");
        co_return;
    }
    std::string host = http::images::host_of(request->address);
    auto image = co_await http::images::fetch_image(request->address);
    if (!image.ok()) {
        if (http::images::first_outcome_for(host, Outcome::Failed))
            LW_WARN("Images from {} could not be loaded: {}", host, image.error().full());
        refuse(*responder, image.error().full());
        co_return;
    }
    if (http::images::first_outcome_for(host, Outcome::Loaded))
        LW_INFO("Images from {} are loading ({} bytes of {} for the first)", host, image->bytes.size(),
                image->content_type);
    responder->respond(SchemeResponse{
        .status = 200, .mime_type = image->content_type, .headers = kImageHeaders, .body = std::move(image->bytes)});
}

// The data: URL of one address, or null.
runtime::Task<Json> data_url_or_null(std::string address) {
    std::string host = http::images::host_of(address);
    auto image = co_await http::images::fetch_image(address);
    // Turning the SVG into an error sends it through the failure branch below, which answers null.
    if (image.ok() && image->content_type == kSvgType) image = Error::format("not inlined: {}", kSvgType);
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
    // Base64url is rewritten to standard base64 before decoding: "aHR0cA" has six characters,
    // gains two '=' and decodes to "http".
    std::string standard(path);
    // '=', '+' and '/' are refused in the input, since after the rewriting they would look the
    // same as valid characters or padding. An extra slash after the token therefore fails too.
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
    // The lossy conversion leaves valid UTF-8 unchanged, so a difference means the bytes were not
    // valid.
    if (utf8::lossy(*bytes) != *bytes) {
        LW_WARN("Image proxy request path decoded to something that is not text");
        return Error("decoded path is not utf-8");
    }
    return std::move(*bytes);
}

void issue_proxy_token(std::string token, std::vector<std::string> addresses) {
    auto tokens = issued_tokens().lock();
    if (!tokens.ok()) return;
    auto& list = tokens->get();
    // Issuing a token again replaces its addresses instead of adding to them, and moves it to the
    // newest end. Beyond kIssuedTokens entries the oldest are dropped, and their images are
    // refused from then on.
    std::erase_if(list, [&](const Issued& entry) { return entry.token == token; });
    list.push_back(Issued{std::move(token), {std::make_move_iterator(addresses.begin()), std::make_move_iterator(addresses.end())}});
    while (list.size() > kIssuedTokens) list.pop_front();
}

bool issued(std::string_view token, std::string_view address) {
    auto tokens = issued_tokens().lock();
    // If the lock cannot be had, the answer is no, and the image is refused.
    if (!tokens.ok()) return false;
    for (const Issued& entry : tokens->get())
        if (entry.token == token) return entry.addresses.contains(address);
    return false;
}

Result<ProxyRequest> proxy_request_of_path(std::string_view path) {
    if (size_t query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos || !token_shape(path.substr(0, slash)))
        return Error("path carries no token");
    LW_TRY(std::string address, address_of_path(path.substr(slash + 1)));
    return ProxyRequest{std::string(path.substr(0, slash)), std::move(address)};
}

runtime::Task<Result<std::nullptr_t>> allow_proxied_images(const ipc::Call& call, ProxiedImagesArgs args) {
    std::string token = std::move(args.token);
    // The path parser demands the same shape, so a token refused here could not have matched a
    // request anyway.
    if (!token_shape(token)) co_return call.argument_error("token", "expected 16 to 64 base64url characters");
    issue_proxy_token(std::move(token), std::move(args.urls));
    co_return nullptr;
}

void handle_image_request(AppHandle&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    // The exchange returns true to one caller only, even when requests arrive together, so the
    // line is logged once.
    static std::atomic<bool> first{true};
    if (first.exchange(false)) LW_INFO("Image proxy: first image request this session");
    // A bare "/" has no token segment, so an empty path ends in an ordinary refusal.
    std::string path = request.path.empty() ? "/" : request.path;
    runtime::spawn(answer(std::move(path), std::move(responder)), "imgproxy request");
}

runtime::Task<Result<ipc::JsonOf<std::vector<std::optional<std::string>>>>> fetch_remote_images(const ipc::Call&,
                                                                                             RemoteImagesArgs args) {
    std::vector<std::string> urls = std::move(args.urls);
    // Shared by the workers through a shared_ptr. `results` gets its full size before they start,
    // so each writes its own slot and nothing reallocates.
    struct Run {
        std::vector<std::string> urls;
        std::vector<Json> results;
        std::atomic<size_t> next{0};
    };
    auto run = std::make_shared<Run>();
    run->results.assign(urls.size(), Json(nullptr));
    run->urls = std::move(urls);
    // An empty list gives zero workers, and neither loop below runs.
    const size_t workers = std::min<size_t>(http::images::kMaxFetches, run->urls.size());
    using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
    // With room for one signal per worker, try_send finds space even before anyone is receiving.
    auto done = std::make_shared<Done>(runtime::executor(), workers);
    for (size_t w = 0; w < workers; ++w) {
        // The lambda captures nothing and takes its pointers as parameters, which are copied into
        // the coroutine frame; captures would die with the temporary lambda.
        runtime::spawn(
            [](std::shared_ptr<Run> run, std::shared_ptr<Done> done) -> runtime::Task<void> {
                // Each worker claims the next unclaimed index. With three URLs the indexes 0, 1
                // and 2 go out once each, and a worker that draws 3 or more stops.
                for (size_t i = run->next++; i < run->urls.size(); i = run->next++)
                    run->results[i] = co_await data_url_or_null(run->urls[i]);
                done->try_send(asio::error_code{}, 0);
            }(run, done),
            "fetch_remote_images");
    }
    // One signal is awaited per worker, so the results are read only after the last write.
    for (size_t w = 0; w < workers; ++w) (void)co_await done->async_receive(runtime::use_tuple);
    co_return ipc::JsonOf<std::vector<std::optional<std::string>>>{Json(run->results)};
}

}  // namespace lw::commands::remote_image
