#include "support/workspace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/hang_limit.h"

namespace fs = std::filesystem;

namespace {

// A run of the stacker in these tests takes seconds; one that takes minutes hangs.
constexpr long stacker_limit_ms = 5 * 60 * 1000;

// A variable set to nothing counts as unset, so an empty value gives the fallback too.
std::string setting(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string stacker_under_test() {
    return setting("FOCUS_STACKER_UNDER_TEST", FOCUS_STACKER_PATH);
}

std::string program_suffix() {
    return testing_windows_build() ? ".exe" : "";
}

// The target is made absolute because a relative symlink is resolved from the folder that holds
// the link, not from the one the test runs in.
void link_program(const std::string& target, const std::string& link) {
    fs::create_symlink(fs::absolute(target), link + program_suffix());
}

// Windows writes each line end as a carriage return and a line feed.
std::string unix_line_ends(const std::string& text, const std::string& stream) {
    // Outside a Windows build the text stays as it is, so a stray carriage return still shows up
    // in the test's comparison.
    if (!testing_windows_build()) {
        return text;
    }
    std::string converted;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            converted += '\n';
            ++i;
            continue;
        }
        // Pairs were consumed above, so a line feed that gets here had no carriage return before
        // it. The test fails but the text is still converted: "a\r\nb\n" gives "a\nb\n" and one
        // failure.
        if (text[i] == '\n') {
            ADD_FAILURE() << "a line on " << stream << " ends without a carriage return: " << text;
        }
        converted += text[i];
    }
    return converted;
}

// A separator at the end adds no empty part, but one in the middle does: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

