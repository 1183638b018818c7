#pragma once
// Fixtures for tests of file writers and readers: a scratch directory, whole
// file helpers, open-descriptor counting and a child process with a time
// limit (for FIFOs that could block, and for resource limits).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kelvo_test {

/// A fresh directory under the system's temporary directory, removed with
/// its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-files-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    /// Names of the entries in the directory, sorted.
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.insert(e.path().filename().string());
        return out;
    }

private:
    std::string path_;
};

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline int countOpenFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

inline bool fdIsOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

/// Exit codes of a child body.
constexpr int kChildPass = 0;
constexpr int kChildSkip = 77;

/// Runs `body` in a forked child that is killed after `seconds`.  Returns the
/// child's exit code, or 128 + signal when a signal ended it (SIGALRM when
/// the time limit struck).
inline int runInChild(const std::function<int()>& body, unsigned seconds = 5) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            rc = 2;
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace kelvo_test
