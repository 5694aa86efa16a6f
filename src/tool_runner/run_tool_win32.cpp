// The tool runner on Windows.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows_text/windows_text.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/host_thread_setting.h"
#include "tool_runner/side_by_side.h"
#include "tool_runner/tool_runner.h"

namespace {

// The default pipe buffer is a few KB, and a chatty tool (align_image_stack -v prints tens of KB
// per image) would block on it between our polls.
constexpr DWORD pipe_buffer_size = 1 << 20;

#ifdef FOCUS_STACKER_TEST_REFUSE_JOBS
// A build for the tests that meets the refusal Windows 7 gives a process already in a job.
constexpr bool jobs_refused = true;
#else
constexpr bool jobs_refused = false;
#endif

// How the loader ends a program that cannot start: a DLL it imports is nowhere on its search
// path, lacks a function it imports, or is not a 64-bit DLL.
constexpr unsigned long status_dll_not_found = 0xC0000135;
constexpr unsigned long status_entry_point_not_found = 0xC0000139;
constexpr unsigned long status_invalid_image_format = 0xC000007B;

ToolEnding os_error(DWORD error_number) {
    return ToolEnding{ToolEnding::How::os_error, error_number};
}

void set_environment_variable(const wchar_t* name, const wchar_t* value) {
    if (!SetEnvironmentVariableW(name, value)) {
        write_error_line(os_error_message(GetLastError()));
    }
}

// The variable's value in the environment the program was given, read before ours replaces it.
std::optional<std::wstring> users_value(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, &value[0], size));
    return value;
}

// Windows' heap has no such settings as glibc's: keeps_freed_memory says nothing here.
void set_tool_environment(const ToolSettings& settings) {
    host_thread_setting();  // the host's own, read before ours takes its place
    set_environment_variable(
        L"OMP_NUM_THREADS",
        std::to_wstring(settings.threads > 0 ? settings.threads : tool_thread_count()).c_str());
    const ThreadWaiting waiting = settings.waiting;
    static const std::optional<std::wstring> users_wait_policy = users_value(L"OMP_WAIT_POLICY");
    set_environment_variable(L"OMP_WAIT_POLICY", users_wait_policy ? users_wait_policy->c_str()
                                                 : waiting == ThreadWaiting::passive ? L"PASSIVE"
                                                                                     : nullptr);
}

// Console control events (Ctrl+C, Ctrl+Break, closing the console, logoff, shutdown) arrive on a
// thread of their own. While a run is held, they set stop_requested and the run ends its tool,
// cleans up and ends the program in release_stop_signals.
SRWLOCK stop_lock = SRWLOCK_INIT;
bool holding = false;
bool console_stop = false;        // a console control event asked for the stop
HANDLE stop_requested = nullptr;  // a manual-reset event

BOOL WINAPI on_console_event(DWORD event) {
    AcquireSRWLockExclusive(&stop_lock);
    const bool run_held = holding;
    if (run_held) {
        console_stop = true;
        SetEvent(stop_requested);
    }
    ReleaseSRWLockExclusive(&stop_lock);
    if (!run_held) {
        // Nothing left to clean up: end as Windows' own handler does.
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process once this returns (or after about five seconds); the run ends
        // it itself once it has cleaned up.
        Sleep(INFINITE);
    }
    return TRUE;
}

// A job that ends its processes when its last handle closes: ours, held until the run ends, so
// the tool (and anything it starts) dies with us however we end. Nothing when the system
// refuses one: the tool then runs without it.
HANDLE create_kill_on_close_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A tool that crashes ends at once, without Windows Error Reporting holding it for a dialog
    // that nobody sees.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The extra start-up attributes: the only handle the tool inherits, and the job it starts in.
