// Stands in for align_image_stack and enfuse in the tests: whichever name it is started under
// sets its role. It appends what it was given (OMP_NUM_THREADS, MALLOC_ARENA_MAX, OMP_WAIT_POLICY,
// MALLOC_MMAP_THRESHOLD_, the raw command line where the system has one, the arguments) to <its
// folder>/<role>.calls and then follows the script in <its folder>/<role>.script, one command per
// line:
//
//   images            write each output image, then name it on the console in a write of its own,
//                     with the real tool's other milestones around them, each in a write of its
//                     own: the aligner's pairs and optimisation steps before and each frame's
//                     loading and remapping, the fuser's blending steps after
//   write_images      write the output images silently
//   name_images       only say what "images" says
//   brief_images      "images" with fewer words: only the images' names (the fuser's loading
//                     lines, which end short of its run's share), for long series where every
//                     write costs a wait
//   omit I            from now on leave out output image I (the aligner) or the output (I = 0)
//   say TEXT          write TEXT (\n, \t, \\ decoded; {output} as the first output image's
//                     path) in one write
//   copy_image F      write the first output image as a copy of <its folder>/F (a real image, as
//                     a fuser writes it: none of its inputs' metadata)
//   truncated_png     write the first output image as a PNG cut short after its header, as a
//                     writer on a full disk leaves one
//   flood BYTES       write BYTES of console lines that name no image
//   probe_descriptors write the open descriptors to <its folder>/<role>.descriptors (Linux)
//   probe_signals     write the blocked and ignored signals to <its folder>/<role>.signals (Linux)
//   start_sleeper     start a process that sleeps and is not waited for (Linux)
//   sleep MS          pause (every wait of the stand-in's is stretched by the tests' time factor,
//                     see support/hang_limit.h)
//   stamp             write the time (nanoseconds since the epoch) to <its folder>/<role>.stamp
//   probe_handle      write to <its folder>/<role>.handle the file that the handle named in
//                     FOCUS_STACKER_TEST_HANDLE names here (nothing when it is not open here)
//   oom_above K       with more than K input images, say "out of memory" and wait to be stopped
//   sigkill_above K   with more than K input images, end by SIGKILL (Linux; as another program
//                     may end it)
//   oom_kill_above K G
//                     with more than K input images, join the memory control group whose folder
//                     is G and take memory until the kernel's out-of-memory killer ends it (Linux)
//   oom_with_threads_above K
//                     with OMP_NUM_THREADS unset or above K, say "out of memory" and wait to be
//                     stopped (each thread's reservation is what does not fit)
//   abort_with_threads_above K
//                     with OMP_NUM_THREADS unset or above K, say fftw's assertion and abort
//   oom_if_exists F   when <its folder>/F exists (another stack's fusion holds the memory),
//                     create <its folder>/F.refused, say "out of memory" and wait to be stopped
//   wait_for F        wait (a minute at most) until <its folder>/F exists
//   meet_above K N    with more than K input images, create <its folder>/meet.<its output's name>
//                     and wait (a minute at most) until N such files of fusions into batch images
//                     (meet.b0.tif to meet.b99.tif) exist; else say "nobody came" and exit 3
//   exit_for_output NAME STATUS
//                     exit with STATUS when its output is named NAME
//   create F          create <its folder>/F
//   rename_folder_above NAME
//                     rename the folder that holds the first output image's folder to NAME
//                     beside it, and write "moved" or "refused" to <its folder>/<role>.renamed
//   remove F          remove <its folder>/F
//   exit STATUS       exit with that status
//   abort             end by SIGABRT
//   crash             end by a segmentation fault
//
// Without a script it behaves like the real tool: "images", then "exit 0". The aligner writes a
// copy of input i as aligned image i; the fuser writes the concatenation of its inputs, so the
// final output shows which inputs reached it and in which order.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/hang_limit.h"
#include "fake_os.h"

namespace {

struct Job {
    std::string folder;                // where the tool lives, its script and its records
    std::string role;                  // "align_image_stack" or "enfuse"
    std::vector<std::string> inputs;   // the images given
    std::vector<std::string> outputs;  // the images to write
    std::string prefix;                // the aligner's "-a"
};

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A "/" inside a "\\?\" path is no separator: such a folder takes a backslash.
std::string in_folder(const std::string& folder, const std::string& name) {
    return folder + (folder.rfind("\\\\?\\", 0) == 0 ? "\\" : "/") + name;
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind(".exe");
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string name_of_file(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::size_t index_after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            return i + 1;
        }
    }
    std::fprintf(stderr, "fake tool: no %s argument\n", flag.c_str());
    std::exit(2);
}

Job read_job(const std::vector<std::string>& args) {
    Job job;
    job.folder = folder_of(args[0]);
    job.role = name_of(args[0]);
    if (job.role == "align_image_stack") {
        const std::size_t prefix = index_after(args, "-a");
        job.inputs.assign(args.begin() + static_cast<long>(prefix) + 1, args.end());
        job.prefix = args[prefix];
        for (std::size_t i = 0; i < job.inputs.size(); ++i) {
            std::ostringstream name;
            name << args[prefix] << std::setw(4) << std::setfill('0') << i << ".tif";
            job.outputs.push_back(name.str());
        }
    } else {
        const std::size_t output = index_after(args, "-o");
        job.inputs.assign(args.begin() + static_cast<long>(output) + 1, args.end());
        job.outputs.push_back(args[output]);
    }
    return job;
}

