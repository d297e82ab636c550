/*
 * Builds the mail services in the order they are declared, because later ones take earlier ones:
 * the catch-up needs the storage and the search engine, and the session pool needs the OAuth2
 * manager.
 */
#include "mail_services.hpp"

#include "auth/oauth2.hpp"
#include "email/imap/pool.hpp"

namespace lw {

// config_folder isn't moved into the storage, since the path of oauth.toml is still built from it
// afterwards.
MailServices::MailServices(Parts parts)
    : storage(parts.config_folder, parts.data_folder, std::move(parts.config), std::move(parts.account_folders)),
      search(std::move(parts.search)),
      catch_up(std::make_unique<search::CatchUp>(storage, *search)),
      contacts(std::move(parts.contacts)),
      gpg{std::move(parts.keys_folder)},
      oauth2(std::make_shared<auth::oauth2::OAuth2Manager>(
          [file = parts.config_folder / "oauth.toml"](std::string_view name) {
              return auth::oauth2::OAuth2Provider::from_name(name, file);
          })),
      sessions(std::make_shared<email::imap::SessionPool>(oauth2)) {}

}  // namespace lw
