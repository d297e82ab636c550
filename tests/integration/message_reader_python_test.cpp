// Messages no one here wrote: the e-mail test messages of Python's own test
// suite open through get_message, and their addresses, text bodies and
// attachment names are what Python's email package reads in them.
#include "app_twin.hpp"
#include "stored_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

namespace lw::messages {
namespace {

const std::filesystem::path kMessages = "/usr/lib/python3.11/test/test_email/data";

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

// Where the two readings differ on purpose, and why.
const std::map<std::string, std::string> kDiffering = {
    // The inner multipart reuses the outer boundary: GMime still finds the
    // image after it, Python stops at the broken part.
    {"msg_15.txt", "attachmentNames"},
    // "MAILER DAEMON <>": no address, which Python writes as "<>".
    {"msg_43.txt", "from"},
};

bool differs(const std::filesystem::path& file, const std::string& field) {
    auto it = kDiffering.find(file.filename().string());
    return it != kDiffering.end() && it->second == field;
}

// Python reads no name in "bbb@ddd.com (John X. Doe)"; GMime takes the
// comment as one. Names are compared where Python reads one.
Json comparable(Json ours, const Json& python) {
    if (ours.size() != python.size()) return ours;
    for (size_t i = 0; i < ours.size(); ++i)
        if (python[i].at("name").is_null()) ours[i]["name"] = nullptr;
    return ours;
}

std::string unix_lines(std::string text) {
    for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
    return text;
}

TEST(PythonTestMessages, OpenAndReadAsPythonReadsThem) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kMessages))
        if (entry.path().filename().string().starts_with("msg_")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 40u) << "libpython3.11-testsuite is not installed";

    std::string command = "python3 " + std::string(LW_SOURCE_DIR) + "/tests/tools/python_email_reading.py";
    for (const auto& file : files) command += " " + file.string();
    const Json python = Json::parse(run(command));

    test::TempDir home;
    test::AppTwin twin(home);
    test::add_account(twin.state->storage, test::offline_account("acc"));

    std::uint32_t uid = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const Json& expected = python.at(file.string());
        test::store_message(twin.state->storage, "acc:INBOX", ++uid, test::read_file(file));
        auto opened = twin.invoke("get_message", {{"messageId", "acc:INBOX:" + std::to_string(uid)}});
        ASSERT_TRUE(opened.ok()) << opened.error().full();

        for (const char* header : {"from", "to", "cc"}) {
            if (expected.at(header).is_null()) continue;  // Python could not read it either
            if (differs(file, header)) continue;
            EXPECT_EQ(comparable(opened->at(header), expected.at(header)), expected.at(header)) << header;
        }
        if (expected.at("textBody").is_string()) {
            EXPECT_EQ(unix_lines(opened->at("textBody")), unix_lines(expected.at("textBody"))) << "text body";
        }

        Json names = Json::array();
        for (const Json& attachment : opened->at("attachments"))
            if (attachment.at("filename") != "unnamed") names.push_back(attachment.at("filename"));
        if (!differs(file, "attachmentNames")) {
            EXPECT_EQ(names, expected.at("attachmentNames")) << "attachment names";
        }
    }
}

}  // namespace
}  // namespace lw::messages
