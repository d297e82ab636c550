// The program's address book: contacts.toml in the data folder.
#pragma once

#include "base/error.hpp"
#include "contacts/contact.hpp"

#include <filesystem>
#include <string_view>

namespace lw::contacts {

// Reads a contact book from TOML. Unknown keys are skipped; a missing
// required key or a value of the wrong type refuses the whole text.
Result<ContactBook> parse_contact_book(std::string_view toml);

// The address book kept in memory, with the file it is written to.
struct AppContactProvider {
    std::filesystem::path path;
    ContactBook book;

    // Reads `path`. A missing file gives an empty book and creates nothing;
    // a file that cannot be read or parsed is an error and stays as it is.
    static Result<AppContactProvider> load(std::filesystem::path path);
};

}  // namespace lw::contacts
