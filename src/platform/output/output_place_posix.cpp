// How the result takes the output's place on POSIX systems (Linux): renamed over it with what
// was set on it, or written into it with the earlier content kept whole meanwhile.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/folder_entries_posix.h"
#include "platform/output/output_place.h"

namespace {

// Whether the file is append-only or immutable (chattr +a, +i): neither written over nor
// replaced, even by root.
bool append_only_or_immutable(int folder, const std::string& name) {
    const int file = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    int flags = 0;
    const bool known = ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    close(file);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

OutputPlacement placement_at(int folder, const std::string& name, struct stat& file) {
    if (fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        return OutputPlacement::create;
    }
    struct stat place {};
    if (fstat(folder, &place) != 0) {
        return OutputPlacement::refused;
    }
    // In a sticky folder only the owners of a file and of the folder may replace it.
    const uid_t user = geteuid();
    const bool sticky_keeps_it =
        (place.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && place.st_uid != user;
    // A link is replaced itself, as a rename replaces it; the file it leads to is left as it was.
    // Another user's link in a sticky folder is neither replaced nor followed.
    if (S_ISLNK(file.st_mode)) {
        return sticky_keeps_it ? OutputPlacement::refused : OutputPlacement::replace;
    }
    // Write protection is the owner's wish, which even root's run keeps.
    if ((file.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 ||
        append_only_or_immutable(folder, name)) {
        return OutputPlacement::refused;
    }
    // A file mounted on its own, from another file system or from this one (a bind mount).
    const bool mounted_on_its_own =
        file.st_dev != place.st_dev ||
        mount_of_entry(folder, name.c_str()) != mount_of_entry(folder, "");
    if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0 || sticky_keeps_it ||
        mounted_on_its_own) {
        return OutputPlacement::write_in_place;
    }
    return OutputPlacement::replace;
}

// The earlier output's extended attributes (a catalogue's ratings and tags, its ACL as
// system.posix_acl_access) onto the result; those we may not set (security labels, another
// user's) are left.
void copy_extended_attributes(int from, int to) {
    const ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0) {
        return;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = flistxattr(from, names.data(), names.size());
    for (std::size_t start = 0; listed > 0 && start < static_cast<std::size_t>(listed);) {
        const std::string name = names.c_str() + start;
        start += name.size() + 1;
        const ssize_t value_size = fgetxattr(from, name.c_str(), nullptr, 0);
        if (value_size < 0) {
            continue;
        }
        std::string value(static_cast<std::size_t>(value_size), '\0');
        const ssize_t got = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0);
        }
    }
}

// What the earlier output's owner set on it, as the run found it at its start, onto the result:
// its owner and group first (a change of owner clears the set-id bits that the mode restores), its
// mode, its attributes. Another who swaps the output for a file of their own meanwhile gives the
// result nothing of theirs.
void take_what_was_set_on(const OutputSpot& output, int result) {
    const int earlier_file = static_cast<int>(output.earlier);
    struct stat earlier {};
    if (earlier_file < 0 || fstat(earlier_file, &earlier) != 0 || !S_ISREG(earlier.st_mode)) {
        return;
    }
    if (fchown(result, earlier.st_uid, earlier.st_gid) != 0) {
        (void)!fchown(result, static_cast<uid_t>(-1), earlier.st_gid);
    }
    // Held by its path alone where it could not be read (O_PATH): no attributes can be read.
    const bool readable = (fcntl(earlier_file, F_GETFL) & O_PATH) == 0;
    // The result was made with what its folder hands down (a default ACL): an earlier output
    // without an ACL of its own stays without one, so that nothing is granted that was not.
    constexpr const char* access_acl = "system.posix_acl_access";
    if (!readable || (fgetxattr(earlier_file, access_acl, nullptr, 0) < 0 && errno == ENODATA)) {
        fremovexattr(result, access_acl);
    }
    fchmod(result, earlier.st_mode & 07777);
    if (readable) {
        copy_extended_attributes(earlier_file, result);
    }
}

// Some file systems cannot flush a folder (EINVAL): their renames are as durable as they get.
unsigned long flush_folder(int folder) {
    return fsync(folder) == 0 || errno == EINVAL ? 0 : static_cast<unsigned long>(errno);
}

unsigned long copy_into(int source, int target) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = read(source, buffer.data(), buffer.size());
        if (got <= 0) {
            return got < 0 ? static_cast<unsigned long>(errno) : 0;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t wrote =
                write(target, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (wrote < 0) {
                return static_cast<unsigned long>(errno);
            }
            written += wrote;
        }
    }
}

