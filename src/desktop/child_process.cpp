#include "desktop/child_process.hpp"

#include "base/log.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::child_process";

}  // namespace

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    GPid pid = 0;
    gint out_fd = -1;
    GError* error = nullptr;
    gboolean started = g_spawn_async_with_pipes(
        nullptr, args.data(), nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
        &pid, nullptr, &out_fd, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (!started) return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    ChildOutput result;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{out_fd, POLLIN, 0};
        int ready = ::poll(&fd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = ::read(out_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, size_t(n));
    }
    ::close(out_fd);
    // A program that closed its output may still take its time to end.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!timed_out && std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            ::kill(pid, SIGKILL);
        }
        ::usleep(2000);
    }
    g_spawn_close_pid(pid);
    if (timed_out) {
        LW_WARN("{} did not answer within {} ms and was stopped", argv[0], limit.count());
        return std::nullopt;
    }
    result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace lw::desktop
