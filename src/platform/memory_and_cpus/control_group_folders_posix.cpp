// The control group folders of this process, read from /proc/self/cgroup (Linux).

#include "platform/memory_and_cpus/control_group_folders.h"

#include <fstream>
#include <sstream>

namespace {

void visit_upwards(const std::string& mount, std::string group, ControlGroupVersion version,
                   const std::function<void(const std::string&, ControlGroupVersion)>& visit) {
    while (true) {
        visit(mount + group, version);
        if (group.empty() || group == "/") {
            return;
        }
        group = group.substr(0, group.rfind('/'));
    }
}

}  // namespace

void visit_own_control_group_folders(
    const std::string& v1_controller,
    const std::function<void(const std::string& folder, ControlGroupVersion version)>& visit) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string listed = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (listed.empty()) {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                visit_upwards(mount, group, ControlGroupVersion::v2, visit);
            }
        } else if (("," + listed + ",").find("," + v1_controller + ",") != std::string::npos) {
            visit_upwards("/sys/fs/cgroup/" + listed, group, ControlGroupVersion::v1, visit);
            if (listed != v1_controller) {
                visit_upwards("/sys/fs/cgroup/" + v1_controller, group, ControlGroupVersion::v1,
                              visit);
            }
        }
    }
}

std::string control_group_file_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