class StartupAttributes {
public:
    explicit StartupAttributes(HANDLE& inherited, HANDLE* job) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 2, 0, &size)) {
            return;
        }
        list_ = list;
        has_handle_list_ =
            UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                      sizeof inherited, nullptr, nullptr);
        // Only Windows 10 and later know the job attribute.
        has_job_ = job != nullptr && !jobs_refused &&
                   UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job,
                                             sizeof *job, nullptr, nullptr);
    }
    StartupAttributes(const StartupAttributes&) = delete;
    StartupAttributes& operator=(const StartupAttributes&) = delete;
    ~StartupAttributes() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() const {
        return has_handle_list_ || has_job_ ? list_ : nullptr;
    }
    bool has_job() const {
        return has_job_;
    }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool has_handle_list_ = false;
    bool has_job_ = false;
};

bool create_tool_process(std::wstring& command_line, const wchar_t* current_folder,
                         HANDLE output_write, LPPROC_THREAD_ATTRIBUTE_LIST attributes, DWORD flags,
                         PROCESS_INFORMATION& process) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = output_write;
    startup.StartupInfo.hStdError = output_write;
    startup.lpAttributeList = attributes;
    // A console of its own that never shows a window, not even where a terminal application
    // hosts new consoles and ignores SW_HIDE.
    flags |= CREATE_NO_WINDOW;
    if (attributes != nullptr) {
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    return CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          current_folder, &startup.StartupInfo, &process);
}

bool assign_to_job(HANDLE job, HANDLE process) {
    if (jobs_refused) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return AssignProcessToJobObject(job, process);
}

