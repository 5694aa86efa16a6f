#include "tool_runner/last_line.h"

namespace {

bool is_blank(const std::string& line) {
    return line.find_first_not_of(' ') == std::string::npos;
}

std::string trimmed(const std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// Drops a UTF-8 sequence that the length limit cut short.
void drop_cut_character(std::string& line) {
    if (line.size() < max_reason_bytes) {
        return;
    }
    std::size_t lead = line.size();
    while (lead > 0 && (static_cast<unsigned char>(line[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead == 0) {
        return;
    }
    const auto first = static_cast<unsigned char>(line[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (line.size() - (lead - 1) < length) {
        line.resize(lead - 1);
    }
}

}  // namespace

void feed_last_line(LastLine& last, std::string_view chunk) {
    for (const char c : chunk) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r') {
            if (!is_blank(last.current)) {
                last.finished.swap(last.current);
            }
            last.current.clear();
        } else if (byte >= 0x20 && byte != 0x7F && last.current.size() < max_reason_bytes) {
            last.current += c;
        }
    }
}

std::string last_line_text(const LastLine& last) {
    std::string line = is_blank(last.current) ? last.finished : last.current;
    drop_cut_character(line);
    return trimmed(line);
}
