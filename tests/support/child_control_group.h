#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// A child control group of the one the test runs in, for one controller, with one of its files
// set: under cgroup v1 in the hierarchy that holds the controller, under v2 in the unified one.
// Removed when it goes (once no process is left in it). Its folder is empty where none can be made
// (not root, no such controller). Linux only.
class ChildControlGroup {
public:
    struct Setting {
        std::string file;
        std::string value;
    };

    ChildControlGroup(const std::string& controller, const std::string& name, const Setting& v1,
                      const Setting& v2) {
        std::ifstream groups("/proc/self/cgroup");
        std::string line;
        while (std::getline(groups, line) && folder_.empty()) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string listed = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (("," + listed + ",").find("," + controller + ",") != std::string::npos) {
                make("/sys/fs/cgroup/" + listed + path + "/" + name, v1);
            } else if (listed.empty() &&
                       std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
                make("/sys/fs/cgroup" + path + "/" + name, v2);
            }
        }
    }
    ChildControlGroup(const ChildControlGroup&) = delete;
    ChildControlGroup& operator=(const ChildControlGroup&) = delete;
    ~ChildControlGroup() {
        if (!folder_.empty()) {
            rmdir(folder_.c_str());
        }
    }

    const std::string& folder() const {
        return folder_;
    }

private:
    void make(const std::string& path, const Setting& setting) {
        std::error_code error;
        std::filesystem::create_directory(path, error);
        std::ofstream written(path + "/" + setting.file);
        written << setting.value << std::endl;
        if (written) {
            folder_ = path;
        }
    }

    std::string folder_;
};
