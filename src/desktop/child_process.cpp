#include "desktop/child_process.hpp"

#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

    // Started with posix_spawn rather than GLib's spawn: that one waits for
    // its child's exec on a pipe it does not mark close-on-exec, and a web
    // process started by another thread at the same moment keeps that pipe
    // open for as long as it lives, so the wait never ended. posix_spawn
    // learns of the exec without a pipe, and the child gets only its three
    // standard descriptors.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    const int out_fd = pipe_fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The calling thread's blocked signals and the program's ignored ones
    // are not the child's business.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(out_fd);
        return std::nullopt;
    }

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
    if (timed_out) {
        LW_WARN("{} did not answer within {} ms and was stopped", argv[0], limit.count());
        return std::nullopt;
    }
    result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace lw::desktop
