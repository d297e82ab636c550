/*
 * Starts the invoke tool as a separate process on a test's own home, keyring bus and certificate
 * authority, and waits for it. start_invoke() returns as soon as the process is spawned, so a test
 * can act while it runs; the caller then passes the pid to wait_for_process(), which reaps it.
 */
#include "invoke_process.hpp"

#include "peers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

namespace lw::test {

pid_t start_invoke(const TempDir& home, const KeyringPeer& keyring, const std::string& command,
                   const std::string& args, const std::vector<std::string>& environment) {
    // This is the child's whole environment; nothing is inherited from the test process.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
                                    "SSL_CERT_FILE=" + test_ca().ca_file.string(), "HOME=" + home.path().string(),
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), environment.begin(), environment.end());
    // Holds pointers into the strings of `env`, so `env` must not change from here until the
    // spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(LW_BINARY_DIR) + "/tools/invoke";
    std::string name = command;
    std::string arguments = args;
    std::vector<char*> argv = {program.data(), name.data(), arguments.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string errors = (home / "invoke.err").string();
    // Appending keeps the error output of several runs on the same home.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + program);
    return pid;
}

// Returns the raw wait status, not the exit code: exit code 3 arrives as 768, and WEXITSTATUS
// gives the 3 back.
int wait_for_process(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace lw::test