void record_call(const std::string& folder, const std::string& role,
                 const std::vector<std::string>& args) {
    const char* threads = std::getenv("OMP_NUM_THREADS");
    const char* arena_max = std::getenv("MALLOC_ARENA_MAX");
    const char* wait_policy = std::getenv("OMP_WAIT_POLICY");
    const char* mmap_threshold = std::getenv("MALLOC_MMAP_THRESHOLD_");
    std::string line = std::string(threads ? threads : "<unset>") + '\x1f' +
                       (arena_max ? arena_max : "<unset>") + '\x1f' +
                       (wait_policy ? wait_policy : "<unset>") + '\x1f' +
                       (mmap_threshold ? mmap_threshold : "<unset>") + '\x1f' + raw_command_line();
    for (const std::string& arg : args) {
        line += '\x1f' + path_as_known(arg);
    }
    append_file(in_folder(folder, role + ".calls"), line + '\n');
}

void say(const std::string& text) {
    wait_until_read();
    write_output(text);
}

std::string decode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            decoded += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void write_image(const Job& job, std::size_t index) {
    std::string content;
    if (job.role == "align_image_stack") {
        content = read_file(job.inputs[index]);
    } else {
        for (const std::string& input : job.inputs) {
            content += read_file(input);
        }
    }
    write_file(job.outputs[index], content);
}

std::string console_name(const Job& job, std::size_t index) {
    return job.role == "align_image_stack"
               ? "saving " + job.outputs[index] + "\n"
               : "enfuse: info: loading next image: " + job.inputs[index] + " 1/1\n";
}

std::size_t named_count(const Job& job) {
    return job.role == "align_image_stack" ? job.outputs.size() : job.inputs.size();
}

// What the real aligner says before it saves the first image: each neighbouring pair, then its
// optimisation steps.
void say_alignment_steps(const Job& job) {
    for (std::size_t i = 1; i < job.inputs.size(); ++i) {
        say("Creating control points between " + job.inputs[i - 1] + " and " + job.inputs[i] +
            "\n");
    }
    // The optimiser's two strategies, twice, each with a line after its iterations.
    for (int step = 0; step < 4; ++step) {
        say("Optimizing Variables\nStrategy " + std::to_string(1 + step % 2) +
            "\nafter 0 iteration(s):          1.5 units\n");
    }
}

// What the real fuser says once it has loaded its images.
void say_blending_steps(const Job& job) {
    say("enfuse: info: creating hard blend mask\n");
    for (std::size_t i = 0; i < 2 * job.inputs.size(); ++i) {
        say("enfuse: info: generating Gaussian pyramid:  g0 g1 g2\n");
    }
    say("enfuse: info: collapsing Laplacian pyramid: l2 l1 l0\n");
}

// The threads the tool was given (OMP_NUM_THREADS); unset, as many as OpenMP would take.
unsigned long threads_asked() {
    const char* threads = std::getenv("OMP_NUM_THREADS");
    return std::stoul(threads ? threads : "999");
}

