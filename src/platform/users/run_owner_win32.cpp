#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/users/run_owner.h"
#include "platform/windows_text/windows_text.h"

namespace {

// The machine GUID Windows sets at installation, read from the 64-bit registry view.
std::string machine_guid() {
    wchar_t guid[64] = {};
    DWORD size = sizeof guid;
    const LSTATUS read =
        RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size);
    return read == ERROR_SUCCESS ? to_utf8(guid) : "";
}

std::string computer_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
    DWORD length = sizeof name / sizeof name[0];
    return GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, name, &length)
               ? "host " + to_utf8(name)
               : "host unknown";
}

// The process's creation time, in 100 ns since 1601: a number reused by a later process gives
// another stamp. Empty when it cannot be read.
std::string start_stamp(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return "";
    }
    return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                          created.dwLowDateTime);
}

}  // namespace

RunOwner this_run_owner() {
    const std::string guid = machine_guid();
    return RunOwner{guid.empty() ? computer_name() : guid, GetCurrentProcessId(),
                    start_stamp(GetCurrentProcess()), "", ""};
}

bool run_may_be_alive_here(const RunOwner& owner) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(owner.process));
    if (process == nullptr) {
        // No such process; one we may not look at may be the owner.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD exit_code = 0;
    const bool running = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
    const std::string started = start_stamp(process);
    CloseHandle(process);
    return running && (started.empty() || owner.started.empty() || started == owner.started);
}

bool run_is_stopped_here(const RunOwner&) {
    return false;
}

std::uint64_t memory_taken_by_tools_of(const RunOwner& owner) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    // Parent numbers are not cleared when a parent ends: a process counts only where it started
    // after the owner did (stamps of one length compare as numbers do).
    std::vector<DWORD> tree = {static_cast<DWORD>(owner.process)};
    std::vector<PROCESSENTRY32W> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        processes.push_back(entry);
    }
    CloseHandle(snapshot);
    std::uint64_t bytes = 0;
    for (std::size_t next = 0; next < tree.size() && tree.size() < 64; ++next) {
        for (const PROCESSENTRY32W& process : processes) {
            if (process.th32ParentProcessID != tree[next] || process.th32ProcessID == 0) {
                continue;
            }
            const HANDLE handle =
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.th32ProcessID);
            if (handle == nullptr) {
                continue;
            }
            const std::string started = start_stamp(handle);
            PROCESS_MEMORY_COUNTERS counters{};
            if (started.size() == owner.started.size() && started >= owner.started &&
                GetProcessMemoryInfo(handle, &counters, sizeof counters)) {
                bytes += counters.WorkingSetSize;
                tree.push_back(process.th32ProcessID);
            }
            CloseHandle(handle);
        }
    }
    return bytes;
}
