// The memory ledger's text: its lines read, kept, dropped and written.

#include "pipeline/memory_ledger.h"

#include <optional>

#include "pipeline/escaped_text.h"

namespace {

constexpr const char* heading = "focus_stacker memory ledger 1";
constexpr char separator = '\t';
// The memory group came last, later: a line without it is of a run that draws on no group.
constexpr std::size_t field_count = 8;

std::optional<std::uint64_t> number(const std::string& text) {
    // Nineteen digits fit in 64 bits whatever they are, so stoull cannot throw; a number of 20
    // digits is refused even where it would fit. The digit test also keeps out signs and leading
    // spaces, which stoull would accept.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

std::optional<LedgerEntry> read_entry(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(separator, start);
        // Split first and unescaped after, so that a tab held in a value in escaped form does not
        // end its field. The last field is taken even when empty, as it is for a run without a
        // memory group.
        std::optional<std::string> field =
            unescaped(line.substr(start, end == std::string::npos ? end : end - start));
        if (!field) {
            return std::nullopt;
        }
        fields.push_back(*field);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (fields.size() == field_count - 1) {
        fields.emplace_back();
    }
    if (fields.size() != field_count) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> process = number(fields[1]);
    const std::optional<std::uint64_t> peak = number(fields[5]);
    const std::optional<std::uint64_t> waiting = number(fields[6]);
    // The process number is kept to 32 bits, as unsigned long has no more on some platforms:
    // 4294967295 passes, 4294967296 would be cut by the cast.
    if (fields[0].empty() || !process || *process > 0xffffffffu || !peak || !waiting) {
        return std::nullopt;
    }
    return LedgerEntry{
        RunOwner{fields[0], static_cast<unsigned long>(*process), fields[2], fields[3], fields[4]},
        *peak, *waiting, fields[7]};
}

// Process numbers can be compared only within one boot and one set of namespaces; elsewhere the
// same number may be another process.
bool same_place(const RunOwner& a, const RunOwner& b) {
    return a.machine == b.machine && a.boot == b.boot && a.namespaces == b.namespaces;
}

// The start stamp tells a run from a later process that was given the same number.
bool same_run(const RunOwner& a, const RunOwner& b) {
    return same_place(a, b) && a.process == b.process && a.started == b.started;
}

}  // namespace

std::string ledger_text(const std::vector<LedgerEntry>& entries) {
    if (entries.empty()) {
        return "";
    }
    std::string text = std::string(heading) + "\n";
    for (const LedgerEntry& entry : entries) {
        // The order here is the one read_entry indexes by, so the two must change together.
        const std::string fields[] = {entry.owner.machine,
                                      std::to_string(entry.owner.process),
                                      entry.owner.started,
                                      entry.owner.boot,
                                      entry.owner.namespaces,
                                      std::to_string(entry.planned_peak),
                                      std::to_string(entry.waiting_since),
                                      entry.memory_group};
        for (const std::string& field : fields) {
            text += escaped(field);
            // The last field is known by its address, which works only while the loop takes the
            // fields by reference: eight fields give seven tabs and a newline.
            text += &field == &fields[field_count - 1] ? '\n' : separator;
        }
    }
    return text;
}

std::vector<LedgerEntry> read_ledger(const std::string& text) {
    std::vector<LedgerEntry> entries;
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string::npos || text.compare(0, first_end, heading) != 0) {
        return entries;
    }
    for (std::size_t start = first_end + 1; start < text.size();) {
        // A last line without a newline is read too: its end becomes the text's size, and the next
        // start lies past it.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (std::optional<LedgerEntry> entry = read_entry(text.substr(start, end - start))) {
            entries.push_back(*entry);
        }
        start = end + 1;
    }
    return entries;
}

bool entry_holds_memory_beside(const LedgerEntry& entry, const RunOwner& own,
                               bool (*alive_here)(const RunOwner& owner)) {
    return same_place(entry.owner, own) && !same_run(entry.owner, own) && alive_here(entry.owner);
}

std::vector<LedgerEntry> ledger_with(const std::vector<LedgerEntry>& entries, const RunOwner& own,
                                     const LedgerEntry* ours,
                                     bool (*alive_here)(const RunOwner& owner)) {
    std::vector<LedgerEntry> kept;
    for (const LedgerEntry& entry : entries) {
        // Of the runs in our place only other live ones stay, so our own earlier entry goes and
        // ours, added below, never stands twice. With one entry of another machine, one of a dead
        // run here and an old one of ours, the result is the first and the new one.
        if (!same_place(entry.owner, own) || entry_holds_memory_beside(entry, own, alive_here)) {
            kept.push_back(entry);
        }
    }
    if (ours != nullptr) {
        kept.push_back(*ours);
    }
    return kept;
}

std::uint64_t planned_by_others(const std::vector<LedgerEntry>& entries, const RunOwner& own,
                                const std::string& memory_group,
                                bool (*alive_here)(const RunOwner& owner),
                                std::uint64_t (*counted)(const LedgerEntry& entry)) {
    std::uint64_t planned = 0;
    for (const LedgerEntry& entry : entries) {
        // The plain comparisons come first, so alive_here and counted are not called for entries
        // that cannot count. Beside live runs of our group with 4 GiB, 2 GiB and a waiting 6 GiB,
        // whole peaks add up to 6 GiB.
        if (entry.waiting_since == 0 && entry.memory_group == memory_group &&
            entry_holds_memory_beside(entry, own, alive_here)) {
            planned += counted(entry);
        }
    }
    return planned;
}

bool first_to_try_again(const std::vector<LedgerEntry>& entries, const RunOwner& own,
                        const std::string& memory_group, std::uint64_t waiting_since,
                        bool (*alive_here)(const RunOwner& owner)) {
    for (const LedgerEntry& entry : entries) {
        // Times are whole seconds, so two runs can begin waiting at the same one; the process
        // number then lets just one go first. With both at 1000, process 40 gets true and process
        // 52 false. With no other run waiting the answer is true.
        if (entry.waiting_since != 0 && entry.memory_group == memory_group &&
            entry_holds_memory_beside(entry, own, alive_here) &&
            (entry.waiting_since < waiting_since ||
             (entry.waiting_since == waiting_since && entry.owner.process < own.process))) {
            return false;
        }
    }
    return true;
}
