/*
 * Turns a provider name into endpoints and client credentials, and trades an authorization code or
 * a refresh token for access tokens. A lookup joins a fixed table row with credentials from the
 * environment or the TOML file. Pending sign-ins sit in one locked map keyed by `state`: a flow
 * must be added before its callback can be matched, may be looked at without being used up, and is
 * taken out when it is completed. Both kinds of grant end in the same token request, which checks
 * the provider's URLs before anything is sent.
 */
#include "auth/oauth2.hpp"

#include "http/client.hpp"
#include "paths.hpp"
#include "percent.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace lw::auth::oauth2 {
namespace {

// The views point at string literals, so a row can be kept and copied without owning any text.
struct TableRow {
    std::string_view name;
    // Must be lower case, since the name is lowered before it is compared with these.
    std::vector<std::string_view> accepted;
    std::string_view authorization_url;
    std::string_view token_url;
    std::vector<std::string_view> scopes;
};

// Built on the first call. A row's `name` is also the key `resolve_credentials` uses for the
// variable names and the file section, so a new row without a branch there gets credentials from
// the environment alone.
const std::vector<TableRow>& table() {
    static const std::vector<TableRow> rows = {
        {"gmail",
         {"gmail", "google"},
         "https://accounts.google.com/o/oauth2/v2/auth",
         "https://oauth2.googleapis.com/token",
         {"https://mail.google.com/", "openid", "email"}},
        {"outlook",
         {"outlook", "microsoft", "office365"},
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
         "https://login.microsoftonline.com/common/oauth2/v2.0/token",
         {"https://outlook.office.com/IMAP.AccessAsUser.All", "https://outlook.office.com/SMTP.Send",
          "offline_access", "openid", "email"}},
    };
    return rows;
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// An environment value that counts: set, valid UTF-8, not blank.
std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // Invalid UTF-8 comes back from `lossy` altered, so the comparison fails and the variable
    // counts as unset. The text is returned untrimmed; trimming serves the blank test only.
    if (utf8::lossy(text) != text || blank(text)) return std::nullopt;
    return text;
}

// Turns a blank value into a missing one. This matters for values from the file, as those from the
// environment have already passed the same test; a secret left as "" there is then not sent as an
// empty parameter.
std::optional<std::string> counted(std::optional<std::string> value) {
    if (value && blank(*value)) return std::nullopt;
    return value;
}

// A null `oauth_toml` means the default path. The result carries the row's name, not the alias
// asked for: "Office365" gives "outlook", with the client id from LARKWHISTLE_OUTLOOK_CLIENT_ID.
std::optional<OAuth2Provider> lookup(std::string_view name, const std::filesystem::path* oauth_toml) {
    const std::string lower = utf8::to_lower(name);
    for (const TableRow& row : table()) {
        bool match = false;
        for (std::string_view accepted : row.accepted) match = match || lower == accepted;
        if (!match) continue;
        OAuthCredentials credentials =
            oauth_toml ? resolve_credentials(row.name, *oauth_toml) : resolve_credentials(row.name);
        OAuth2Provider p;
        p.name = std::string(row.name);
        // A missing client id does not fail the lookup: the provider comes back with an empty one,
        // so a caller that needs an id has to test for that.
        p.client_id = credentials.client_id.value_or("");
        p.authorization_url = std::string(row.authorization_url);
        p.token_url = std::string(row.token_url);
        for (std::string_view scope : row.scopes) p.scopes.emplace_back(scope);
        p.redirect_url = std::string(kRedirectUrl);
        p.client_secret = std::move(credentials.client_secret);
        return p;
    }
    return std::nullopt;
}

using Form = std::vector<std::pair<std::string_view, std::string_view>>;

// One grant at the token endpoint (form-encoded POST, JSON answer), with the
// client id, and the client secret when there is one. Every failure is
// `failure` with the details: the provider's error code and description
// when it sent them. The refresh token is the one of the answer, if any.
runtime::Task<Result<OAuth2Tokens>> request_tokens(const OAuth2Provider& provider, Form grant,
                                                   std::string_view failure) {
    LW_CO_TRY(OAuth2Client client, build_client(provider));
    LW_CO_TRY(http::Client http, token_http_client());

    // The form holds views, not copies. `client` lives in the coroutine's frame until the end, and
    // the callers keep the values they put into `grant` alive across their `co_await`.
    grant.emplace_back("client_id", client.client_id);
    if (client.client_secret) grant.emplace_back("client_secret", *client.client_secret);
    http::Request request;
    request.method = "POST";
    request.url = client.token_url.text();
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "application/json");
    for (const auto& [key, value] : grant) {
        if (!request.body.empty()) request.body += '&';
        // Encoding both sides keeps a "&", "=" or "+" inside a token or secret from being read as
        // form syntax.
        request.body += percent::form_encode(key) + '=' + percent::form_encode(value);
    }

