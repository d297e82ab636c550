// tests/peers/token_endpoint.py on 127.0.0.1 over HTTPS with the test CA: a
// scripted HTTP answer (or one per path), and every request it received.
#pragma once

#include "json_lines.hpp"
#include "peers.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace lw::test {

class TokenEndpoint {
public:
    TokenEndpoint()
        : process_({std::string(LW_SOURCE_DIR) + "/tests/peers/token_endpoint.py", "--dir", dir_.path().string(),
                    "--tls-dir", test_ca().dir.string(), "--script", (dir_.path() / "script.json").string()},
                   dir_.path() / "token.log") {}
    uint16_t port() const { return process_.ready_port("port"); }
    std::string url(const std::string& path = "/token") const {
        return "https://127.0.0.1:" + process_.ready("port") + path;
    }
    void answer(const nlohmann::json& script) { std::ofstream(dir_.path() / "script.json") << script.dump(); }
    std::vector<nlohmann::json> requests() const { return read_json_lines(dir_.path() / "requests.log"); }

private:
    TempDir dir_;
    PeerProcess process_;
};

}  // namespace lw::test
