/*
 * Keeps the driver's small state files in one private directory. Each operation first calls open,
 * which makes the directory (only for write) or finds it, refuses a link, a non-directory or one
 * owned by someone else, and tightens its mode to 0700. The returned descriptor anchors the later
 * openat, renameat and unlinkat calls, so every name is resolved inside the directory that was
 * checked. read caps the size and refuses a file that grows while it is read; write renames a
 * synced temporary file over the old one.
 */
#include "driver/state_directory.h"

#include "platform/file_descriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::driver {

namespace {

// Reads errno when called, so it must come before any later system call can change errno.
std::string systemError() { return std::strerror(errno); }

}  // namespace

std::filesystem::path StateDirectory::userPath() {
    // A relative XDG_STATE_HOME is ignored; an unset or empty HOME falls back to "/", giving
    // /.local/state/korvane.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::filesystem::path(state) / "korvane";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local" / "state" / "korvane";
}

int StateDirectory::open(bool create, std::string& error) const {
    error.clear();
    if (create) {
        // Parents made here are private too; ones that exist are the user's own business.
        std::filesystem::path partial;
        // For /home/u/.local/state/korvane this makes "/", "/home", "/home/u", "/home/u/.local"
        // and "/home/u/.local/state" in turn; EEXIST is passed over, and any other failure stops
        // the loop and leaves the final mkdir to report it.
        for (const auto& part : path_.parent_path()) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) break;
        }
        // An existing entry is accepted here because the open and fstat below decide whether it is
        // usable.
        if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "Cannot make " + path_.string() + " (" + systemError() + ").";
            return -1;
        }
    }
    // O_NOFOLLOW makes a symbolic link at the last component fail, and O_DIRECTORY refuses
    // anything but a directory.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing directory while not creating is not an error: -1 with `error` empty, which
        // read and remove treat as absent.
        if (errno != ENOENT || create) error = "Cannot open " + path_.string() + " (" + systemError() + ").";
        return -1;
    }
    struct stat info {};
    // Checked on the open descriptor rather than the path, so the checks cover exactly the
    // directory that is used.
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        ::close(fd);
        error = path_.string() + " is not a directory of this user's.";
        return -1;
    }
    // Any group or other bit leads to 0700; for example 0755 becomes 0700.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        error = "Cannot make " + path_.string() + " private (" + systemError() + ").";
        return -1;
    }
    return fd;
}

StateDirectory::Read StateDirectory::read(const char* name, std::size_t maxBytes) const {
    Read result;
    std::string error;
    const platform::FileDescriptor directory(open(false, error));
    if (!directory) {
        // A missing directory leaves the result absent.
        if (!error.empty()) result = {Read::Outcome::unusable, {}, error};
        return result;
    }
    // O_NONBLOCK keeps the open of a FIFO from blocking before fstat refuses it.
    const platform::FileDescriptor file(
        ::openat(directory.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        // Only ENOENT counts as absent; a symbolic link fails through O_NOFOLLOW and is unusable.
        if (errno != ENOENT) result = {Read::Outcome::unusable, {}, "it cannot be opened (" + systemError() + ")"};
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
        return {Read::Outcome::unusable, {}, "it is not a regular file of this user's"};
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (std::size_t(info.st_size) > maxBytes)
        return {Read::Outcome::unusable, {}, "it is larger than " + std::to_string(maxBytes) + " bytes"};
    // One byte more than the size said: a file that grew meanwhile is refused, not cut short.
    std::string text(std::size_t(info.st_size) + 1, '\0');
    std::size_t have = 0;
    // For a 10-byte file the buffer holds 11: reads of 10 and then 0 give have == 10; a file that
    // grew yields 11 and is refused below, and a file that shrank yields the shorter text.
    while (have < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {Read::Outcome::unusable, {}, "it cannot be read (" + systemError() + ")"};
        if (got == 0) break;
        have += std::size_t(got);
    }
    if (have > std::size_t(info.st_size)) return {Read::Outcome::unusable, {}, "it changed while it was read"};
    text.resize(have);
    return {Read::Outcome::read, std::move(text), {}};
}

std::string StateDirectory::write(const char* name, const std::string& text) const {
    std::string error;
    const platform::FileDescriptor directory(open(true, error));
    if (!directory) return error;
    // The process id and this counter give each call its own temporary name, such as
    // ".name.1234.0"; O_EXCL then refuses a name that already exists instead of reusing it.
    static std::atomic<unsigned> counter{0};
    const std::string temporary = "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    const platform::FileDescriptor file(
        ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return "Cannot save " + (path_ / name).string() + " (" + systemError() + ").";
    std::size_t done = 0;
    // fchmod sets exactly 0600, whatever the umask did to the creation mode.
    bool written = ::fchmod(file.get(), 0600) == 0;
    while (written && done < text.size()) {
        const ssize_t wrote = ::write(file.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin.
        written = wrote > 0;
        if (written) done += std::size_t(wrote);
    }
    // fsync comes before the rename so that the name never points at a file whose data has not yet
    // reached storage.
    written = written && ::fsync(file.get()) == 0;
    // On any failure the temporary file is removed and the old file stays; the reason is taken
    // first because unlinkat may change errno.
    if (!written || ::renameat(directory.get(), temporary.c_str(), directory.get(), name) != 0) {
        const std::string reason = systemError();
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return "Cannot save " + (path_ / name).string() + " (" + reason + ").";
    }
    return {};
}

std::string StateDirectory::remove(const char* name) const {
    std::string error;
    const platform::FileDescriptor directory(open(false, error));
    // A missing directory means there is nothing to remove.
    if (!directory) return error.empty() ? std::string() : "Cannot remove " + (path_ / name).string() + " (" + error + ").";
    if (::unlinkat(directory.get(), name, 0) != 0 && errno != ENOENT)
        return "Cannot remove " + (path_ / name).string() + " (" + systemError() + ").";
    return {};
}

std::string StateDirectory::setAside(const char* name) const {
    std::string error;
    const platform::FileDescriptor directory(open(false, error));
    const std::string bad = std::string(name) + ".bad";
    // renameat replaces an earlier name.bad; when the directory open failed, its own error is
    // used, otherwise the errno of the failed rename.
    if (!directory || ::renameat(directory.get(), name, directory.get(), bad.c_str()) != 0)
        return "It could not be set aside (" + (error.empty() ? systemError() : error) + ").";
    return "It was set aside as " + (path_ / bad).string() + ".";
}

}  // namespace korvane::driver
