// Mail built the way a forger builds it (tests/peers/crafted_pgp_mail.py:
// gpg signs and encrypts, the forger adds parts, lines and senders), put on
// Dovecot and opened through get_message: a signature counts only for
// exactly what it signed, and for every sender the reader shows.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "dovecot_account.hpp"
#include "keyring_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace lw::test {
namespace {

using ::testing::HasSubstr;

// Everything the message shows as its content.
std::string shown_content(const Json& message) {
    std::string out;
    for (const char* body : {"textBody", "htmlBody"})
        if (message[body].is_string()) out += message[body].get<std::string>() + "\n";
    for (const Json& attachment : message["attachments"]) {
        out += attachment["filename"].get<std::string>() + "\n";
        if (attachment["inlineData"].is_string()) out += attachment["inlineData"].get<std::string>() + "\n";
    }
    return out;
}

class SignedDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KeyringPeer::shared(); }

    void SetUp() override {
        auto made = KeyringPeer::shared().run(fmt::format("python3 {}/tests/peers/crafted_pgp_mail.py {}",
                                                          LW_SOURCE_DIR, shell_word(crafted_.path().string())));
        ASSERT_EQ(made.status, 0) << made.out;
        std::istringstream names(made.out);
        for (std::string name; std::getline(names, name);) names_.push_back(name);
        account_ = dovecot_account("acc", peer_);
        add_account(twin_.state->storage, account_);
        const std::string passphrase = read_file(crafted_.path() / "alice.pass");
        ASSERT_TRUE(invoke("import_pgp_key", {{"keyData", read_file(crafted_.path() / "bob.asc")},
                                              {"passphrase", nullptr}})
                        .ok());
        auto alice = invoke("import_pgp_key", {{"keyData", read_file(crafted_.path() / "alice.asc")},
                                               {"passphrase", passphrase}});
        ASSERT_TRUE(alice.ok()) << alice.error().full();
    }
    void TearDown() override {
        auto keys = invoke("list_pgp_keys", Json::object());
        if (keys.ok())
            for (const Json& key : *keys) (void)auth::delete_key_passphrase(key["fingerprint"].get<std::string>());
    }

    Result<Json> invoke(std::string name, Json args) { return twin_.invoke(std::move(name), std::move(args)); }

    // Each crafted message delivered to Dovecot, with a row and no local
    // copy: get_message fetches it from the server.
    std::map<std::string, Json> opened_all() {
        std::map<std::string, Json> out;
        std::uint32_t uid = 0;
        for (const std::string& name : names_) {
            std::string raw = read_file(crafted_.path() / "mail" / (name_to_file(name) + ".eml"));
            peer_.deliver(DovecotPeer::user(), raw);
            store_message(twin_.state->storage, "acc:INBOX", ++uid, raw, /*downloaded=*/false);
            auto got = invoke("get_message", {{"messageId", fmt::format("acc:INBOX:{}", uid)}});
            if (!got.ok()) ADD_FAILURE() << name << ": " << got.error().full();
            out[name] = got.ok() ? *got : Json::object();
        }
        return out;
    }

    static std::string name_to_file(std::string name) {
        std::replace(name.begin(), name.end(), ' ', '-');
        return name;
    }

    UseTestCa ca_;
    DovecotPeer peer_;
    TempDir home_, crafted_;
    AppTwin twin_{home_};
    storage::config::AccountConfig account_;
    std::vector<std::string> names_;
};

