// Owner markers held by a lock on POSIX systems (Linux).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/files/folder_entries_posix.h"
#include "platform/markers_and_locks/owner_marker.h"

OwnerMarker hold_owner_marker(const HeldFolder& folder, const std::string& name,
                              const std::string& text) {
    // Written and locked under another name first, so that no one sees it unlocked or empty, and
    // flushed, so that a power cut leaves it with what the run writes after it (a later run
    // learns from it what to put back).
    const int at = static_cast<int>(folder.folder);
    const std::string draft = name + ".draft";
    const int file =
        openat(at, draft.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return no_owner_marker;
    }
    if (flock(file, LOCK_EX) != 0 ||
        write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(file) != 0 || renameat(at, draft.c_str(), at, name.c_str()) != 0) {
        close(file);
        unlinkat(at, draft.c_str(), 0);
        return no_owner_marker;
    }
    return file;
}

OwnerMarker claim_abandoned_marker(const HeldFolder& folder, const std::string& marker_name,
                                   std::string& text) {
    // Opened for writing where it may be: NFS grants the lock only on such a file.
    const int at = static_cast<int>(folder.folder);
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int file = openat(at, marker_name.c_str(), O_RDWR | flags);
    if (file < 0 && (errno == EACCES || errno == EROFS)) {
        file = openat(at, marker_name.c_str(), O_RDONLY | flags);
    }
    if (file < 0) {
        return no_owner_marker;
    }
    std::array<char, 4096> content{};
    struct stat opened {};
    struct stat named {};
    // Ours, locked, and still the file of that name (not one that a claimer before us removed).
    const bool claimed = fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         opened.st_uid == geteuid() && flock(file, LOCK_EX | LOCK_NB) == 0 &&
                         entry_status(at, marker_name, named) && same_identity(opened, named);
    const ssize_t got = claimed ? read(file, content.data(), content.size()) : -1;
    if (got < 0) {
        close(file);
        return no_owner_marker;
    }
    text.assign(content.data(), static_cast<std::size_t>(got));
    return file;
}

void release_owner_marker(OwnerMarker marker) {
    if (marker != no_owner_marker) {
        close(static_cast<int>(marker));
    }
}
