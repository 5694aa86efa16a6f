// A host of the stacker for the tests under Wine, starting it the ways real Windows hosts do:
//
//   test_host [options] -- PROGRAM ARGUMENTS...
//
//   --job            start the program in a job of ours that kills its processes when closed
//   --inherit FILE   open FILE as an inheritable handle, which the program inherits, and name its
//                    value in FOCUS_STACKER_TEST_HANDLE for the fake tool to look for
//   --ctrl EVENT     deliver the console control event (0 Ctrl+C, 1 Ctrl+Break, 2 close) as
//                    Windows does: a thread started in the program at kernel32!CtrlRoutine
//   --when FILE      deliver it once FILE exists (within half a minute)
//   --report FILE    write the program's exit code to FILE, in hexadecimal
//   --no-handles     start the program with no standard handles (null ones), as some services do
//   --view FILE      hold FILE open while the program runs, sharing only its reading, as an
//                    image viewer does
//   --affinity MASK  let the program run only on the processors of MASK (decimal)
//   --close-output-after BYTES
//                    give the program a pipe of ours for its standard output, pass on what
//                    comes through it, and close our end once BYTES bytes have come
//
//   test_host --identity FILE
//
// prints FILE's volume serial number and file index, as GetFileInformationByHandle gives them.
//
// The host's standard handles pass to the program. It ends with the program's exit code, which
// is cut to its low byte on the way to Linux: hence --report.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "../support/hang_limit.h"

namespace {

struct Options {
    bool job = false;
    bool no_handles = false;
    std::wstring inherit;
    std::wstring view;
    long ctrl_event = -1;
    unsigned long long affinity = 0;
    long close_output_after = -1;
    std::wstring when;
    std::wstring report;
    std::wstring command_line;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test_host: %s failed (error %lu)\n", what, GetLastError());
    std::exit(120);
}

// By the rules the C runtime splits a command line with.
std::wstring quoted(const std::wstring& argument) {
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

Options read_options(int argc, wchar_t** argv) {
    Options options;
    int i = 1;
    for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--job") {
            options.job = true;
        } else if (option == L"--no-handles") {
            options.no_handles = true;
        } else if (i + 1 < argc && option == L"--inherit") {
            options.inherit = argv[++i];
        } else if (i + 1 < argc && option == L"--view") {
            options.view = argv[++i];
        } else if (i + 1 < argc && option == L"--ctrl") {
            options.ctrl_event = std::wcstol(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && option == L"--when") {
            options.when = argv[++i];
        } else if (i + 1 < argc && option == L"--affinity") {
            options.affinity = std::wcstoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && option == L"--close-output-after") {
            options.close_output_after = std::wcstol(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && option == L"--report") {
            options.report = argv[++i];
        } else {
            std::fprintf(stderr, "test_host: unknown option %ls\n", option.c_str());
            std::exit(121);
        }
    }
    for (++i; i < argc; ++i) {
        options.command_line += (options.command_line.empty() ? L"" : L" ") + quoted(argv[i]);
    }
    return options;
}

void open_inheritable_file(const std::wstring& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("opening the file to inherit");
    }
    const std::wstring value = std::to_wstring(reinterpret_cast<UINT_PTR>(file));
    SetEnvironmentVariableW(L"FOCUS_STACKER_TEST_HANDLE", value.c_str());
}

void wait_for_file(const std::wstring& path) {
    for (int waited_ms = 0; GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited_ms += 20) {
        if (waited_ms > hang_limit_ms(5 * 60 * 1000)) {
            std::fprintf(stderr, "test_host: %ls never appeared\n", path.c_str());
            std::exit(122);
        }
        Sleep(20);
    }
}

void deliver_control_event(HANDLE process, long event) {
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (routine == nullptr) {
        fail("finding CtrlRoutine");
    }
    HANDLE thread =
        CreateRemoteThread(process, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<INT_PTR>(event)), 0, nullptr);
    if (thread == nullptr) {
        fail("CreateRemoteThread");
    }
    CloseHandle(thread);
}

}  // namespace

int print_identity(const wchar_t* path) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &information)) {
        fail("reading the file's identity");
    }
    std::printf("%lu %llu\n", information.dwVolumeSerialNumber,
                static_cast<unsigned long long>(information.nFileIndexHigh) << 32 |
                    information.nFileIndexLow);
    CloseHandle(file);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"--identity") == 0) {
        return print_identity(argv[2]);
    }
    Options options = read_options(argc, argv);
    if (!options.inherit.empty()) {
        open_inheritable_file(options.inherit);
    }
    // Closed as the host ends.
    if (!options.view.empty() &&
        CreateFileW(options.view.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr) == INVALID_HANDLE_VALUE) {
        fail("opening the file to view");
    }
    HANDLE job = nullptr;
    if (options.job) {
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                       &limits, sizeof limits)) {
            fail("making the job");
        }
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (options.no_handles) {
        startup.dwFlags = STARTF_USESTDHANDLES;  // and every one of them null
    }
    HANDLE output_read = nullptr;
    if (options.close_output_after >= 0) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE output_write = nullptr;
        if (!CreatePipe(&output_read, &output_write, &inheritable, 0) ||
            !SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0)) {
            fail("making the output pipe");
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    // Wine now and then loses a new process before it starts (its loader dies at birth, and
    // CreateProcessW says ERROR_INTERNAL_ERROR). Nothing of the program has run then, so the
    // host simply starts it again, as a host would.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(nullptr, options.command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED, nullptr, nullptr, &startup, &process) != 0;
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    if (!started) {
        fail("CreateProcessW");
    }
    if (options.affinity != 0 &&
        !SetProcessAffinityMask(process.hProcess, static_cast<DWORD_PTR>(options.affinity))) {
        fail("SetProcessAffinityMask");
    }
    if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
        fail("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    if (output_read != nullptr) {
        // Ours is the read end alone: the pipe breaks when we close it.
        CloseHandle(startup.hStdOutput);
        long passed = 0;
        char bytes[256];
        DWORD got = 0;
        while (passed < options.close_output_after &&
               ReadFile(output_read, bytes,
                        static_cast<DWORD>(
                            std::min<long>(sizeof bytes, options.close_output_after - passed)),
                        &got, nullptr) &&
               got > 0) {
            std::fwrite(bytes, 1, got, stdout);
            passed += static_cast<long>(got);
        }
        std::fflush(stdout);
        CloseHandle(output_read);
    }

    if (options.ctrl_event >= 0) {
        if (!options.when.empty()) {
            wait_for_file(options.when);
        }
        deliver_control_event(process.hProcess, options.ctrl_event);
    }
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(hang_limit_ms(5 * 60 * 1000))) !=
        WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 124);
        std::fprintf(stderr, "test_host: the program did not end: it hangs\n");
        return 123;
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    if (!options.report.empty()) {
        if (std::FILE* report = _wfopen(options.report.c_str(), L"w")) {
            std::fprintf(report, "0x%lx", exit_code);
            std::fclose(report);
        }
    }
    return static_cast<int>(exit_code);
}