pid_t spawn_program(const Workspace& workspace, const std::string& program,
                    const std::vector<std::string>& args, const HostSetup& setup,
                    const std::string& out_path, const std::string& err_path) {
    // The wrapper and the launcher are commands and their options, separated by spaces.
    std::vector<std::string> argv_strings = setup.wrapper;
    std::istringstream launcher(setting("FOCUS_STACKER_LAUNCHER", ""));
    for (std::string word; launcher >> word;) {
        argv_strings.push_back(word);
    }
    // Started by a relative path, as a host may do: the tools are found beside it all the same.
    argv_strings.push_back((setup.through_path ? "" : setup.folder + "/") + program +
                           program_suffix());
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_strings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string path_variable = workspace.bin + ":" + setting("PATH", "/usr/bin:/bin");
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_input = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null_input < 0 || chdir(workspace.root.c_str()) != 0) {
            _exit(126);
        }
        dup2(null_input, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (setup.output_closed) {
            close(1);
        }
        if (setup.output_pipe_full) {
            // Its read end stays open (in the program itself), never read.
            int host[2];
            if (pipe(host) != 0) {
                _exit(126);
            }
            fcntl(host[1], F_SETFL, O_NONBLOCK);
            const std::string block(4096, 'x');
            while (write(host[1], block.data(), block.size()) > 0) {
            }
            fcntl(host[1], F_SETFL, 0);
            dup2(host[1], 1);
            close(host[1]);
        }
        if (!setup.environment.empty()) {
            unsetenv("LC_ALL");  // it would override the locale settings given
        }
        for (const auto& [name, value] : setup.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (setup.through_path) {
            setenv("PATH", path_variable.c_str(), 1);
        }
        if (!setup.leaked_file.empty() &&
            open(setup.leaked_file.c_str(), O_WRONLY | O_CREAT, 0644) < 0) {
            _exit(126);
        }
        if (setup.blocks_hangup) {
            sigset_t hangup;
            sigemptyset(&hangup);
            sigaddset(&hangup, SIGHUP);
            sigprocmask(SIG_BLOCK, &hangup, nullptr);
        }
        if (setup.output_read_for_two_bytes) {
            int reader[2];
            if (pipe(reader) != 0) {
                _exit(126);
            }
            if (fork() == 0) {
                // The host: takes two bytes, then stops reading for good.
                char taken[2];
                close(reader[1]);
                _exit(read(reader[0], taken, sizeof taken) > 0 ? 0 : 1);
            }
            close(reader[0]);
            dup2(reader[1], 1);
            close(reader[1]);
        }
        if (!setup.output_read_until.empty()) {
            int reader[2];
            if (pipe(reader) != 0) {
                _exit(126);
            }
            if (fork() == 0) {
                // The host: keeps what it reads, as the output file, up to the text it waits for.
                close(reader[1]);
                std::string taken;
                char byte = 0;
                while (!ends_with(taken, setup.output_read_until) &&
                       read(reader[0], &byte, 1) == 1) {
                    taken += byte;
                    if (write(1, &byte, 1) != 1) {
                        _exit(1);
                    }
                }
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(setup.output_closed_after_ms));
                _exit(0);
            }
            close(reader[0]);
            dup2(reader[1], 1);
            close(reader[1]);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

}  // namespace

// The size is compared first because the subtraction would wrap round for a text shorter than the
// ending.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Goes by the name alone and needs something before the ending: "a.exe" counts, ".exe" does not.
bool testing_windows_build() {
    const std::string stacker = stacker_under_test();
    return stacker.size() > 4 && stacker.compare(stacker.size() - 4, 4, ".exe") == 0;
}

namespace {

// OMP_NUM_THREADS as the tests were started with it.
const std::optional<std::string>& tests_own_thread_setting() {
    static const std::optional<std::string> own =
        std::getenv("OMP_NUM_THREADS") ? std::optional<std::string>(std::getenv("OMP_NUM_THREADS"))
                                       : std::nullopt;
    return own;
}

}  // namespace

void let_tools_use_every_cpu() {
    unsetenv("OMP_NUM_THREADS");
}

Workspace make_workspace(Tools tools) {
    tests_own_thread_setting();
    setenv("OMP_NUM_THREADS", "2", 1);
    std::string pattern = (fs::temp_directory_path() / "focus_stacker_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    Workspace workspace{pattern, pattern + "/bin", pattern + "/shots"};
    fs::create_directory(workspace.bin);
    fs::create_directory(workspace.shots);
    link_program(stacker_under_test(), workspace.bin + "/focus_stacker");
    // The build links the real tools next to the stacker; the Windows build's come from the
    // folder REAL_TOOLS_UNDER_TEST names.
    const std::string real_tools =
        setting("REAL_TOOLS_UNDER_TEST", fs::path(FOCUS_STACKER_PATH).parent_path().string());
    for (const std::string tool : {"align_image_stack", "enfuse"}) {
        link_program(tools == Tools::fake ? setting("FAKE_TOOL_UNDER_TEST", FAKE_TOOL_PATH)
                                          : real_tools + "/" + tool + program_suffix(),
                     workspace.bin + "/" + tool);
    }
    return workspace;
}

void remove_workspace(const Workspace& workspace) {
    std::error_code ignored;
    fs::remove_all(workspace.root, ignored);
    if (tests_own_thread_setting()) {
        setenv("OMP_NUM_THREADS", tests_own_thread_setting()->c_str(), 1);
    } else {
        unsetenv("OMP_NUM_THREADS");
    }
}

void remove_tool(const Workspace& workspace, const std::string& tool) {
    fs::remove(workspace.bin + "/" + tool + program_suffix());
}

void write_script(const Workspace& workspace, const std::string& tool, const std::string& script) {
    write_file(workspace.bin + "/" + tool + ".script", script);
}

std::vector<ToolCall> read_calls(const Workspace& workspace, const std::string& tool) {
    std::vector<ToolCall> calls;
    for (const std::string& line : split(read_file(workspace.bin + "/" + tool + ".calls"), '\n')) {
        std::vector<std::string> fields = split(line, '\x1f');
        ToolCall call{fields.at(0), fields.at(1), fields.at(2), fields.at(3), fields.at(4), {}};
        call.args.assign(fields.begin() + 5, fields.end());
        calls.push_back(call);
    }
    return calls;
}

long start_stacker(const Workspace& workspace, const std::vector<std::string>& args,
                   const std::string& tag) {
    return start_program(workspace, "focus_stacker", args, {}, tag);
}

// Polls rather than blocking in waitpid, so that a hang can be cut off. With a time factor of 2
// the limit is 300000 * 2 = 600000 ms, reported as 10 minutes. A child that is killed here is
// reaped before the throw, so no zombie stays behind.
RunResult finish_stacker(const Workspace& workspace, long stacker, const std::string& tag) {
    const pid_t pid = static_cast<pid_t>(stacker);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(hang_limit_ms(stacker_limit_ms));
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            throw std::runtime_error("the stacker did not end within " +
                                     std::to_string(hang_limit_ms(stacker_limit_ms) / 60000) +
                                     " minutes: it hangs");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137. A normal exit
    // gives its own code.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return RunResult{code,
                     unix_line_ends(read_file(workspace.root + "/" + tag + ".stdout"), "stdout"),
                     unix_line_ends(read_file(workspace.root + "/" + tag + ".stderr"), "stderr")};
}

RunResult run_stacker(const Workspace& workspace, const std::vector<std::string>& args) {
    return finish_stacker(workspace, start_stacker(workspace, args, "run"), "run");
}

// The output files are truncated at the start, so programs that run at the same time in one
// workspace need different tags. The returned pid is for finish_stacker.
long start_program(const Workspace& workspace, const std::string& program,
                   const std::vector<std::string>& args, const HostSetup& setup,
                   const std::string& tag) {
    return spawn_program(workspace, program, args, setup, workspace.root + "/" + tag + ".stdout",
                         workspace.root + "/" + tag + ".stderr");
}

RunResult run_program(const Workspace& workspace, const std::string& program,
                      const std::vector<std::string>& args, const HostSetup& setup) {
    return finish_stacker(workspace, start_program(workspace, program, args, setup, "run"), "run");
}

unsigned cpus_the_tests_may_use() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::thread::hardware_concurrency();
    }
    return static_cast<unsigned>(CPU_COUNT(&allowed));
}

