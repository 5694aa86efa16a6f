// The tool runner on Windows.

#include <windows.h>

#include <array>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner/host_lines.h"
#include "tool_runner/tool_runner.h"

namespace {

// The default pipe buffer is a few KB, and a chatty tool (align_image_stack -v prints tens of KB
// per image) would block on it between our polls.
constexpr DWORD pipe_buffer_size = 1 << 20;

ToolEnding os_error(DWORD error_number) {
    return ToolEnding{ToolEnding::How::os_error, error_number};
}

void set_thread_count_variable() {
    const unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) {
        return;
    }
    if (!SetEnvironmentVariableW(L"OMP_NUM_THREADS", std::to_wstring(threads).c_str())) {
        write_error_line(os_error_message(GetLastError()));
    }
}

// The whole line, terminator included, from the thread's ANSI code page; bytes that do not map
// are replaced rather than rejected.
std::vector<wchar_t> to_utf16(const std::string& text) {
    const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> wide(static_cast<std::size_t>(units > 0 ? units : 0));
    if (units > 0) {
        MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, wide.data(), units);
    }
    return wide;
}

// A job that ends its processes when its last handle closes: ours, held until the run ends, so
// the tool (and anything it starts) dies with us however we end.
HANDLE create_kill_on_close_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD error_number = GetLastError();
        CloseHandle(job);
        SetLastError(error_number);
        return nullptr;
    }
    return job;
}

// Starts the tool suspended, puts it in the job, then lets it run, so it cannot start anything
// outside the job first.
bool start_tool(std::vector<wchar_t>& command_line, HANDLE output_write, HANDLE job,
                PROCESS_INFORMATION& process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output_write;
    startup.hStdError = output_write;
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_CONSOLE | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    if (!AssignProcessToJobObject(job, process.hProcess) ||
        ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        const DWORD error_number = GetLastError();
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        SetLastError(error_number);
        return false;
    }
    return true;
}

bool output_waiting(HANDLE output_read) {
    DWORD available = 0;
    return PeekNamedPipe(output_read, nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

enum class ReadOutcome { drained, out_of_memory };

// Reads what the pipe holds now, chunk by chunk. A failed peek or read ends this pass only.
ReadOutcome read_available_output(HANDLE output_read, RunProgress& progress) {
    std::array<char, read_buffer_size> buffer{};
    while (output_waiting(output_read)) {
        buffer.fill('\0');
        DWORD got = 0;
        if (!ReadFile(output_read, buffer.data(), static_cast<DWORD>(max_read_size), &got,
                      nullptr) ||
            got == 0) {
            break;
        }
        if (handle_chunk(progress, std::string_view(buffer.data(), got))) {
            return ReadOutcome::out_of_memory;
        }
    }
    return ReadOutcome::drained;
}

ToolEnding watch_tool(HANDLE process, HANDLE output_read, int total, StageRange range) {
    RunProgress progress = start_run_progress(range, total);
    while (true) {
        // Judged before reading, so the pass that sees the exit also reads the last output.
        const bool ended =
            WaitForSingleObject(process, static_cast<DWORD>(poll_interval_ms)) == WAIT_OBJECT_0;
        if (read_available_output(output_read, progress) == ReadOutcome::out_of_memory) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
            return ToolEnding{ToolEnding::How::out_of_memory, 0};
        }
        if (ended) {
            DWORD exit_code = 0;
            GetExitCodeProcess(process, &exit_code);
            return ToolEnding{ToolEnding::How::exited, exit_code};
        }
    }
}

}  // namespace

void hold_stop_signals() {}

void release_stop_signals() {}

ToolEnding run_tool(const std::string& command_line, int total, StageRange range) {
    std::vector<wchar_t> wide_command_line = to_utf16(command_line);
    if (wide_command_line.empty()) {
        return os_error(GetLastError());
    }
    set_thread_count_variable();

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    if (!CreatePipe(&output_read, &output_write, &inheritable, pipe_buffer_size)) {
        return os_error(GetLastError());
    }
    HANDLE job = create_kill_on_close_job();
    PROCESS_INFORMATION process{};
    if (job == nullptr || !start_tool(wide_command_line, output_write, job, process)) {
        const DWORD error_number = GetLastError();
        CloseHandle(output_write);
        CloseHandle(output_read);
        if (job != nullptr) {
            CloseHandle(job);
        }
        return os_error(error_number);
    }

    // We keep our copy of the write end open until the tool has ended: the end of its output is
    // judged by its exit, never by the pipe.
    const ToolEnding ending = watch_tool(process.hProcess, output_read, total, range);
    CloseHandle(output_write);
    CloseHandle(output_read);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(job);
    return ending;
}

std::optional<std::uint64_t> last_write_stamp(const std::string& path) {
    const std::vector<wchar_t> wide_path = to_utf16(path);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (wide_path.empty() ||
        !GetFileAttributesExW(wide_path.data(), GetFileExInfoStandard, &attributes)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(attributes.ftLastWriteTime.dwHighDateTime) << 32 |
           attributes.ftLastWriteTime.dwLowDateTime;
}

std::string describe_ending(const ToolEnding& ending) {
    std::ostringstream text;
    text << std::hex;
    switch (ending.how) {
        case ToolEnding::How::exited:
        case ToolEnding::How::killed_by_signal:
            text << "exited with status 0x" << ending.code;
            break;
        case ToolEnding::How::out_of_memory:
            text << "ran out of memory";
            break;
        case ToolEnding::How::stopped:
            text << "was stopped";
            break;
        case ToolEnding::How::os_error:
            text << "could not be started (error 0x" << ending.code << ")";
            break;
    }
    return text.str();
}
