/*
 * Spawns the tool under /usr/bin/time with an environment built from scratch, waits for it, then
 * reads the figures that time wrote to a file under the home. Wall time is taken here, around the
 * spawn and the wait, so it includes the start of both programs; CPU time and the peak come from
 * the file. A result starts as failed and can turn ok only in the last step, so each early return
 * reports a failure.
 */
#include "invoke_run.hpp"

#include "invoke_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

Invoked run_invoke(const test::TempDir& home, const test::KeyringPeer& keyring, const std::string& command,
                   const std::string& args) {
    Invoked out;
    const std::string peak_file = (home / "peak.txt").string();
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
                                    "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> words = {"/usr/bin/time", "-f", "%M %U %S", "-o", peak_file,
                                      std::string(LW_BINARY_DIR) + "/tools/invoke", command, args};
    // These pointers aim into the strings of env and words, so neither vector may change once they
    // are taken. Both arrays end in a null pointer, as posix_spawn requires.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string errors = (home / "invoke.err").string();
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto started = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return out;
    const int status = test::wait_for_process(pid);
    out.seconds = since(started);
    std::ifstream peak(peak_file);
    double kilobytes = 0, user = 0, system = 0;
    // Without three readable numbers ok stays false, though seconds is already set.
    if (!(peak >> kilobytes >> user >> system)) return out;
    out.peak_mib = kilobytes / 1024.0;
    out.cpu_seconds = user + system;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

}  // namespace lw::bench
