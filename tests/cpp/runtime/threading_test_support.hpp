#pragma once
// Small helpers shared by the thread-pool tests.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <thread>

namespace threading_test {

/// A one-shot gate: tasks block in pass() until open() is called.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

/// Exit status of a child process, or -1 when it was still running after
/// `limit` (it is then killed) or ended by a signal.
inline int wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// In a forked child: make every new thread ask for a 256 MB stack and
/// return an address-space limit that leaves room for about two of them
/// beyond what the process maps now, so the third thread creation fails.
/// Exits the child with status 10 when the default stack size cannot be set.
/// The hard limit in the result is the current one.
inline rlimit limit_leaving_room_for_two_big_stacks() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
    if (pthread_setattr_default_np(&attr) != 0) _exit(10);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // The hard limit stays as the runner set it (a process cannot raise it
    // again); the soft limit never exceeds it.
    rlimit saved{};
    if (getrlimit(RLIMIT_AS, &saved) != 0) _exit(11);
    rlim_t room = used + (rlim_t{600} << 20);
    if (saved.rlim_max != RLIM_INFINITY && room > saved.rlim_max) room = saved.rlim_max;
    return rlimit{room, saved.rlim_max};
}

}  // namespace threading_test

// Address-space limits do not mix with sanitizer shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVO_UNDER_SANITIZER 1
#endif
#endif