// The whole of one file over the whole of another, flushed: written over what the target held,
// and cut to its new length only at the end, so that the room it had, and the room reserved for
// it, stay its own throughout (cut first, another program could take them meanwhile, and a full
// disk would leave the target cut).
unsigned long copy_whole(int source, int target) {
    if (lseek(source, 0, SEEK_SET) != 0 || lseek(target, 0, SEEK_SET) != 0) {
        return static_cast<unsigned long>(errno);
    }
    const unsigned long error_number = copy_into(source, target);
    if (error_number != 0) {
        return error_number;
    }
    const off_t end = lseek(target, 0, SEEK_CUR);
    if (end < 0 || ftruncate(target, end) != 0) {
        return static_cast<unsigned long>(errno);
    }
    return fsync(target) == 0 ? 0 : static_cast<unsigned long>(errno);
}

// Room for bytes in the file, taken before it is cut (where the file system cannot reserve it,
// told by its free space): a full disk found then leaves the file whole.
unsigned long reserve_room(int file, std::uint64_t bytes) {
    if (bytes == 0 || fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return static_cast<unsigned long>(errno);
    }
    struct statvfs system {};
    struct stat status {};
    if (fstatvfs(file, &system) != 0 || fstat(file, &status) != 0) {
        return 0;  // unknown: the write will tell
    }
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(system.f_bavail) * system.f_frsize;
    return free_bytes + static_cast<std::uint64_t>(status.st_size) >= bytes ? 0 : ENOSPC;
}

