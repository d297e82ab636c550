// The desktop's address-book service on a private session bus
// (tests/peers/address_books): the real one with its folders in a temporary
// folder, or a stand-in that takes its names and never answers.
#pragma once

#include "keyring_peer.hpp"
#include "temp_dir.hpp"

#include <string>
#include <vector>

namespace lw::test {

class AddressBooksPeer {
public:
    enum class Kind { Real, Silent };

    // Starts the service on `bus`; throws std::runtime_error with the script's reason.
    AddressBooksPeer(const KeyringPeer& bus, Kind kind);
    ~AddressBooksPeer();
    AddressBooksPeer(const AddressBooksPeer&) = delete;
    AddressBooksPeer& operator=(const AddressBooksPeer&) = delete;

    // Stores the cards in the built-in personal address book through the
    // service's own D-Bus interface; throws on failure.
    void create_contacts(const std::vector<std::string>& vcards) const;

private:
    std::string bus_address_;
    TempDir dir_;
};

}  // namespace lw::test
