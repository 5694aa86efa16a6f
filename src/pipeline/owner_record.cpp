// The owner marker's text, written and read back.

#include "pipeline/owner_record.h"

#include <map>
#include <utility>

#include "pipeline/escaped_text.h"

namespace {

constexpr const char* heading = "focus_stacker scratch folder";
constexpr const char* partial_output_label = "partial output";
constexpr const char* machine_label = "machine";
constexpr const char* process_label = "process";
constexpr const char* started_label = "started";
constexpr const char* boot_label = "boot";
constexpr const char* namespaces_label = "namespaces";
constexpr const char* locks_label = "locks";
constexpr const char* shared_locks = "shared";
constexpr const char* own_view_locks = "this view only";
constexpr const char* in_place_label = "output written in place";
constexpr const char* in_place_file_label = "output file";
constexpr const char* folder_label = "folder";
constexpr const char* format_label = "format";
constexpr const char* escaped_format = "2";

// "label: value" lines after the heading; the first of a label counts.
std::map<std::string, std::string> fields_of(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        // Until here start is on the newline before the line, at first the one that ends the
        // heading, so the heading is never taken for a field.
        ++start;
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        // The first ": " splits the line, so a value may hold another: "partial output: /a: b.tif"
        // gives "/a: b.tif". A label may not.
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            fields.emplace(line.substr(0, colon), line.substr(colon + 2));
        }
        start = end < text.size() ? end : std::string::npos;
    }
    return fields;
}

std::optional<std::uint64_t> whole_number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char digit : text) {
        const auto digit_value = static_cast<std::uint64_t>(digit - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 gives the largest 64-bit value and passes, while a 6 is
        // refused.
        if (value > (~std::uint64_t{0} - digit_value) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit_value;
    }
    return value;
}

// "<volume> <file>", both whole numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> volume_and_file(const std::string& text) {
    const std::size_t space = text.find(' ');
    const std::optional<std::uint64_t> volume = whole_number(text.substr(0, space));
    const std::optional<std::uint64_t> file =
        space == std::string::npos ? std::nullopt : whole_number(text.substr(space + 1));
    if (!volume || !file) {
        return std::nullopt;
    }
    return std::make_pair(*volume, *file);
}

std::optional<unsigned long> process_number(const std::string& text) {
    // Nine digits fit even a 32-bit unsigned long, so stoul cannot throw.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoul(text);
}

}  // namespace

std::string owner_record_text(const OwnerRecord& record) {
    // The partial output stays on the second line, where earlier versions look for it.
    std::string text = std::string(heading) + "\n";
    const auto add = [&text](const char* label, const std::string& value) {
        text += std::string(label) + ": " + escaped(value) + "\n";
    };
    add(partial_output_label, record.partial_output);
    add(machine_label, record.owner.machine);
    add(process_label, std::to_string(record.owner.process));
    add(started_label, record.owner.started);
    add(boot_label, record.owner.boot);
    add(namespaces_label, record.owner.namespaces);
    add(locks_label, record.locks_reach_everyone ? shared_locks : own_view_locks);
    if (!record.output_in_place.path.empty()) {
        add(in_place_label, record.output_in_place.path);
        add(in_place_file_label, std::to_string(record.output_in_place.volume) + " " +
                                     std::to_string(record.output_in_place.file));
    }
    if (record.folder_known) {
        add(folder_label,
            std::to_string(record.folder_volume) + " " + std::to_string(record.folder_file));
    }
    add(format_label, escaped_format);
    return text;
}

std::optional<OwnerRecord> read_owner_record(const std::string& text) {
    const std::string first_line = text.substr(0, text.find('\n'));
    if (first_line != heading || first_line.size() == text.size()) {
        return std::nullopt;
    }
    std::map<std::string, std::string> fields = fields_of(text);
    const auto format = fields.find(format_label);
    if (format != fields.end()) {
        if (format->second != escaped_format) {
            return std::nullopt;
        }
        for (auto& field : fields) {
            std::optional<std::string> value = unescaped(field.second);
            if (!value) {
                return std::nullopt;
            }
            field.second = *value;
        }
    }
    OwnerRecord record;
    record.partial_output = fields[partial_output_label];
    record.owner.machine = fields[machine_label];
    if (!record.owner.machine.empty()) {
        const std::optional<unsigned long> process = process_number(fields[process_label]);
        if (!process) {
            return std::nullopt;
        }
        record.owner.process = *process;
    }
    record.owner.started = fields[started_label];
    record.owner.boot = fields[boot_label];
    // Earlier versions put the boot at the start of the process's start stamp.
    if (format == fields.end() && record.owner.boot.empty()) {
        record.owner.boot = record.owner.started.substr(0, record.owner.started.find(' '));
        if (record.owner.boot == record.owner.started) {
            record.owner.boot.clear();
        }
    }
    record.owner.namespaces = fields[namespaces_label];
    // Markers that say nothing of it are of versions that trusted every local disk's locks.
    const auto locks = fields.find(locks_label);
    record.locks_reach_everyone = locks == fields.end() || locks->second == shared_locks;
    record.output_in_place.path = fields[in_place_label];
    if (!record.output_in_place.path.empty()) {
        const std::optional<std::pair<std::uint64_t, std::uint64_t>> file =
            volume_and_file(fields[in_place_file_label]);
        if (!file) {
            return std::nullopt;
        }
        record.output_in_place.volume = file->first;
        record.output_in_place.file = file->second;
    }
    const auto folder = fields.find(folder_label);
    if (folder != fields.end()) {
        const std::optional<std::pair<std::uint64_t, std::uint64_t>> identity =
            volume_and_file(folder->second);
        if (!identity) {
            return std::nullopt;
        }
        record.folder_known = true;
        record.folder_volume = identity->first;
        record.folder_file = identity->second;
    }
    return record;
}
