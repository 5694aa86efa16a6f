// The running user on POSIX systems (Linux).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/users/running_user.h"

std::string private_runtime_folder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (folder == nullptr || *folder != '/' || lstat(folder, &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return "";
    }
    return folder;
}

std::string user_tag() {
    return std::to_string(geteuid());
}
