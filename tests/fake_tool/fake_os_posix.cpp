#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_os.h"

std::vector<std::string> tool_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string raw_command_line() {
    return "";
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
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
    while (done < text.size()) {
        const ssize_t wrote = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            std::exit(3);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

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

void crash() {
    // A sanitizer's own handler would otherwise turn the signal into an exit status.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();
}
