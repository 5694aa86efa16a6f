// Small files rewritten under a lock on POSIX systems (Linux).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/files/folder_entries_posix.h"
#include "platform/markers_and_locks/locked_file.h"

namespace {

// How long a run waits for another to let the locked file go: each holds it for a moment only.
constexpr std::chrono::seconds longest_lock_wait{10};

// The file at the path, opened and locked, and still the one the path names: another run may
// have removed it (emptied) between our open and our lock. Only a regular file of ours with one
// name: a hard link planted under that name would have us write another file.
int open_locked_file(const std::string& path, const std::function<bool()>& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + longest_lock_wait;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int file =
            open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (file < 0) {
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        bool locked = fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      opened.st_uid == geteuid() && opened.st_nlink == 1;
        while (locked && flock(file, LOCK_EX | LOCK_NB) != 0) {
            constexpr useconds_t pause_us = 10000;
            locked = errno == EWOULDBLOCK && !give_up() &&
                     std::chrono::steady_clock::now() < deadline && usleep(pause_us) == 0;
        }
        if (!locked) {
            close(file);
            return -1;
        }
        if (lstat(path.c_str(), &named) == 0 && same_identity(named, opened)) {
            return file;
        }
        close(file);
    }
    return -1;
}

}  // namespace

bool change_locked_file(const std::string& path,
                        const std::function<std::string(const std::string&)>& change,
                        const std::function<bool()>& give_up) {
    const int file = open_locked_file(path, give_up);
    if (file < 0) {
        return false;
    }
    std::string text(largest_locked_file + 1, '\0');
    std::size_t size = 0;
    for (ssize_t got;
         size < text.size() && (got = read(file, text.data() + size, text.size() - size)) > 0;) {
        size += static_cast<std::size_t>(got);
    }
    const bool cut = size > largest_locked_file;
    text.resize(std::min(size, largest_locked_file));
    const std::string new_text = change(text);
    // Removed while still locked, so that whoever waits for the lock opens a new one.
    const bool changed =
        new_text.empty()
            ? unlink(path.c_str()) == 0
            : (new_text == text && !cut) ||
                  (ftruncate(file, 0) == 0 && pwrite(file, new_text.data(), new_text.size(), 0) ==
                                                  static_cast<ssize_t>(new_text.size()));
    close(file);  // lets the lock go
    return changed;
}
