#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/users/run_owner.h"

// The ledger in which the stacks running on one machine tell each other how much memory their
// fusions are planned to take, so that each plans within what the others leave. One line for each
// run: who it is, the peak its planned fusions reach, since when it waits for the others (a run
// whose fusion ran out of memory gives up its claim while it waits), and the memory it draws on
// (the control group whose limit holds it, or none): runs held by different groups (jobs of a
// batch scheduler, say) do not take from each other's memory.

struct LedgerEntry {
    RunOwner owner;
    std::uint64_t planned_peak = 0;   // bytes
    std::uint64_t waiting_since = 0;  // seconds since 1970; 0 while not waiting
    std::string memory_group = "";    // empty for none
};

// Empty for no entries: a ledger with none is removed.
std::string ledger_text(const std::vector<LedgerEntry>& entries);

// The entries it holds; a line that does not read as one is left out.
std::vector<LedgerEntry> read_ledger(const std::string& text);

// Whether an entry is of a run that may still hold memory beside ours: another process of this
// machine, boot and namespaces that has not ended (alive_here is asked only of those).
bool entry_holds_memory_beside(const LedgerEntry& entry, const RunOwner& own,
                               bool (*alive_here)(const RunOwner& owner));

// The ledger with the entries of runs known to be gone left out, and ours as given (or left out,
// where ours is nullptr). Entries of other machines or namespaces are kept: no one here can tell
// whether they are gone.
std::vector<LedgerEntry> ledger_with(const std::vector<LedgerEntry>& entries, const RunOwner& own,
                                     const LedgerEntry* ours,
                                     bool (*alive_here)(const RunOwner& owner));

// What the other runs beside ours that draw on our memory group have planned and do not wait
// with, each entry counted as counted gives it (its whole planned peak, say, or what its tools
// have yet to take of it).
std::uint64_t planned_by_others(const std::vector<LedgerEntry>& entries, const RunOwner& own,
                                const std::string& memory_group,
                                bool (*alive_here)(const RunOwner& owner),
                                std::uint64_t (*counted)(const LedgerEntry& entry));

// Whether ours, waiting since waiting_since, is the first of the waiting runs beside it in our
// memory group to try again (the earliest; between equals, the lower process number).
bool first_to_try_again(const std::vector<LedgerEntry>& entries, const RunOwner& own,
                        const std::string& memory_group, std::uint64_t waiting_since,
                        bool (*alive_here)(const RunOwner& owner));