// Starts the tool inside the job where the system can do that in one step; otherwise starts it
// suspended and puts it in the job before it runs, so it cannot start anything outside first.
// Where the job is refused, job is closed and set to nothing, and the tool runs without it.
bool start_tool(std::wstring& command_line, const wchar_t* current_folder, HANDLE output_write,
                HANDLE& job, PROCESS_INFORMATION& process) {
    {
        StartupAttributes attributes(output_write, &job);
        if (attributes.has_job() && create_tool_process(command_line, current_folder, output_write,
                                                        attributes.list(), 0, process)) {
            return true;
        }
    }
    StartupAttributes attributes(output_write, nullptr);
    if (!create_tool_process(command_line, current_folder, output_write, attributes.list(),
                             CREATE_SUSPENDED, process)) {
        return false;
    }
    if (job != nullptr && !assign_to_job(job, process.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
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

DWORD output_waiting(HANDLE output_read) {
    DWORD available = 0;
    return PeekNamedPipe(output_read, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
}

enum class ReadOutcome { drained, out_of_memory };

// Reads what the pipe holds now: one peek for the count, then one read of that much (up to the
// buffer's size), and again while more is there. A failed peek or read ends this pass only.
ReadOutcome read_available_output(HANDLE output_read, RunProgress& progress) {
    static std::vector<char> buffer(pass_read_size);
    while (const DWORD available = output_waiting(output_read)) {
        const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        DWORD got = 0;
        if (!ReadFile(output_read, buffer.data(), wanted, &got, nullptr) || got == 0) {
            break;
        }
        if (handle_output(progress, std::string_view(buffer.data(), got))) {
            return ReadOutcome::out_of_memory;
        }
    }
    return ReadOutcome::drained;
}

// Ends the tool and whatever it started, and waits until it has ended.
void stop_tool(HANDLE process, HANDLE job) {
    if (job == nullptr || !TerminateJobObject(job, 1)) {
        TerminateProcess(process, 1);
    }
    WaitForSingleObject(process, INFINITE);
}

// A tool started and not yet ended.
struct RunningTool {
    std::size_t index = 0;  // its run's, among those side by side
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    HANDLE job = nullptr;  // nothing where the system refused one
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;  // ours, kept open until the tool has ended
    RunProgress progress = {};
};

void close_handles(const RunningTool& tool) {
    for (const HANDLE handle :
         {tool.output_write, tool.output_read, tool.process, tool.thread, tool.job}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

// Starts the run's tool with its environment, or says why it could not start.
std::optional<ToolEnding> start_tool(const ToolRun& run, int runs_beside, RunningTool& started) {
    std::wstring wide_command_line = from_ansi(run.command_line);
    if (wide_command_line.empty()) {
        return os_error(GetLastError());
    }
    // A plain full path: the tools, which know no "\\?\" paths, build theirs on it.
    const std::wstring wide_current_folder =
        run.current_folder.empty() ? L"" : full_path(from_ansi(run.current_folder));
    set_tool_environment(run.settings);
    // The tools inherit an error mode that never waits for a click: no message box for a missing
    // DLL or a disk that is not there, no "has stopped working" dialog. Their consoles are hidden,
    // so a box would hold the run for ever.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);

    // Only the write end is inherited, and only by the tool (see StartupAttributes).
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    if (!CreatePipe(&output_read, &output_write, nullptr, pipe_buffer_size)) {
        return os_error(GetLastError());
    }
    HANDLE job = create_kill_on_close_job();
    PROCESS_INFORMATION process{};
    if (!SetHandleInformation(output_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !start_tool(wide_command_line,
                    wide_current_folder.empty() ? nullptr : wide_current_folder.c_str(),
                    output_write, job, process)) {
        const DWORD error_number = GetLastError();
        CloseHandle(output_write);
        CloseHandle(output_read);
        if (job != nullptr) {
            CloseHandle(job);
        }
        return os_error(error_number);
    }
    started.process = process.hProcess;
    started.thread = process.hThread;
    started.job = job;
    started.output_read = output_read;
    started.output_write = output_write;
    started.progress =
        start_run_progress(run.range, run.milestones, runs_beside, run.modelled_seconds);
    return std::nullopt;
}

// Stops every running tool, each ending as why says, and those not started likewise.
void stop_all(SideBySide& side_by_side, std::vector<RunningTool>& running, ToolEnding::How why) {
    for (const RunningTool& tool : running) {
        stop_tool(tool.process, tool.job);
        close_handles(tool);
        record_stopped(side_by_side, tool.index, why);
    }
    running.clear();
    record_unstarted(side_by_side, why);
}

// One pass over a running tool: its output read, its end seen. Returns its ending once it has
// ended, its handles closed.
std::optional<ToolEnding> look_at(RunningTool& tool) {
    // Judged before reading, so the pass that sees the exit also reads the last output.
    const bool ended = WaitForSingleObject(tool.process, 0) == WAIT_OBJECT_0;
    if (read_available_output(tool.output_read, tool.progress) == ReadOutcome::out_of_memory) {
        stop_tool(tool.process, tool.job);
        close_handles(tool);
        return ToolEnding{ToolEnding::How::out_of_memory, 0};
    }
    if (ended) {
        DWORD exit_code = 0;
        GetExitCodeProcess(tool.process, &exit_code);
        close_handles(tool);
        // The tool's reason, in its code page, for a line in ours.
        return ToolEnding{ToolEnding::How::exited, exit_code,
                          from_tools_text(last_line_text(tool.progress.last_line))};
    }
    advance_with_time(tool.progress, ProgressClock::now());
    return std::nullopt;
}

void watch_tools(SideBySide& side_by_side) {
    std::vector<RunningTool> running;
    // A host that closed its end is noticed within a second, however long the tools are silent.
    ULONGLONG host_checked_at = GetTickCount64();
    while (true) {
        start_those_that_may(side_by_side, running,
                             [](const ToolRun& run, int beside, RunningTool& tool) {
                                 return start_tool(run, beside, tool);
                             });
        if (!side_by_side.going_on) {
            stop_all(side_by_side, running, ToolEnding::How::set_aside);
            return;
        }
        if (running.empty()) {
            return;
        }
        if (GetTickCount64() - host_checked_at >= 1000) {
            host_checked_at = GetTickCount64();
            if (host_stopped_reading()) {
                stop_for_lost_output();
            }
        }
        std::vector<HANDLE> events;
        if (stop_requested != nullptr) {
            events.push_back(stop_requested);
        }
        for (const RunningTool& tool : running) {
            events.push_back(tool.process);
        }
        const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                                  FALSE, static_cast<DWORD>(poll_interval_ms));
        if (stop_requested != nullptr && woke == WAIT_OBJECT_0) {
            stop_all(side_by_side, running, ToolEnding::How::stopped);
            return;
        }
        look_at_each(side_by_side, running, [](RunningTool& tool) { return look_at(tool); });
    }
}

}  // namespace

void hold_stop_signals() {
    if (stop_requested == nullptr) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            return;
        }
        if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
            CloseHandle(event);
            return;
        }
        // The handler is never removed: removing it could wait on a handler thread that is
        // holding the process until the clean-up is done.
        stop_requested = event;
    }
    AcquireSRWLockExclusive(&stop_lock);
    holding = true;
    ReleaseSRWLockExclusive(&stop_lock);
}

namespace {

// Ends the hold on a console stop; whether one came meanwhile.
bool end_hold() {
    AcquireSRWLockExclusive(&stop_lock);
    holding = false;
    const bool stop = console_stop;
    ReleaseSRWLockExclusive(&stop_lock);
    return stop;
}

}  // namespace

void release_stop_signals() {
    if (end_hold()) {
        // As Windows' own handler ends a program. Not ExitProcess: a handler thread may be
        // waiting inside the system's console code, and the shutdown of DLLs could wait on it.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
}

void release_stop_signals_after_success() {
    if (end_hold()) {
        // The handler thread holds the process for the system; end it as a success.
        write_progress_line(100);
        TerminateProcess(GetCurrentProcess(), 0);
    }
}

bool stop_was_requested() {
    return stop_requested != nullptr && WaitForSingleObject(stop_requested, 0) == WAIT_OBJECT_0;
}

bool wait_until_host_can_take_a_line() {
    // A console event stops the run on a thread of its own; a pipe's write cannot be waited for
    // beforehand here.
    return !stop_was_requested();
}

bool host_stopped_reading() {
    // A pipe's write end cannot be asked about its reader, but a write of no bytes fails once
    // the reader has closed its end (ERROR_NO_DATA), and costs nothing while it reads.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE ||
        GetFileType(output) != FILE_TYPE_PIPE) {
        return false;
    }
    DWORD written = 0;
    if (WriteFile(output, "", 0, &written, nullptr)) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
}

void stop_for_lost_output() {
    AcquireSRWLockExclusive(&stop_lock);
    if (holding) {
        SetEvent(stop_requested);
    }
    ReleaseSRWLockExclusive(&stop_lock);
}

std::vector<ToolEnding> run_tools_side_by_side(const std::vector<ToolRun>& runs,
                                               std::size_t at_once, const ToolEnded& ended) {
    SideBySide side_by_side = start_side_by_side(runs, at_once, ended);
    if (stop_was_requested()) {
        record_unstarted(side_by_side, ToolEnding::How::stopped);
        return side_by_side.endings;
    }
    watch_tools(side_by_side);
    return side_by_side.endings;
}

bool command_line_fits(const std::string& command_line) {
    // CreateProcessW's limit, its terminating null among it.
    constexpr std::size_t longest_command_line = 32767;
    return from_ansi(command_line).size() < longest_command_line;
}

bool ran_out_of_memory(const ToolEnding& ending) {
    return ending.how == ToolEnding::How::out_of_memory;
}

std::string describe_ending(const ToolEnding& ending) {
    std::ostringstream text;
    text << std::hex;
    switch (ending.how) {
        case ToolEnding::How::exited:
        case ToolEnding::How::killed_by_signal:
            // The loader's own statuses, before the tool ran at all.
            if (ending.code == status_dll_not_found) {
                text << "could not start: a DLL it needs is missing from its folder (status 0x"
                     << ending.code << ")";
            } else if (ending.code == status_entry_point_not_found ||
                       ending.code == status_invalid_image_format) {
                text << "could not start: a DLL beside it is not the one it was built with "
                        "(status 0x"
                     << ending.code << ")";
            } else {
                text << "exited with status 0x" << ending.code;
            }
            break;
        case ToolEnding::How::out_of_memory:
            text << "ran out of memory";
            break;
        case ToolEnding::How::stopped:
            text << "was stopped";
            break;
        case ToolEnding::How::set_aside:
            text << "was stopped as a tool beside it failed";
            break;
        case ToolEnding::How::os_error:
            text << "could not be started (error 0x" << ending.code << ")";
            break;
    }
    return text.str();
}
