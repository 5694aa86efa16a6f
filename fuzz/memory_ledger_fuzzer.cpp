// A ledger's text, whatever another run or a broken disk left in it, reads as entries or none,
// and never crashes the reader; the entries read, written again, read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/memory_ledger.h"

namespace {

bool same(const LedgerEntry& a, const LedgerEntry& b) {
    return a.owner.machine == b.owner.machine && a.owner.process == b.owner.process &&
           a.owner.started == b.owner.started && a.owner.boot == b.owner.boot &&
           a.owner.namespaces == b.owner.namespaces && a.planned_peak == b.planned_peak &&
           a.waiting_since == b.waiting_since && a.memory_group == b.memory_group;
}

bool always_alive(const RunOwner&) {
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<LedgerEntry> read = read_ledger(text);
    const std::vector<LedgerEntry> again = read_ledger(ledger_text(read));
    if (again.size() != read.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!same(read[i], again[i])) {
            std::abort();
        }
    }
    // Any bytes as the values of an entry of ours.
    const RunOwner own{"m" + text, 7, text, text.substr(size / 2), text.substr(0, size / 2)};
    const LedgerEntry ours{own, size, size, text};
    const std::vector<LedgerEntry> written = read_ledger(ledger_text({ours}));
    if (written.size() != 1 || !same(written[0], ours)) {
        std::abort();
    }
    planned_by_others(read, own, text, always_alive,
                      [](const LedgerEntry& entry) { return entry.planned_peak; });
    first_to_try_again(read, own, text, 1, always_alive);
    return 0;
}
