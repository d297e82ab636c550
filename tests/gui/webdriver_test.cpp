// End to end through WebKitWebDriver: the driver starts the real program in
// automation mode, reads the main window's title and takes a screenshot.
#include "temp_dir.hpp"

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace lw::test {
namespace {

using J = nlohmann::json;

// Runs WebKitWebDriver as a child process and sends it JSON over HTTP on the loopback address. The
// kernel picks the port: binding to port 0 assigns a free one, getsockname reads it back, and
// closing the socket leaves it for the driver. The calls build on each other: /status has to
// answer before a session is requested, the session's id becomes part of the later addresses, and
// the session is deleted before the driver is told to end.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Status 0 with a null body means that the transfer failed, for example because nothing listens on
// the port yet.
struct Answer {
    long status = 0;
    J body;
};

// Makes one blocking call on a fresh curl handle. The body is sent for POST only, and the timeout,
// in seconds, covers the whole transfer.
Answer request(const std::string& method, const std::string& url, const J& body = nullptr, long timeout_s = 60) {
    CURL* curl = curl_easy_init();
    std::string received;
    std::string sent = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    // Without this, a proxy set in the environment would be asked for the loopback address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // curl keeps the pointer and does not copy the text, so `sent` has to live until the transfer
    // is over.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning any other count than the one received would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    Answer answer;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // With exceptions off, a reply that is not JSON gives a discarded value instead of
        // throwing.
        answer.body = J::parse(received, nullptr, false);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

TEST(WebDriver, StartsTheProgramReadsTheMainTitleAndTakesAScreenshot) {
    TempDir home;
    // Chosen before the fork, so that parent and child both know the number.
    const int port = free_port();
    pid_t driver = fork();
    if (driver == 0) {
        // The program inherits the driver's environment: a home of its own.
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        std::string port_argument = "--port=" + std::to_string(port);
        execlp("WebKitWebDriver", "WebKitWebDriver", port_argument.c_str(), "--host=127.0.0.1", nullptr);
        // Reached only if execlp fails. _exit ends the child without running the exit handlers it
        // shares with the test process.
        _exit(127);
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    bool ready = false;
    // A refused connection gives status 0 and counts as not ready yet; the short timeout keeps one
    // stuck try from using up the wait.
    for (int i = 0; i < 200 && !ready; ++i) {
        ready = request("GET", base + "/status", nullptr, 2).status == 200;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << "WebKitWebDriver did not start";

    J capabilities = {{"capabilities",
                       {{"alwaysMatch",
                         {{"webkitgtk:browserOptions", {{"binary", LW_PROGRAM}, {"args", {"--automation"}}}}}}}}};
    // Allowed longer than the other calls, because the driver starts the program before it
    // answers.
    Answer session = request("POST", base + "/session", capabilities, 120);
    ASSERT_EQ(session.status, 200) << session.body.dump();
    const std::string id = session.body["value"]["sessionId"].get<std::string>();
    const std::string at = base + "/session/" + id;

    std::string title;
    // The title may not be set at first; an answer without a string counts as empty and is asked
    // for again.
    for (int i = 0; i < 200 && title != "Larkwhistle"; ++i) {
        Answer answer = request("GET", at + "/title");
        title = answer.body["value"].is_string() ? answer.body["value"].get<std::string>() : "";
        if (title != "Larkwhistle") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(title, "Larkwhistle");
    EXPECT_EQ(request("GET", at + "/url").body["value"], "larkwhistle://localhost/index.html");

    // Two animation frames, so that the screenshot shows the painted page;
    // then a point no one can see changes at each frame: WebKit answers a
    // screenshot when the page next paints, and a page painted without
    // compositing (no GPU) at rest never would.
    request("POST", at + "/execute/async",
            {{"script",
              "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => {"
              " const dot = document.createElement('div');"
              " dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px';"
              " document.documentElement.append(dot); let odd = false;"
              " const step = () => { odd = !odd; dot.style.background = odd ? 'rgba(0,0,0,0.004)' : 'transparent';"
              " requestAnimationFrame(step); }; step(); done(1); }));"},
             {"args", J::array()}});
    Answer shot = request("GET", at + "/screenshot");
    ASSERT_EQ(shot.status, 200);
    gsize size = 0;
    guchar* png = g_base64_decode(shot.body["value"].get<std::string>().c_str(), &size);
    // An assertion that ends the test, since the next line reads eight bytes, the length of the
    // PNG signature, without checking.
    ASSERT_GT(size, 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(png), 8), "\x89PNG\r\n\x1a\n");
    std::filesystem::path saved = std::filesystem::path(LW_BINARY_DIR) / "tests" / "webdriver-main-window.png";
    // The picture stays in the build directory after the run and replaces the one from the run
    // before.
    std::ofstream(saved, std::ios::binary).write(reinterpret_cast<char*>(png), std::streamsize(size));
    g_free(png);

    EXPECT_EQ(request("DELETE", at).status, 200);
    kill(driver, SIGTERM);
    // Reaps the child, so that no zombie process is left behind.
    waitpid(driver, nullptr, 0);
}

}  // namespace
}  // namespace lw::test
