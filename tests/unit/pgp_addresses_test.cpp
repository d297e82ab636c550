// How the key store names fingerprints and finds the addresses of user ids.
#include "crypto/gpg.hpp"

#include <gtest/gtest.h>

namespace lw::crypto::gpg {
namespace {

// Everything that is not a hex digit is dropped, so blanks, colons and hyphens between the groups
// do not matter.
TEST(PgpAddresses, FingerprintsAreTheirHexDigitsUpperCased) {
    const std::string want = "0A1B2C3D";
    for (const char* given : {"0a1b2c3d", "0A1B 2C3D", "0a:1b:2c:3d", "\t0A1B-2c3d "}) EXPECT_EQ(normalize_fingerprint(given), want) << given;
    EXPECT_EQ(normalize_fingerprint("0x1B"), "01B") << "the 0 of 0x is a digit";
    EXPECT_EQ(normalize_fingerprint("xyz!"), "");
    GpgKeyManager store("/keys");
    // "nothing" contains no hex digit, so the file name before ".pgp" is empty. The next line
    // shows that paths use the normalized form: "ab cd" becomes ABCD.
    EXPECT_EQ(store.key_path("nothing"), std::filesystem::path("/keys/.pgp"));
    EXPECT_EQ(store.sha1_exception_path("ab cd"), std::filesystem::path("/keys/ABCD.sha1-ok"));
}

// The text needs exactly one "@" with something before it, and a dot somewhere after it, even as
// the first or last character. White space rules it out, including the no-break and the
// ideographic space, and so do angle brackets.
TEST(PgpAddresses, WhatLooksLikeAnAddress) {
    struct Case {
        const char* text;
        bool address;
    };
    for (const Case& c : {Case{"a@b.c", true}, Case{"a@.b", true}, Case{"a@b.", true}, Case{"a@b@c.d", false},
                          Case{"@b.c", false}, Case{"a@bc", false}, Case{"a b@c.d", false}, Case{"a@c.d\u00a0", false},
                          Case{"a@c.d\u3000", false}, Case{"<a@b.c", false}, Case{"a@b.c>", false}, Case{"", false}})
        EXPECT_EQ(looks_like_an_address(c.text), c.address) << c.text;
}

// The text between the last "<" and its ">" is trimmed and tried first; failing that, the whole
// trimmed text must look like an address. A byte that is not valid UTF-8 in the name does no harm.
TEST(PgpAddresses, TheAddressOfAUserId) {
    struct Case {
        const char* user_id;
        std::optional<std::string> address;
    };
    for (const Case& c : {Case{"Ann Example <Ann@Example.org>", "Ann@Example.org"},
                          Case{"ann@example.org", "ann@example.org"},
                          Case{"  ann@example.org  ", "ann@example.org"},
                          Case{"Ann Example", std::nullopt},
                          Case{"Ann (work) < ann@example.org >", "ann@example.org"},
                          // The last "<": an address in the name does not count.
                          Case{"<x@y.z> Ann <ann@example.org>", "ann@example.org"},
                          // A space inside the brackets: that step finds nothing, the whole text is no address.
                          Case{"Ann <ann @example.org>", std::nullopt},
                          Case{"Ann <not an address>", std::nullopt},
                          Case{"Ann \xff <ann@example.org>", "ann@example.org"}})
        EXPECT_EQ(address_of_user_id(c.user_id), c.address) << c.user_id;
}

// Trimming works on the ends only, so the blank inside "a nn" still prevents a match. Blank input
// matches no key.
TEST(PgpAddresses, MatchingTrimsAndLowerCases) {
    KeyInfo key;
    key.emails = {"ann@example.org", "stra\u00dfe@example.org"};
    for (const char* given : {"ann@example.org", "  ANN@Example.ORG\t", "STRA\u00dfE@example.org"})
        EXPECT_TRUE(key.matches_email(given)) << given;
    for (const char* given : {"", "   ", "bob@example.org", "ann@example.org.", "a nn@example.org"})
        EXPECT_FALSE(key.matches_email(given)) << given;
}

}  // namespace
}  // namespace lw::crypto::gpg
