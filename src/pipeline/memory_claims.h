#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// This run's part in the machine's memory ledger (a file of the user's own: in XDG_RUNTIME_DIR
// where the user has one, else in the temporary folder under a name that holds the user's id,
// shared by the stacks of that user): what it plans to take, and what the other live stacks have
// planned. Where the ledger cannot be used (another user's file, a link, no temporary folder), each
// run plans alone, as if no other claimed anything.

// What the other live stacks on this machine have planned and do not wait with, less what their
// running tools hold already (gone from the memory free now), in bytes.
std::uint64_t memory_other_stacks_have_yet_to_take();

// Plans this run with what the other live stacks have planned (plan is given their bytes, and
// returns this run's planned peak) and records the plan, in one step under the ledger's lock, so
// that two stacks planning at once never both plan the same memory.
void plan_with_other_stacks(const std::function<std::uint64_t(std::uint64_t others)>& plan);

// Takes this run out of the ledger.
void drop_memory_claim();

// After a fusion ran out of memory while other stacks held what it needed: gives up this run's
// claim and waits until it is the first of the waiting runs and the others have let some of
// theirs go, then claims planned_peak again and returns true. False, at once, where no other
// stack holds memory but stopped ones (which let go of nothing while they are stopped), and when a
// stop is asked for or the deadline passes meanwhile (the claim is made again either way).
bool wait_for_other_stacks(std::uint64_t planned_peak,
                           std::chrono::steady_clock::time_point deadline);