void run_command(const Job& job, const std::string& command, const std::string& argument,
                 std::set<std::size_t>& omitted) {
    const bool brief = command == "brief_images";
    const bool writes = command == "images" || command == "write_images" || brief;
    const bool names = command == "images" || command == "name_images" || brief;
    if (writes || names) {
        if (names && !brief && job.role == "align_image_stack") {
            say_alignment_steps(job);
        }
        for (std::size_t i = 0; i < named_count(job); ++i) {
            if (names && !brief && job.role == "align_image_stack" && i < job.inputs.size()) {
                say("loading " + job.inputs[i] + "\n");
                say("remapping " + job.inputs[i] + "\n");
            }
            if (writes && i < job.outputs.size() && omitted.count(i) == 0) {
                write_image(job, i);
            }
            if (names) {
                say(console_name(job, i));
            }
        }
        if (names && job.role == "align_image_stack") {
            say("Written aligned images to files with prefix \"" + job.prefix + "\"\n");
        }
        if (names && !brief && job.role == "enfuse") {
            say_blending_steps(job);
        }
    } else if (command == "omit") {
        omitted.insert(std::stoul(argument));
    } else if (command == "say") {
        std::string text = decode(argument);
        const std::string placeholder = "{output}";
        const std::size_t at = text.find(placeholder);
        if (at != std::string::npos && !job.outputs.empty()) {
            text.replace(at, placeholder.size(), job.outputs[0]);
        }
        say(text);
    } else if (command == "copy_image") {
        write_file(job.outputs.at(0), read_file(in_folder(job.folder, argument)));
    } else if (command == "truncated_png") {
        // The signature and the start of an IHDR chunk of 13 bytes, of which 5 were written.
        write_file(job.outputs.at(0),
                   std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0", 21));
    } else if (command == "flood") {
        const std::string line = "a line of chatter that names nothing at all, over and over\n";
        std::string flood;
        for (long left = std::stol(argument); left > 0; left -= static_cast<long>(line.size())) {
            flood += line;
        }
        write_output(flood);
    } else if (command == "stamp") {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        write_file(
            in_folder(job.folder, job.role + ".stamp"),
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    } else if (command == "probe_handle") {
        write_file(in_folder(job.folder, job.role + ".handle"), inherited_handle_target());
    } else if (command == "probe_descriptors") {
        write_file(in_folder(job.folder, job.role + ".descriptors"), open_descriptors());
    } else if (command == "probe_signals") {
        write_file(in_folder(job.folder, job.role + ".signals"), signal_state());
    } else if (command == "start_sleeper") {
        start_sleeper(job.folder);
    } else if (command == "sleep") {
        pause_ms(hang_limit_ms(std::stol(argument)));
    } else if (command == "oom_above" && job.inputs.size() > std::stoul(argument)) {
        say("enfuse: out of memory\n");
        pause_ms(hang_limit_ms(60000));
    } else if (command == "oom_with_threads_above" && threads_asked() > std::stoul(argument)) {
        say("enfuse: out of memory\n");
        pause_ms(hang_limit_ms(60000));
    } else if (command == "abort_with_threads_above" && threads_asked() > std::stoul(argument)) {
        // As the aligner does where a thread finds no room: a failed allocation aborts it, in
        // words that say nothing of memory.
        say("fftw: alloc.c:29: assertion failed: p\n");
        std::abort();
    } else if (command == "sigkill_above" && job.inputs.size() > std::stoul(argument)) {
        kill_self();
    } else if (command == "oom_kill_above" &&
               job.inputs.size() > std::stoul(argument.substr(0, argument.find(' ')))) {
        take_memory_in_group(argument.substr(argument.find(' ') + 1));
    } else if (command == "oom_if_exists" &&
               std::ifstream(in_folder(job.folder, argument)).is_open()) {
        write_file(in_folder(job.folder, argument + ".refused"), "");
        say("enfuse: out of memory\n");
        pause_ms(hang_limit_ms(60000));
    } else if (command == "wait_for") {
        for (int waited = 0; waited < hang_limit_ms(60000) &&
                             !std::ifstream(in_folder(job.folder, argument)).is_open();
             waited += 10) {
            pause_ms(10);
        }
    } else if (command == "meet_above" &&
               job.inputs.size() > std::stoul(argument.substr(0, argument.find(' ')))) {
        const int expected = std::stoi(argument.substr(argument.find(' ') + 1));
        write_file(in_folder(job.folder, "meet." + name_of_file(job.outputs.at(0))), "");
        const auto met = [&job] {
            int count = 0;
            for (int batch = 0; batch < 100; ++batch) {
                const std::string name = "meet.b" + std::to_string(batch) + ".tif";
                count += std::ifstream(in_folder(job.folder, name)).is_open() ? 1 : 0;
            }
            return count;
        };
        for (int waited = 0; waited < hang_limit_ms(60000) && met() < expected; waited += 10) {
            pause_ms(10);
        }
        if (met() < expected) {
            say("nobody came\n");
            std::exit(3);
        }
    } else if (command == "exit_for_output") {
        if (name_of_file(job.outputs.at(0)) == argument.substr(0, argument.find(' '))) {
            std::exit(std::stoi(argument.substr(argument.find(' ') + 1)));
        }
    } else if (command == "create") {
        write_file(in_folder(job.folder, argument), "");
    } else if (command == "rename_folder_above") {
        const std::string above = folder_of(folder_of(path_as_known(job.outputs.at(0))));
        const std::string renamed = in_folder(folder_of(above), argument);
        write_file(in_folder(job.folder, job.role + ".renamed"),
                   rename_path(above, renamed) ? "moved" : "refused");
    } else if (command == "remove") {
        std::remove(in_folder(job.folder, argument).c_str());
    } else if (command == "oom_above" || command == "sigkill_above" || command == "oom_if_exists" ||
               command == "oom_with_threads_above" || command == "abort_with_threads_above" ||
               command == "oom_kill_above" || command == "meet_above") {
        // Few enough images: on with the script.
    } else if (command == "exit") {
        std::exit(std::stoi(argument));
    } else if (command == "abort") {
        std::abort();
    } else if (command == "crash") {
        crash();
    } else if (!command.empty()) {
        std::fprintf(stderr, "fake tool: unknown command %s\n", command.c_str());
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = tool_arguments(argc, argv);
    const Job job = read_job(args);
    record_call(job.folder, job.role, args);

    const std::string script_path = in_folder(job.folder, job.role + ".script");
    std::istringstream script(read_file(script_path).empty() ? "images" : read_file(script_path));
    std::string line;
    std::set<std::size_t> omitted;
    while (std::getline(script, line)) {
        const std::size_t space = line.find(' ');
        run_command(job, line.substr(0, space),
                    space == std::string::npos ? "" : line.substr(space + 1), omitted);
    }
    return 0;
}
