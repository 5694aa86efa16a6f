#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "fake_os.h"

std::vector<std::string> tool_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string path_as_known(const std::string& path) {
    // "/proc/" digits "/fd/" digits, then the end or "/".
    const std::string proc = "/proc/";
    const std::size_t fd = path.find("/fd/", proc.size());
    // The first non-digit after "/proc/" must be the very start of "/fd/", so that names such as
    // /proc/self/fd/5 are left as they are.
    if (path.rfind(proc, 0) != 0 || fd == std::string::npos ||
        path.find_first_not_of("0123456789", proc.size()) != fd) {
        return path;
    }
    // In /proc/12/fd/5/a.tif, fd is 8 and end is 13: the link read is /proc/12/fd/5, and /a.tif is
    // put back behind its target.
    const std::size_t end = path.find_first_not_of("0123456789", fd + 4);
    const std::size_t link_end = end == std::string::npos ? path.size() : end;
    if (link_end == fd + 4 || (end != std::string::npos && path[end] != '/')) {
        return path;
    }
    char target[4096];
    const ssize_t size = readlink(path.substr(0, link_end).c_str(), target, sizeof target);
    if (size <= 0) {
        return path;
    }
    return std::string(target, static_cast<std::size_t>(size)) + path.substr(link_end);
}

std::string raw_command_line() {
    return "";
}

// Reads to the end instead of asking for a size, which /proc files report as 0. A file that cannot
// be opened reads as empty.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool rename_path(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void append_file(const std::string& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        std::exit(2);
    }
    std::fclose(file);
}

void write_output(const std::string& text) {
    std::size_t done = 0;
    // A pipe may take only part of the text: if 4 of 10 bytes went, the next write starts at
    // offset 4 with the other 6.
    while (done < text.size()) {
        const ssize_t wrote = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            std::exit(3);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// Gives up after 5000 rounds of at least a millisecond, so a stuck reader cannot hang the tool. If
// the descriptor cannot be asked, it returns at once.
void wait_until_read() {
    // Both ends of a pipe report how much it holds.
    for (int waited_ms = 0; waited_ms < 5000; ++waited_ms) {
        int pending = 0;
        if (ioctl(STDOUT_FILENO, FIONREAD, &pending) != 0 || pending == 0) {
            return;
        }
        pause_ms(1);
    }
}

void pause_ms(long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string inherited_handle_target() {
    const char* value = std::getenv("FOCUS_STACKER_TEST_HANDLE");
    if (value == nullptr) {
        return "";
    }
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::string(value);
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length <= 0 ? "" : std::string(target, static_cast<std::size_t>(length));
}

std::string open_descriptors() {
    // Keyed by number because the folder lists entries in no promised order; as integers, 9 sorts
    // before 10.
    std::map<int, std::string> targets;
    DIR* listing = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // The dot entries are ruled out first, as std::stoi throws on them. The listing's own
        // descriptor exists only during this call and would be a false finding.
        if (name == "." || name == ".." || std::stoi(name) == dirfd(listing)) {
            continue;
        }
        char target[4096];
        const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
        targets[std::stoi(name)] =
            std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    closedir(listing);
    std::string lines;
    for (const auto& [descriptor, target] : targets) {
        lines += std::to_string(descriptor) + " " + target + "\n";
    }
    return lines;
}

std::string signal_state() {
    std::istringstream status(read_file("/proc/self/status"));
    std::string lines;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
            lines += line + "\n";
        }
    }
    return lines;
}

void start_sleeper(const std::string& mention) {
    if (fork() == 0) {
        // The text after the script becomes the shell's $0: it shows in the command line but is
        // not run.
        execl("/bin/sh", "sh", "-c", "sleep 30", mention.c_str(), static_cast<char*>(nullptr));
        // Reached only if the shell cannot be started. _exit keeps the child from flushing the
        // parent's copied stdio buffers or running its exit handlers.
        _exit(127);
    }
}

void take_memory_in_group(const std::string& group_folder) {
    std::ofstream(group_folder + "/cgroup.procs") << getpid() << std::endl;
    constexpr std::size_t block = 16 << 20;
    std::vector<char*> taken;
    for (;;) {
        char* memory = static_cast<char*>(std::malloc(block));
        if (memory == nullptr) {
            std::abort();
        }
        std::memset(memory, 1, block);
        taken.push_back(memory);
    }
}

void kill_self() {
    std::raise(SIGKILL);
    std::abort();
}

void crash() {
    // A sanitizer's own handler would otherwise turn the signal into an exit status.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    // A blocked SIGSEGV only becomes pending and raise returns; abort then still ends the process
    // by a signal.
    std::abort();
}
