// The address book exported to a vCard file as another program reads it:
// python's vobject reads every card of it, with the notes, names and
// nicknames the book holds.
#include "app_twin.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>

namespace lw::test {
namespace {

// The output of a command and its exit status.
std::pair<std::string, int> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(VCardExportReadBack, PythonsVobjectReadsEveryCardAsTheBookHoldsIt) {
    ASSERT_EQ(run("/usr/bin/python3 -c 'import vobject'").second, 0) << "python3-vobject is not installed";
    TempDir home;
    AppTwin twin{home};
    // A phone's vCard 2.1: a quoted-printable note with CR LF line breaks
    // (and a lone CR), Latin-1 without a CHARSET, an escaped comma in a
    // nickname; then a card after it, which a reader that stops early loses.
    write_file(home / "phone.vcf",
               "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xfcller;J\xfcrgen\r\nEMAIL;INTERNET:jm@example.de\r\n"
               "NOTE;ENCODING=QUOTED-PRINTABLE:Erste Zeile=0D=0Azweite=0Ddritte\r\nNICKNAME:Bob\\,by\r\n"
               "END:VCARD\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nFN:Sam Lee\r\nEMAIL:sam@example.org\r\nEND:VCARD\r\n");
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "phone.vcf"};
    auto imported = twin.invoke("import_contacts_vcard");
    ASSERT_TRUE(imported.ok()) << imported.error().full();
    ASSERT_EQ((*imported)["added"], 2);

    twin.app.save_answer = home / "book.vcf";
    auto exported = twin.invoke("export_contacts_vcard");
    ASSERT_TRUE(exported.ok()) << exported.error().full();
    ASSERT_EQ(*exported, true);

    auto [out, status] = run("/usr/bin/python3 " + std::string(LW_SOURCE_DIR) + "/tests/tools/vcard_vobject_reading.py " +
                             (home / "book.vcf").string() + " 2>&1");
    ASSERT_EQ(status, 0) << out << "\nthe file:\n" << read_file(home / "book.vcf");
    EXPECT_EQ(Json::parse(out), Json::parse(R"([
        {"fn": "Jürgen Müller", "note": "Erste Zeile\nzweite\ndritte", "nickname": "Bob,by"},
        {"fn": "Sam Lee", "note": null, "nickname": null}])"));
}

}  // namespace
}  // namespace lw::test
