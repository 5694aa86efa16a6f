// Who a run is, and whether it is still alive, on POSIX systems (Linux).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/users/run_owner.h"

namespace {

std::string first_line_of(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string host_name() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string("host ") + name : "host unknown";
}

std::string boot_id() {
    return first_line_of("/proc/sys/kernel/random/boot_id");
}

// The process's state and start (clock ticks from boot) from its stat line; empty when it
// cannot be read.
struct ProcessStat {
    std::string state;
    std::string started;
};

ProcessStat process_stat(unsigned long process) {
    const std::string stat = first_line_of(("/proc/" + std::to_string(process) + "/stat").c_str());
    // The command's name, in parentheses, may hold spaces; the fields after it do not.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return {};
    }
    std::istringstream fields(stat.substr(name_end + 1));
    ProcessStat result;
    std::string field;
    // After the name: the state is field 3, the start time field 22.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3) {
            result.state = field;
        }
    }
    if (fields) {
        result.started = field;
    }
    return result;
}

// The boot and the clock ticks from boot to the process's start: a number reused by a later
// process, in this boot or a later one, gives another stamp. Empty when it cannot be read.
std::string start_stamp(unsigned long process) {
    const std::string boot = boot_id();
    const std::string started = process_stat(process).started;
    return boot.empty() || started.empty() ? "" : boot + " " + started;
}

std::string namespace_link(const char* path) {
    char target[128] = {};
    const ssize_t length = readlink(path, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// "pid:[4026531836] time:[4026531834]": the namespaces this run's number and start are in.
std::string own_namespaces() {
    std::string namespaces = namespace_link("/proc/self/ns/pid");
    const std::string time = namespace_link("/proc/self/ns/time");
    if (!time.empty()) {
        namespaces += (namespaces.empty() ? "" : " ") + time;
    }
    return namespaces;
}

// The processes the process started that have not been reaped, from each of its threads.
std::vector<unsigned long> children_of(unsigned long process) {
    std::vector<unsigned long> children;
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) {
        return children;
    }
    while (const dirent* task = readdir(folder)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        std::ifstream list(tasks + "/" + task->d_name + "/children");
        unsigned long child = 0;
        while (list >> child) {
            children.push_back(child);
        }
    }
    closedir(folder);
    return children;
}

std::uint64_t resident_bytes(unsigned long process) {
    std::ifstream statm("/proc/" + std::to_string(process) + "/statm");
    std::uint64_t size = 0;
    std::uint64_t resident_pages = 0;
    if (!(statm >> size >> resident_pages)) {
        return 0;
    }
    return resident_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A tree of processes is shallow; the depth only guards against a loop read across reused numbers.
std::uint64_t resident_bytes_below(unsigned long process, int depth) {
    std::uint64_t bytes = 0;
    for (const unsigned long child : children_of(process)) {
        bytes += resident_bytes(child) + (depth > 0 ? resident_bytes_below(child, depth - 1) : 0);
    }
    return bytes;
}

}  // namespace

RunOwner this_run_owner() {
    std::string machine = first_line_of("/etc/machine-id");
    if (machine.empty()) {
        machine = first_line_of("/var/lib/dbus/machine-id");
    }
    const auto process = static_cast<unsigned long>(getpid());
    return RunOwner{machine.empty() ? host_name() : machine, process, start_stamp(process),
                    boot_id(), own_namespaces()};
}

bool run_may_be_alive_here(const RunOwner& owner) {
    const auto process = static_cast<pid_t>(owner.process);
    if (process <= 0 || static_cast<unsigned long>(process) != owner.process) {
        return false;
    }
    if (kill(process, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A process of that number exists (or one we may not signal): it is the owner unless it has
    // ended (a zombie waiting for its parent) or its start says otherwise. Where that cannot be
    // read (a hidden /proc), it may be.
    const std::string state = process_stat(owner.process).state;
    if (state == "Z" || state == "X" || state == "x") {
        return false;
    }
    const std::string started = start_stamp(owner.process);
    return started.empty() || owner.started.empty() || started == owner.started;
}

bool run_is_stopped_here(const RunOwner& owner) {
    // "T" stopped by a signal, "t" held by a tracer.
    const std::string state = process_stat(owner.process).state;
    return (state == "T" || state == "t") && start_stamp(owner.process) == owner.started;
}

std::uint64_t memory_taken_by_tools_of(const RunOwner& owner) {
    return start_stamp(owner.process) == owner.started ? resident_bytes_below(owner.process, 8) : 0;
}
