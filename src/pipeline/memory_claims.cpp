// This run's claim in the machine's memory ledger: planned beside the other stacks', waited
// for where they leave too little, and dropped.

#include "pipeline/memory_claims.h"

#include <string>
#include <thread>

#include "pipeline/memory_ledger.h"
#include "pipeline/paths.h"
#include "platform/files/path_queries.h"
#include "platform/markers_and_locks/locked_file.h"
#include "platform/memory_and_cpus/memory_budget.h"
#include "platform/users/run_owner.h"
#include "platform/users/running_user.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/tool_runner.h"

namespace {

constexpr const char* ledger_stem = "focus_stacker-memory";
constexpr std::chrono::milliseconds poll_interval{500};

// Read each time (a few small files): a process started as a copy of this one is a run of its own.
RunOwner own_run() {
    return this_run_owner();
}

// The memory this run draws on, as other runs are to find it in the ledger.
std::string own_memory_group() {
    return memory_budget().limiting_group;
}

// One ledger per user: no other user's file can stand in for it, nor switch it off.
std::string ledger_path() {
    const std::string private_folder = private_runtime_folder();
    if (!private_folder.empty()) {
        return join_path(private_folder, std::string(ledger_stem) + ".ledger");
    }
    const std::string temporary = temporary_folder();
    const std::string user = user_tag();
    return temporary.empty() || user.empty()
               ? ""
               : join_path(temporary, std::string(ledger_stem) + "-" + user + ".ledger");
}

// The ledger's text changed under its lock; a stop asked for ends a wait for the lock.
bool change_ledger(const std::function<std::string(const std::string&)>& change) {
    const std::string path = ledger_path();
    return !path.empty() && change_locked_file(path, change, stop_was_requested);
}

std::vector<LedgerEntry> read_live_ledger() {
    std::vector<LedgerEntry> entries;
    change_ledger([&entries](const std::string& text) {
        entries = read_ledger(text);
        return text;
    });
    return entries;
}

// Writes ours (or takes it out, where ours is nullptr), leaving out the runs known to be gone.
void record_own_entry(const LedgerEntry* ours) {
    change_ledger([ours](const std::string& text) {
        return ledger_text(ledger_with(read_ledger(text), own_run(), ours, run_may_be_alive_here));
    });
}

// Records this run's planned peak (bytes), replacing what it recorded before.
void claim_memory(std::uint64_t planned_peak) {
    const LedgerEntry ours{own_run(), planned_peak, 0, own_memory_group()};
    record_own_entry(&ours);
}

std::uint64_t seconds_since_1970() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A run's planned peak less what its tools hold already: that much is gone from the memory free
// now, and to count it again would count it twice.
std::uint64_t yet_to_take(const LedgerEntry& entry) {
    const std::uint64_t taken = memory_taken_by_tools_of(entry.owner);
    return entry.planned_peak > taken ? entry.planned_peak - taken : 0;
}

// A stopped run lets go of nothing until someone continues it: no one waits for it.
std::uint64_t held_by_a_running_stack(const LedgerEntry& entry) {
    return run_is_stopped_here(entry.owner) ? 0 : entry.planned_peak;
}

}  // namespace

std::uint64_t memory_other_stacks_have_yet_to_take() {
    return planned_by_others(read_live_ledger(), own_run(), own_memory_group(),
                             run_may_be_alive_here, yet_to_take);
}

void plan_with_other_stacks(const std::function<std::uint64_t(std::uint64_t others)>& plan) {
    bool planned = false;
    const std::string group = own_memory_group();
    change_ledger([&plan, &planned, &group](const std::string& text) {
        const std::vector<LedgerEntry> entries = read_ledger(text);
        const LedgerEntry ours{
            own_run(),
            plan(planned_by_others(entries, own_run(), group, run_may_be_alive_here, yet_to_take)),
            0, group};
        planned = true;
        return ledger_text(ledger_with(entries, own_run(), &ours, run_may_be_alive_here));
    });
    // Without a ledger, alone.
    if (!planned) {
        plan(0);
    }
}

void drop_memory_claim() {
    record_own_entry(nullptr);
}

bool wait_for_other_stacks(std::uint64_t planned_peak,
                           std::chrono::steady_clock::time_point deadline) {
    const std::string group = own_memory_group();
    const std::uint64_t held_when_it_ran_out = planned_by_others(
        read_live_ledger(), own_run(), group, run_may_be_alive_here, held_by_a_running_stack);
    if (held_when_it_ran_out == 0) {
        return false;
    }
    // Never 0, which stands for not waiting.
    const LedgerEntry waiting{own_run(), planned_peak,
                              std::max<std::uint64_t>(seconds_since_1970(), 1), group};
    record_own_entry(&waiting);
    bool let_go = false;
    // Hosts read only error lines; a person at a terminal learns why nothing moves, every minute.
    std::chrono::steady_clock::time_point next_said = std::chrono::steady_clock::now();
    while (!let_go && !stop_was_requested() && std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_said) {
            const auto minutes_left = std::chrono::ceil<std::chrono::minutes>(deadline - now);
            write_note_line("waiting for other stacks on this machine to let go of memory (" +
                            std::to_string(held_when_it_ran_out >> 20) +
                            " MiB planned), for at most " + std::to_string(minutes_left.count()) +
                            " more minutes");
            next_said = now + std::chrono::minutes(1);
        }
        std::this_thread::sleep_for(poll_interval);
        const std::vector<LedgerEntry> entries = read_live_ledger();
        const std::uint64_t held = planned_by_others(
            entries, own_run(), group, run_may_be_alive_here, held_by_a_running_stack);
        let_go = held < held_when_it_ran_out &&
                 first_to_try_again(entries, own_run(), group, waiting.waiting_since,
                                    run_may_be_alive_here);
    }
    claim_memory(planned_peak);
    return let_go;
}
