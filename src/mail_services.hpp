// The services the mail work of the back end shares: the local store, the
// full-text index, the address book, the OpenPGP keys, OAuth2 sign-in and
// the pooled IMAP connections. The application state is one of these and
// hands itself down as this narrower view; nothing below the command layer
// needs the rest of it.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "contacts/shared_book.hpp"
#include "crypto/gpg.hpp"
#include "search/catch_up.hpp"
#include "runtime.hpp"
#include "search/engine.hpp"
#include "storage/mod.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace lw::auth::oauth2 {
class OAuth2Manager;
}
namespace lw::email::imap {
class SessionPool;
}

namespace lw {

struct MailServices {
    // What the services are made of, gathered from disk before they are built.
    struct Parts {
        std::filesystem::path config_folder;
        std::filesystem::path data_folder;
        storage::config::ConfigManager config;
        storage::FolderMap account_folders;
        std::unique_ptr<search::SearchEngine> search;
        contacts::AppContactProvider contacts;
        std::filesystem::path keys_folder;
    };
    explicit MailServices(Parts parts);
    MailServices(const MailServices&) = delete;
    MailServices& operator=(const MailServices&) = delete;

    storage::StorageManager storage;
    std::unique_ptr<search::SearchEngine> search;
    // Indexes what the syncs store, after they store it (dropped before the
    // engine whose writer it hands work to).
    std::unique_ptr<search::CatchUp> catch_up;
    // Changes under its lock; reads (search, expansion, listing) never wait on one.
    contacts::SharedBook contacts;
    crypto::gpg::GpgKeyManager gpg;
    // OAuth2 providers with the registration of <config>/oauth.toml, the
    // pending sign-ins, and the token refresh.
    std::shared_ptr<auth::oauth2::OAuth2Manager> oauth2;
    // The pooled IMAP connections of the message commands.
    std::shared_ptr<email::imap::SessionPool> sessions;
    // Detached jobs that end by themselves (a new account's first sync, the
    // refresh of Sent after a send) still running; a windowless tool waits
    // for them before it exits.
    std::atomic<std::uint32_t> background_jobs{0};
    // Brings an account's Sent mailbox in from its server after a send filed
    // a copy there. The sync stands above the mail work, so the one who
    // builds the services hands it in; nothing is refreshed without it.
    std::function<runtime::Task<Result<void>>(AppHandle& app, std::string account_id)> refresh_sent;
};

}  // namespace lw