// The output as the run found it at its start, opened for writing (and reading, where we may)
// without following a link: -1 with errno set, ESTALE where another file stands there now.
int open_output_found_at_start(int folder, const std::string& name, std::uint64_t volume,
                               std::uint64_t file, bool& readable) {
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int target = openat(folder, name.c_str(), O_RDWR | flags);
    // One we may write but not read (a drop box) has no earlier content we could keep.
    readable = target >= 0;
    if (!readable && errno == EACCES) {
        target = openat(folder, name.c_str(), O_WRONLY | flags);
    }
    if (target < 0) {
        return -1;
    }
    struct stat opened {};
    if (fstat(target, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<std::uint64_t>(opened.st_dev) != volume ||
        static_cast<std::uint64_t>(opened.st_ino) != file) {
        close(target);
        errno = ESTALE;
        return -1;
    }
    return target;
}

std::uint64_t size_of(int file) {
    struct stat status {};
    return fstat(file, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The earlier content of the output, copied whole and flushed into the held folder under the
// name that says so; 0 or the system's error number, with no copy of that name left on failure.
unsigned long copy_earlier_content(int target, int folder) {
    const std::string draft = std::string(earlier_output_copy) + ".draft";
    const int copy = openat(folder, draft.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (copy < 0) {
        return static_cast<unsigned long>(errno);
    }
    unsigned long error_number = copy_whole(target, copy);
    close(copy);
    if (error_number == 0 && renameat(folder, draft.c_str(), folder, earlier_output_copy) != 0) {
        error_number = static_cast<unsigned long>(errno);
    }
    if (error_number != 0) {
        unlinkat(folder, draft.c_str(), 0);
        return error_number;
    }
    error_number = flush_folder(folder);
    if (error_number != 0) {
        unlinkat(folder, earlier_output_copy, 0);
    }
    return error_number;
}

// The copy back into the output after a failed write; where it cannot go back, it is moved
// beside the held folder (or, failing that, stays in it) and earlier_kept_as names it.
void put_earlier_content_back(int target, const HeldFolder& folder, const std::string& output_name,
                              std::string& earlier_kept_as) {
    const int held = static_cast<int>(folder.folder);
    const int copy = openat(held, earlier_output_copy, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool back = copy >= 0 && copy_whole(copy, target) == 0;
    if (copy >= 0) {
        close(copy);
    }
    if (back) {
        unlinkat(held, earlier_output_copy, 0);
        flush_folder(held);
        return;
    }
    const std::string kept_name = kept_earlier_output_name(folder.name, output_name);
    const int place = static_cast<int>(folder.place);
    if (renameat2(held, earlier_output_copy, place, kept_name.c_str(), RENAME_NOREPLACE) == 0) {
        flush_folder(place);
        earlier_kept_as =
            folder.path.substr(0, folder.path.size() - folder.name.size()) + kept_name;
    } else {
        earlier_kept_as = folder.path + "/" + earlier_output_copy;
    }
}

// Into the very file the run found at its start, only once the disk has room for it, and with
// the earlier content copied whole into the held folder first, so that whatever happens while it
// is written (a failure, a kill, a power cut) leaves one of the two whole.
unsigned long write_into_output(int source, const OutputSpot& output, const HeldFolder& folder,
                                std::string& earlier_kept_as) {
    bool readable = false;
    const int target = open_output_found_at_start(static_cast<int>(output.folder), output.name,
                                                  output.volume, output.file, readable);
    if (target < 0) {
        return static_cast<unsigned long>(errno);
    }
    const int held = static_cast<int>(folder.folder);
    // The result is flushed first, so that a later run that finds the copy can tell whether the
    // output holds the result whole.
    unsigned long error_number = fsync(source) == 0 ? 0 : static_cast<unsigned long>(errno);
    if (error_number == 0) {
        error_number = reserve_room(target, size_of(source));
    }
    if (error_number == 0 && readable) {
        error_number = copy_earlier_content(target, held);
        if (error_number == 0) {
            error_number = copy_whole(source, target);
            if (error_number != 0) {
                put_earlier_content_back(target, folder, output.name, earlier_kept_as);
            } else if (unlinkat(held, earlier_output_copy, 0) == 0) {
                flush_folder(held);
            }
        }
    } else if (error_number == 0) {
        error_number = copy_whole(source, target);
    }
    close(target);
    return error_number;
}

}  // namespace

OutputSpot hold_output_spot(const std::string& output) {
    OutputSpot spot;
    spot.path = output;
    const std::size_t slash = output.rfind('/');
    spot.name = slash == std::string::npos ? output : output.substr(slash + 1);
    const int folder = open_folder(folder_part(output));
    if (folder < 0) {
        return spot;
    }
    spot.folder = folder;
    struct stat file {};
    spot.placement = placement_at(folder, spot.name, file);
    if (spot.placement == OutputPlacement::write_in_place) {
        spot.volume = static_cast<std::uint64_t>(file.st_dev);
        spot.file = static_cast<std::uint64_t>(file.st_ino);
    }
    if (spot.placement == OutputPlacement::replace) {
        int earlier = openat(folder, spot.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (earlier < 0) {
            earlier = openat(folder, spot.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        struct stat opened {};
        if (earlier >= 0 && (fstat(earlier, &opened) != 0 || !same_identity(opened, file))) {
            close(earlier);
            earlier = -1;
        }
        spot.earlier = earlier;
    }
    return spot;
}

void release_output_spot(OutputSpot& spot) {
    for (long long* handle : {&spot.folder, &spot.earlier}) {
        if (*handle >= 0) {
            close(static_cast<int>(*handle));
        }
        *handle = -1;
    }
}

OutputPlacement placement_now(const OutputSpot& spot) {
    struct stat file {};
    return spot.folder < 0 ? OutputPlacement::refused
                           : placement_at(static_cast<int>(spot.folder), spot.name, file);
}

OutputPlacement output_placement(const std::string& output) {
    OutputSpot spot = hold_output_spot(output);
    const OutputPlacement placement = spot.placement;
    release_output_spot(spot);
    return placement;
}

unsigned long put_result_in_place(const HeldFolder& folder, const std::string& name,
                                  const OutputSpot& output, std::string& earlier_kept_as) {
    const int result =
        openat(static_cast<int>(folder.folder), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (result < 0) {
        return static_cast<unsigned long>(errno);
    }
    unsigned long error_number = 0;
    if (output.placement == OutputPlacement::write_in_place) {
        error_number = write_into_output(result, output, folder, earlier_kept_as);
        close(result);
        return error_number;
    }
    if (output.placement == OutputPlacement::replace) {
        take_what_was_set_on(output, result);
    }
    error_number = fsync(result) == 0 ? 0 : static_cast<unsigned long>(errno);
    close(result);
    if (error_number == 0 && renameat(static_cast<int>(folder.folder), name.c_str(),
                                      static_cast<int>(output.folder), output.name.c_str()) != 0) {
        error_number = static_cast<unsigned long>(errno);
    }
    return error_number != 0 ? error_number : flush_folder(static_cast<int>(output.folder));
}