TEST_F(SignedDisplay, NoMessageShowsUnsignedContentAsSigned) {
    const std::string bob = "Bob <bob@example.test>";
    const std::string mismatch = "The signature does not match this message";
    const std::string partial = "Signed by " + bob +
                                ", but the signature covers only part of this message: the rest was not signed";
    const std::string eve_not_carried =
        "Signed by " + bob + ", whose key does not carry the sender's address eve@example.test";
    const Json none = nullptr;
    struct Expected {
        const char* name;
        Json valid;  // signatureInfo.valid, or null when there is no signature report
        bool partial = false, not_sender = false;
        Json error = nullptr;
        Json decrypted = nullptr;  // encryptionInfo.decrypted, or null when not encrypted
        bool forgery_shown = false;
        size_t senders = 1;
        int unencrypted = 0;  // parts beside the ciphertext, listed as attachments
    };
    const Expected cases[] = {
        {"good signed", true},
        {"html after the signature", false, true, false, partial, none, true},
        // A second text part is listed as an attachment.
        {"plain after the signature", false, true, false, partial},
        {"signed inside mixed", false, true, false, partial},
        {"boundary prefix plain", false, false, false, mismatch, none, true},
        {"boundary prefix base64", false, false, false, mismatch},
        // The reader ends the header block at the line that is no header, so
        // the message is one HTML or text part, not a signed one.
        {"stray line html", none, false, false, none, none, true},
        {"stray line plain", none, false, false, none, none, true},
        {"two From headers", false, false, true, eve_not_carried, none, false, 2},
        {"two From mailboxes", false, false, true, eve_not_carried, none, false, 2},
        {"good inline signed encrypted", true, false, false, none, true},
        {"good sign then encrypt", true, false, false, none, true},
        // Above the encryption's own headers: the message is not encrypted
        // as the reader reads it, and shows the armour as text.
        {"stray line inline signed encrypted", none, false, false, none, none, true},
        {"stray line sign then encrypt", none, false, false, none, none, true},
        {"inner From", false, false, true, eve_not_carried, true, false, 2},
        {"html after the signature encrypted", false, true, false, partial, true, true},
        // The part beside the ciphertext is an attachment under a notice,
        // and the signature inside speaks for the encrypted part alone.
        {"plain beside inline signed encrypted", false, true, false, partial, true, false, 1, 1},
        {"plain beside sign then encrypt", false, true, false, partial, true, false, 1, 1},
    };
    ASSERT_EQ(names_.size(), std::size(cases));
    std::map<std::string, Json> opened = opened_all();
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(opened.count(c.name));
        const Json& message = opened[c.name];
        const Json& signature = message["signatureInfo"];
        const std::string content = shown_content(message);
        if (c.valid.is_null()) {
            EXPECT_TRUE(signature.is_null()) << signature.dump();
        } else {
            ASSERT_TRUE(signature.is_object());
            EXPECT_EQ(signature["valid"], c.valid);
            EXPECT_EQ(signature["partial"], c.partial);
            EXPECT_EQ(signature["notSender"], c.not_sender);
            EXPECT_EQ(signature["error"], c.error);
            if (c.valid == true || c.partial || c.not_sender) EXPECT_EQ(signature["signerEmail"], bob);
        }
        if (c.decrypted.is_null()) {
            EXPECT_TRUE(message["encryptionInfo"].is_null()) << message["encryptionInfo"].dump();
        } else {
            EXPECT_EQ(message["encryptionInfo"]["decrypted"], c.decrypted);
            EXPECT_EQ(message["encryptionInfo"].value("unencryptedParts", Json()), c.unencrypted);
            size_t beside = 0;
            for (const Json& attachment : message["attachments"])
                beside += attachment["mimeType"] == "text/plain" && attachment["filename"] == "unnamed";
            EXPECT_EQ(beside, size_t(c.unencrypted)) << message["attachments"].dump();
        }
        EXPECT_EQ(message["from"].size(), c.senders) << message["from"].dump();
        // The words of the forger never stand beside a good signature.
        EXPECT_EQ(content.find("6666") != std::string::npos, c.forgery_shown) << content;
        if (signature.is_object() && signature["valid"] == true) {
            EXPECT_EQ(content.find("6666"), std::string::npos) << content;
            EXPECT_THAT(content, HasSubstr("Please pay invoice 1234 to account 1234."));
        }
    }
}

}  // namespace
}  // namespace lw::test
