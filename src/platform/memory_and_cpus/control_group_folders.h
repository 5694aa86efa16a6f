#pragma once

#include <functional>
#include <string>

#include "platform/memory_and_cpus/control_group_room.h"

// The folders of the control groups this process is in, on Linux (/proc/self/cgroup: "0::/path"
// for v2, "N:cpu,cpuacct:/path" for a v1 hierarchy): for v2, under /sys/fs/cgroup and
// /sys/fs/cgroup/unified; for the v1 hierarchies that hold the controller, under the mount named
// by their controllers and under the controller's own name where that differs. Each group's
// folder is visited first, then those of the groups above it up to the mount, so that the first
// one visited with a limit is the one that holds the process.
void visit_own_control_group_folders(
    const std::string& v1_controller,
    const std::function<void(const std::string& folder, ControlGroupVersion version)>& visit);

// A small file's text (a control group's), empty where it cannot be read.
std::string control_group_file_text(const std::string& path);