    auto failed = [failure](std::string detail) { return Error::format("{}: {}", failure, detail); };
    auto response = co_await http.send(std::move(request));
    if (!response.ok()) co_return failed(fmt::format("Request({})", response.error().full()));

    using Json = nlohmann::json;
    // With exceptions switched off, text that is not JSON gives a discarded value, for which
    // `is_object` is false. An HTML error page thus ends in the plain status message below.
    Json body = Json::parse(response->body, nullptr, false);
    if (response->status < 200 || response->status > 299) {
        if (body.is_object() && body.contains("error") && body["error"].is_string()) {
            std::string detail = fmt::format("ServerResponse {{ error: {}", body["error"].get<std::string>());
            if (body.contains("error_description") && body["error_description"].is_string())
                detail += fmt::format(", error_description: {}", body["error_description"].get<std::string>());
            co_return failed(detail + " }");
        }
        co_return failed(fmt::format("the token endpoint answered {}", response->status_text()));
    }
    if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
        body["access_token"].get_ref<const std::string&>().empty())
        co_return failed("Parse(the token endpoint's answer holds no access token)");
    OAuth2Tokens tokens;
    tokens.access_token = body["access_token"].get<std::string>();
    // An empty refresh token counts as none, which lets a refresh fall back on the token it
    // already had.
    if (body.contains("refresh_token") && body["refresh_token"].is_string() &&
        !body["refresh_token"].get_ref<const std::string&>().empty())
        tokens.refresh_token = body["refresh_token"].get<std::string>();
    // A lifetime that is a string, negative or fractional is ignored rather than failing a sign-in
    // that did bring an access token.
    if (body.contains("expires_in") && body["expires_in"].is_number_unsigned())
        tokens.expires_in = body["expires_in"].get<uint64_t>();
    co_return tokens;
}

}  // namespace

std::filesystem::path oauth_toml_path() { return paths::config_folder() / "oauth.toml"; }

std::optional<OAuth2Provider> OAuth2Provider::from_name(std::string_view name) { return lookup(name, nullptr); }

std::optional<OAuth2Provider> OAuth2Provider::from_name(std::string_view name, const std::filesystem::path& oauth_toml) {
    return lookup(name, &oauth_toml);
}

OAuthCredentials resolve_credentials(std::string_view canonical_name) {
    return resolve_credentials(canonical_name, oauth_toml_path());
}

OAuthCredentials resolve_credentials(std::string_view canonical_name, const std::filesystem::path& oauth_toml) {
    std::string prefix = "LARKWHISTLE_";
    // Upper-cases ASCII letters independently of the locale: "gmail" gives
    // LARKWHISTLE_GMAIL_CLIENT_ID.
    for (char c : canonical_name) prefix += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    auto id = environment(prefix + "_CLIENT_ID");
    auto secret = environment(prefix + "_CLIENT_SECRET");
    const storage::config::OAuthFile file = storage::config::read_oauth_toml(oauth_toml);
    const auto& section = canonical_name == "gmail" ? file.gmail : canonical_name == "outlook" ? file.outlook : std::nullopt;
    OAuthCredentials out;
    // Id and secret are chosen separately, the environment before the file. With just the id
    // variable set, that id is paired with the file's secret.
    out.client_id = counted(id ? id : section ? section->client_id : std::nullopt);
    out.client_secret = counted(secret ? secret : section ? section->client_secret : std::nullopt);
    return out;
}

