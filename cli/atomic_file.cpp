// Replacing a file whole, with the ending signals held while the temporary file exists.
#include "atomic_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace orinth::cli {
namespace {

// Holds back Ctrl-C (and the other ending signals) while it lives: the temporary file is either
// renamed or removed before a pending signal ends the program.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

std::string random_suffix() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy source: the pid and the clock still make a collision unlikely, and O_EXCL
        // makes one harmless.
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        now ^= static_cast<std::uint64_t>(::getpid()) << 32;
        std::memcpy(bytes, &now, sizeof bytes);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// Writes all of `text` to `fd`; 0, or the error that stopped it.
int write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A device or a pipe at `path` (`--out /dev/null`, a FIFO a reader waits on) is written where it
// is: renaming a file over it would put a regular file in the device's place.
Result<void> write_in_place(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("cannot write " + path + ": " + std::strerror(errno));
    int error = write_whole(fd, text);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail("cannot write " + path + ": " + std::strerror(error));
    return {};
}

}  // namespace

// Writes the file next to its final place and renames it there, so a reader (the Lens page
// reloading a log, an editor watching a program) never sees half a file. The temporary name is
// random and created exclusively: a file or symlink someone planted under it is never opened, let
// alone written through.
Result<void> write_file_atomically(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode)) return write_in_place(path, text);
        if (S_ISBLK(existing.st_mode) || S_ISSOCK(existing.st_mode))
            return fail("cannot write " + path + ": not a regular file");
    }
    EndingSignalsHeld held;
    auto failure = [&](int error) { return fail("cannot write " + path + ": " + std::strerror(error)); };
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = path + ".tmp-" + random_suffix();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return failure(errno);
    }
    if (fd < 0) return failure(EEXIST);
    // A new file's mode passes through the umask; a file that replaces another keeps its mode.
    if (mode && ::fchmod(fd, *mode) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return failure(error);
    }
    int error = write_whole(fd, text);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) == 0) return {};
    if (error == 0) error = errno;
    ::unlink(temporary.c_str());
    return failure(error);
}

}  // namespace orinth::cli
