#include "pipeline/owner_record.h"

#include <cstdio>
#include <map>

namespace {

constexpr const char* heading = "focus_stacker scratch folder";
constexpr const char* partial_output_label = "partial output";
constexpr const char* machine_label = "machine";
constexpr const char* process_label = "process";
constexpr const char* started_label = "started";
constexpr const char* boot_label = "boot";
constexpr const char* namespaces_label = "namespaces";
constexpr const char* format_label = "format";
constexpr const char* escaped_format = "2";

std::string escaped(const std::string& value) {
    std::string text;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            text += code;
        } else {
            text += c;
        }
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::optional<std::string> unescaped(const std::string& text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            value += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            value += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
                   hex_digit(text[i + 3]) >= 0) {
            value += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// "label: value" lines after the heading; the first of a label counts.
std::map<std::string, std::string> fields_of(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        ++start;
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            fields.emplace(line.substr(0, colon), line.substr(colon + 2));
        }
        start = end < text.size() ? end : std::string::npos;
    }
    return fields;
}

std::optional<unsigned long> process_number(const std::string& text) {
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
    return record;
}