Result<OAuth2Client> build_client(const OAuth2Provider& provider) {
    LW_TRY(http::Url authorization, http::Url::parse(provider.authorization_url));
    LW_TRY(http::Url token, http::Url::parse(provider.token_url));
    LW_TRY(http::Url redirect, http::Url::parse(provider.redirect_url));
    return OAuth2Client{provider.client_id, provider.client_secret, std::move(authorization), std::move(token),
                        std::move(redirect)};
}

Result<http::Client> token_http_client() {
    http::ClientOptions options;
    // The request body carries codes, refresh tokens and the client secret, so plain http is not
    // among the protocols.
    options.protocols = "https";
    options.total_limit = std::chrono::seconds(60);
    auto client = http::Client::build(std::move(options));
    if (!client.ok()) return Error::format("Could not build the HTTP client for the token request: {}", client.error().full());
    return client;
}

// The lambda picks the one-argument overload; the bare name of an overloaded function could not
// initialise `lookup_`.
OAuth2Manager::OAuth2Manager() : lookup_([](std::string_view name) { return OAuth2Provider::from_name(name); }) {}

OAuth2Manager::OAuth2Manager(Lookup lookup) : lookup_(std::move(lookup)) {}

runtime::Task<Result<OAuth2Tokens>> OAuth2Manager::refresh_token(OAuth2Provider provider, std::string refresh_token) const {
    Form grant{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
    LW_CO_TRY(OAuth2Tokens tokens, co_await request_tokens(provider, std::move(grant), "Token refresh failed"));
    // A provider may leave the refresh token out when the old one stays valid, so the old one is
    // handed back and callers can store the result as it is. The move has to wait until here,
    // because the grant held a view of this string during the request.
    if (!tokens.refresh_token) tokens.refresh_token = std::move(refresh_token);
    co_return tokens;
}

void OAuth2Manager::add_flow(std::string state, OAuth2FlowState flow) {
    auto flows = flows_.lock();
    // Nothing throws while the map is held, so the lock is never poisoned.
    if (!flows.ok()) return;
    const auto now = std::chrono::steady_clock::now();
    // Abandoned sign-ins are cleared out whenever a new one starts, which keeps them from piling
    // up without a timer.
    std::erase_if(**flows, [now](const auto& entry) { return entry.second.expires <= now; });
    (**flows).insert_or_assign(std::move(state), std::move(flow));
}

bool OAuth2Manager::has_flow(std::string_view state) { return flow_owner(state).has_value(); }

// Leaves the flow in place, even an expired one, which is merely reported as absent. A flow counts
// as expired from the very instant of `expires`, as in `complete_flow`.
std::optional<SignInFor> OAuth2Manager::flow_owner(std::string_view state) {
    auto flows = flows_.lock();
    if (!flows.ok()) return std::nullopt;
    auto it = (**flows).find(state);
    if (it == (**flows).end() || it->second.expires <= std::chrono::steady_clock::now()) return std::nullopt;
    return it->second.owner;
}

// A state can be redeemed once: its entry is erased before the exchange, so a repeated callback
// finds nothing, and after a failed exchange the sign-in must start afresh. The inner block
// releases the lock before the `co_await`, so other flows are not held up by the network.
runtime::Task<Result<OAuth2Tokens>> OAuth2Manager::complete_flow(std::string state, std::string code) {
    std::optional<OAuth2FlowState> flow;
    {
        LW_CO_TRY(auto flows, flows_.lock());
        if (auto it = flows->find(state); it != flows->end()) {
            // Moved out before the erase below destroys the entry; an expired flow is erased too
            // but leaves `flow` empty.
            if (it->second.expires > std::chrono::steady_clock::now()) flow = std::move(it->second);
            flows->erase(it);
        }
    }
    if (!flow) co_return Error("No active OAuth2 flow found");
    // The same redirect address as in the authorization request.
    Form grant{{"grant_type", "authorization_code"},
               {"code", code},
               {"redirect_uri", flow->provider.redirect_url},
               {"code_verifier", flow->pkce_verifier}};
    co_return co_await request_tokens(flow->provider, std::move(grant), "Token exchange failed");
}

}  // namespace lw::auth::oauth2