bool launched_directly() {
    return setting("FOCUS_STACKER_LAUNCHER", "").empty();
}

// Answers from the way this test code was compiled, not from the stacker program itself. The check
// of __has_feature is nested because a compiler without it could not parse the call in the same
// condition.
bool stacker_is_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// AddressSanitizer reserves a huge range of addresses for its shadow memory, so it can't start
// under a tight limit. A launcher would come under the limit as well.
bool address_space_can_be_limited() {
    return !stacker_is_sanitized() && launched_directly();
}

// The link has to go first, since copy_file throws when its destination exists. Afterwards the
// program is a regular file in bin and no longer leads back to the build folder.
void make_stacker_a_copy(const Workspace& workspace) {
    const std::string stacker = workspace.bin + "/focus_stacker" + program_suffix();
    fs::remove(stacker);
    fs::copy_file(stacker_under_test(), stacker);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder + (testing_windows_build() ? "\\" : "/") + name;
}

void add_program(const Workspace& workspace, const std::string& path, const std::string& name) {
    link_program(path, workspace.bin + "/" + name);
}

// Binary mode keeps carriage returns. A file that can't be opened reads as empty, which read_calls
// relies on for a tool that was not called.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Sorted because a directory is listed in no set order.
std::vector<std::string> list_folder(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Both words must occur in the command line of the same process; an empty second word matches any.
// Entries of /proc that aren't processes have no cmdline file, read as empty and so don't match a
// non-empty first word.
bool any_process_mentions(const std::string& first, const std::string& second) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process that has ended but not yet been reaped has an empty command line; one that
        // ends while we read it fails the read.
        std::string command_line;
        try {
            command_line = read_file(entry.path().string() + "/cmdline");
        } catch (const std::ios_base::failure&) {
            continue;
        }
        if (command_line.find(first) != std::string::npos &&
            command_line.find(second) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The last part of the path is enough to tell workspaces apart, as mkdtemp made it unique, and it
// matches whichever way a command line writes the folders before it.
std::string workspace_name(const Workspace& workspace) {
    return fs::path(workspace.root).filename().string();
}

}  // namespace

// Looks about every 10 ms for some 10 seconds, since a process may need a moment to end. Running
// out of time returns false and leaves the failure to the caller.
bool workspace_processes_end(const Workspace& workspace) {
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        if (!any_process_mentions(workspace_name(workspace), "")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The process must mention this workspace as well as the word, so a tool started by another test
// running alongside doesn't count.
bool wait_for_process(const Workspace& workspace, const std::string& word) {
    for (int waited_ms = 0; waited_ms < 30000; waited_ms += 10) {
        if (any_process_mentions(workspace_name(workspace), word)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Maps the path of each regular file to its content. Folders are not recorded, and the captured
// output of the runs is left out because it lies in the workspace too.
FolderContents user_files(const std::string& folder) {
    FolderContents files;
    // The iterator is written out because the loop must tell it not to enter a bin folder, which a
    // range-based for gives no way to do.
    for (auto entry = fs::recursive_directory_iterator(folder);
         entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string name = entry->path().filename().string();
        if (entry->is_directory() && name == "bin") {
            entry.disable_recursion_pending();
        } else if (entry->is_regular_file() && !ends_with(name, ".stdout") &&
                   !ends_with(name, ".stderr")) {
            files[entry->path().string()] = read_file(entry->path().string());
        }
    }
    return files;
}

bool has_scratch_folder(const std::string& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Searching backwards from position 0 can match at the start alone: "fst-1" counts,
        // "my-fst-1" does not. Files with such a name count as well as folders.
        if (entry.path().filename().string().rfind("fst-", 0) == 0) {
            return true;
        }
    }
    return false;
}

// The earlier contents must come from user_files on the same root, taken before the run, because
// files are matched by their full path. The written output is given in that same form and dropped
// from both sides, so it may be new, changed or absent.
void expect_clean_aftermath(const Workspace& workspace, const FolderContents& before,
                            const std::string& written_output) {
    FolderContents after = user_files(workspace.root);
    FolderContents expected = before;
    after.erase(written_output);
    expected.erase(written_output);
    // Named, not shown: the files are images of megabytes.
    std::string changed;
    for (const auto& [path, content] : expected) {
        const auto now = after.find(path);
        changed += now == after.end()       ? "\n  gone: " + path
                   : now->second != content ? "\n  changed: " + path
                                            : "";
    }
    for (const auto& [path, content] : after) {
        changed += expected.count(path) == 0 ? "\n  new: " + path : "";
    }
    EXPECT_EQ(changed, "") << "user files differ";
    EXPECT_FALSE(has_scratch_folder(workspace.root));
    EXPECT_TRUE(workspace_processes_end(workspace)) << "a tool is left running";
}

// A line that doesn't start with a number, an empty one included, makes stoi throw, which fails
// the test.
std::vector<int> progress_lines(const std::string& out) {
    std::vector<int> values;
    for (const std::string& line : split(out, '\n')) {
        values.push_back(std::stoi(line));
    }
    return values;
}

// Progress must rise strictly, pass through every milestone, and begin and end on the first and
// last of them. For milestones 0, 50, 100 the output 0, 10, 50, 100 passes; 0, 50, 50, 100 fails
// for the repeat and 0, 10, 100 for the missing 50.
bool progress_follows(const std::string& out, const std::string& milestones) {
    const std::vector<int> values = progress_lines(out);
    const std::vector<int> expected = progress_lines(milestones);
    // front() and back() need at least one value, so empty lists are settled here: they match only
    // if both are empty.
    if (values.empty() || expected.empty()) {
        return values == expected;
    }
    // The check for rising values comes first because includes needs sorted ranges. The milestones
    // must be given in rising order for the same reason.
    return std::adjacent_find(values.begin(), values.end(), std::greater_equal<int>()) ==
               values.end() &&
           std::includes(values.begin(), values.end(), expected.begin(), expected.end()) &&
           values.front() == expected.front() && values.back() == expected.back();
}
