// Every folder the program writes files atomically into (files::write_atomic),
// in one list that both sides read: the writer refuses a target inside the
// program's own folders that lies in none of them, and the start-up sweep
// clears exactly these of the temporaries a killed process left. A new
// place of atomic writes therefore fails its first test until it is listed
// here, and once listed it is swept.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace lw::storage {

// The program's own folders.
struct ProgramFolders {
    std::filesystem::path config;        // config.toml
    std::filesystem::path data;          // the store
    std::filesystem::path window_state;  // the window shell's .window-state.json; empty when there is none
};

enum class Root { Config, Data, WindowState };

// A folder under one of the program's folders: its path pieces, "*" for
// any one name (an account's folder, a draft's).
struct WritePlace {
    Root root;
    std::string_view under;
};

inline constexpr WritePlace kWritePlaces[] = {
    {Root::Config, ""},                                 // config.toml
    {Root::WindowState, ""},                            // .window-state.json
    {Root::Data, ""},                                   // queue.json, contacts.toml
    {Root::Data, "keys"},                               // key files, SHA-1 exceptions
    {Root::Data, "sent-copies"},                        // records of accepted sends
    {Root::Data, "search"},                             // the rebuild mark
    {Root::Data, "search/index"},                       // the unsynced mark
    {Root::Data, "accounts/*"},                         // account.toml, mailboxes.json
    {Root::Data, "accounts/*/renames"},                 // renames on their way
    {Root::Data, "accounts/*/imports"},                 // imports' records of their uploads
    {Root::Data, "accounts/*/mailboxes"},               // compaction journals
    {Root::Data, "accounts/*/search/unindexed"},        // mailboxes the index is behind on
    {Root::Data, "accounts/*/attachments/drafts/*"},    // a reopened draft's attachments
};

// The write check, on the folder as written ("." and ".." resolved):
// "Refusing to write into {}: it is inside the program's
// folders but not among the places its start-up sweep clears". A folder
// outside the program's folders (a file kept elsewhere behind a link) is
// let through.
Result<void> check_write_place(const ProgramFolders& folders, const std::filesystem::path& folder,
                               std::span<const WritePlace> places = kWritePlaces);

// The places as they are on disk now, "*" replaced by each folder there.
std::vector<std::filesystem::path> write_place_folders(const ProgramFolders& folders,
                                                       std::span<const WritePlace> places = kWritePlaces);

// The start-up sweep: removes the stale temporaries of atomic writes from
// every place, and beside the targets of the links found there (a file
// kept elsewhere, written through its link). Returns how many went.
size_t sweep_stale_temporaries(const ProgramFolders& folders, std::span<const WritePlace> places = kWritePlaces);

// Makes files::write_atomic refuse targets that check_write_place refuses,
// for as long as the process runs.
void guard_atomic_writes(ProgramFolders folders);

}  // namespace lw::storage
