#pragma once

#include <cstdint>
#include <string>

// Who a run is, in words that a later run reads from the run's owner marker, perhaps on another
// machine that shares the folder: where locks cannot be trusted (FUSE mounts such as sshfs, NFS
// mounted with nolock or local_lock, SMB with nobrl, two views of one folder), a lock that is
// granted does not prove that the marker's run is gone.
struct RunOwner {
    std::string machine;  // an identity that survives restarts (the machine id; on Windows the
                          // machine GUID), else the host name; never empty
    unsigned long process = 0;
    std::string started;  // when the process started, told apart from a later one of its number
    // Where that number means that process: this boot of the machine (clones of one machine
    // image share its machine id, but not a boot), and on Linux the PID and time namespaces
    // (a container's process 7 is not the host's, nor are the start times it sees). Empty where
    // the system has no such thing or it cannot be read.
    std::string boot;
    std::string namespaces;
};

RunOwner this_run_owner();

// Whether the owner's process may still be running on this machine (the caller has checked that
// the machine, the boot and the namespaces are this run's): true unless it is known to be gone
// (no such process, one that has ended and waits to be reaped, or another that took its number
// since), so that a run is never taken for dead on a guess.
bool run_may_be_alive_here(const RunOwner& owner);

// Whether the owner's process is stopped (SIGSTOP, a terminal's Ctrl-Z, a debugger's hold): it
// goes on, and lets go of anything, only once someone continues it. Never on Windows, where a
// console program is not stopped that way.
bool run_is_stopped_here(const RunOwner& owner);

// The physical memory the owner's tools (the processes it started, and theirs) hold now, in
// bytes; 0 where that cannot be read.
std::uint64_t memory_taken_by_tools_of(const RunOwner& owner);
