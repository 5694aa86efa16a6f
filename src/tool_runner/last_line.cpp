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

// Appends the text's printable bytes while the line has room for them.
void append_clean(std::string& line, std::string_view text) {
    for (const char c : text) {
        if (line.size() == max_reason_bytes) {
            return;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
        }
    }
}

}  // namespace

void feed_last_line(LastLine& last, std::string_view chunk) {
    // Only the lines at the chunk's end can matter, so a flood is looked at from its end.
    const std::size_t last_end = chunk.find_last_of("\r\n");
    if (last_end == std::string_view::npos) {
        append_clean(last.current, chunk);
        return;
    }
    // The lines that end in this chunk, newest first; the oldest continues the current line.
    for (std::size_t end = last_end;;) {
        const std::size_t before =
            end == 0 ? std::string_view::npos : chunk.find_last_of("\r\n", end - 1);
        const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
        std::string line = before == std::string_view::npos ? last.current : std::string();
        append_clean(line, chunk.substr(start, end - start));
        if (!is_blank(line)) {
            last.finished = std::move(line);
            break;
        }
        if (before == std::string_view::npos) {
            break;
        }
        end = before;
    }
    last.current.clear();
    append_clean(last.current, chunk.substr(last_end + 1));
}

std::string last_line_text(const LastLine& last) {
    std::string line = is_blank(last.current) ? last.finished : last.current;
    drop_cut_character(line);
    return trimmed(line);
}
