#include "auth/mod.hpp"

#include "base/log.hpp"

#include <libsecret/secret.h>

#include <thread>

namespace lw::auth {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::auth";

constexpr const char* kSchemaName = "org.larkwhistle.Secret";

// Entries are searched by service and user name alone, so that an entry a
// tool wrote under the two attributes without any schema (secret-tool) is
// found as well; which of them are the program's is then decided by
// `ours`. Every entry the program stores carries its schema's name.
const SecretSchema* schema() {
    static const SecretSchema value = {
        kSchemaName,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// How an entry found under the two attributes stands to the program: its
// own schema; no schema, or the generic one a tool such as secret-tool
// gives (gnome-keyring names it for some of their entries, not for others);
// or another program's schema, which is never read, replaced or deleted.
enum class Owner { Ours, Unclaimed, Other };

Owner owner_of(SecretItem* item) {
    gchar* name = secret_item_get_schema_name(item);
    const std::string_view schema_name = name != nullptr ? name : "";
    Owner owner = schema_name == kSchemaName ? Owner::Ours
                  : schema_name.empty() || schema_name == "org.freedesktop.Secret.Generic" ? Owner::Unclaimed
                                                                                          : Owner::Other;
    g_free(name);
    return owner;
}

// Takes a GError's text and frees it.
Error take_error(GError* error) {
    Error out(error->message != nullptr ? error->message : "unknown Secret Service error");
    g_error_free(error);
    return out;
}

class LibsecretBackend final : public SecretBackend {
public:
    // Searched item by item rather than with the one-call lookup: that one
    // answers "nothing stored" when the entry sits in a locked collection
    // (or the unlock prompt is refused), and the caller would then ask for a
    // password the keyring does hold.
    Result<std::optional<SecretText>> get(std::string_view key) override {
        GError* error = nullptr;
        GList* items = search(key, SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), &error);
        if (error != nullptr) {
            g_list_free_full(items, g_object_unref);
            return take_error(error);
        }
        // The program's own entry first, then one a tool wrote without a schema.
        std::optional<SecretText> found;
        bool locked = false;
        bool withheld = false;
        for (Owner wanted : {Owner::Ours, Owner::Unclaimed}) {
            for (GList* at = items; at != nullptr && !found; at = at->next) {
                auto* item = static_cast<SecretItem*>(at->data);
                if (owner_of(item) != wanted) continue;
                if (secret_item_get_locked(item)) {
                    locked = true;
                    continue;
                }
                SecretValue* value = secret_item_get_secret(item);
                if (value == nullptr) {
                    withheld = true;
                    continue;
                }
                found = SecretText::adopt(value);
            }
        }
        g_list_free_full(items, g_object_unref);
        if (found) return found;
        if (locked) return Error(std::string(kLockedKeyring));
        if (withheld) return Error("the Secret Service did not hand over the stored secret");
        return std::optional<SecretText>();
    }

    Result<void> set(std::string_view key, const SecretText& secret) override {
        std::string user(key);
        std::string label = fmt::format("Larkwhistle: {}", user);
        std::string_view bytes = secret.view();
        SecretValue* value = secret_value_new(bytes.empty() ? "" : bytes.data(), gssize(bytes.size()), "text/plain");
        GError* error = nullptr;
        gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                            value, nullptr, &error, "service",
                                                            std::string(kService).c_str(), "username",
                                                            user.c_str(), nullptr);
        secret_value_unref(value);
        if (error != nullptr) return take_error(error);
        if (!stored) return Error("the Secret Service did not store the secret");
        return {};
    }

    // Deletes the program's entries and the unclaimed ones; a missing entry
    // is success.
    Result<void> remove(std::string_view key) override {
        GError* error = nullptr;
        GList* items = search(key, SECRET_SEARCH_UNLOCK, &error);
        for (GList* at = items; at != nullptr && error == nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (owner_of(item) != Owner::Other) secret_item_delete_sync(item, nullptr, &error);
        }
        g_list_free_full(items, g_object_unref);
        if (error != nullptr) return take_error(error);
        return {};
    }

private:
    // Every entry under the service and the user name `key`, whatever its schema.
    static GList* search(std::string_view key, SecretSearchFlags flags, GError** error) {
        std::string user(key);
        std::string service(kService);
        GHashTable* attributes =
            secret_attributes_build(schema(), "service", service.c_str(), "username", user.c_str(), nullptr);
        GList* items = secret_service_search_sync(nullptr, schema(), attributes,
                                                  SecretSearchFlags(SECRET_SEARCH_ALL | flags), nullptr, error);
        g_hash_table_unref(attributes);
        return items;
    }
};

void sleep_thread(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace

SecretText::SecretText(std::string_view text) {
    *this = adopt(secret_value_new(text.empty() ? "" : text.data(), gssize(text.size()), "text/plain"));
}

SecretText SecretText::adopt(void* secret_value) {
    SecretText out;
    auto* value = static_cast<SecretValue*>(secret_value);
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    out.value_ = std::shared_ptr<void>(value, [](void* v) { secret_value_unref(v); });
    out.text_ = std::string_view(data != nullptr ? data : "", data != nullptr ? length : 0);
    return out;
}

std::unique_ptr<SecretBackend> secret_service_backend() { return std::make_unique<LibsecretBackend>(); }

SecretStore::SecretStore(std::unique_ptr<SecretBackend> backend, Sleep sleep)
    : backend_(std::move(backend)), sleep_(sleep ? std::move(sleep) : Sleep(sleep_thread)) {}

Result<std::optional<std::string>> SecretStore::read(std::string_view key) {
    {
        LW_TRY(auto cache, cache_.lock());
        if (auto it = cache->find(key); it != cache->end()) return std::optional<std::string>(it->second.str());
    }
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) sleep_(kRetryPause);
        auto found = backend_->get(key);
        if (found.ok()) {
            if (!found->has_value()) return std::optional<std::string>();
            std::string text = (*found)->str();
            remember(key, std::move(**found));
            return std::optional<std::string>(std::move(text));
        }
        last = std::move(found).error();
        LW_WARN("The system keychain did not answer (attempt {} of {}): {}", attempt, kAttempts, last.full());
        // A locked keyring stays locked however often it is asked.
        if (last.message() == kLockedKeyring) {
            return Error::format(
                "The keyring is locked, so the stored password could not be read. Unlock the keyring (the desktop "
                "asks for its password when it is opened) and check again. ({})",
                last.full());
        }
    }
    return Error::format(
        "The system keychain would not answer, so the stored password could not be read. If the keyring service "
        "has just restarted, checking again usually works. ({})",
        last.full());
}

Result<void> SecretStore::write(std::string_view key, std::string_view secret) {
    SecretText text(secret);
    LW_TRY_VOID(backend_->set(key, text));
    remember(key, std::move(text));
    return {};
}

Result<void> SecretStore::remove(std::string_view key) {
    {
        LW_TRY(auto cache, cache_.lock());
        if (auto it = cache->find(key); it != cache->end()) cache->erase(it);
    }
    return backend_->remove(key);
}

void SecretStore::remember(std::string_view key, std::string_view secret) { remember(key, SecretText(secret)); }

void SecretStore::remember(std::string_view key, SecretText secret) {
    auto cache = cache_.lock();
    if (!cache.ok()) return;  // a poisoned cache is only a missed shortcut
    (**cache).insert_or_assign(std::string(key), std::move(secret));
}

SecretStore& process_store() {
    static SecretStore store(secret_service_backend());
    return store;
}

Result<std::optional<std::string>> read_secret(std::string_view key) { return process_store().read(key); }
Result<void> write_secret(std::string_view key, std::string_view secret) { return process_store().write(key, secret); }
Result<void> remove_secret(std::string_view key) { return process_store().remove(key); }
void remember(std::string_view key, std::string_view secret) { process_store().remember(key, secret); }

Result<void> store_refresh_token(std::string_view account_id, std::string_view token) {
    return write_secret(fmt::format("{}_oauth2_refresh", account_id), token);
}

std::string key_passphrase_id(std::string_view fingerprint) {
    std::string hex;
    for (char c : fingerprint) {
        if (c >= '0' && c <= '9') hex += c;
        else if (c >= 'A' && c <= 'F') hex += c;
        else if (c >= 'a' && c <= 'f') hex += char(c - 'a' + 'A');
    }
    return "pgp_" + hex + "_passphrase";
}

Result<std::optional<std::string>> get_key_passphrase(std::string_view fingerprint) {
    return read_secret(key_passphrase_id(fingerprint));
}

Result<void> store_key_passphrase(std::string_view fingerprint, std::string_view passphrase) {
    return write_secret(key_passphrase_id(fingerprint), passphrase);
}

Result<void> delete_key_passphrase(std::string_view fingerprint) {
    return remove_secret(key_passphrase_id(fingerprint));
}

}  // namespace lw::auth
