// A camera's maker note, as the metadata library holds it.

#include "metadata/maker_note.h"

#include <algorithm>

namespace {

const char* const maker_note_key = "Exif.Photo.MakerNote";

}  // namespace

bool is_maker_note(const Exiv2::Exifdatum& datum) {
    const std::string group = datum.groupName();
    return datum.key() == maker_note_key || group == "MakerNote" ||
           Exiv2::ExifTags::isMakerGroup(group);
}

bool has_maker_note(const Exiv2::ExifData& exif) {
    return std::any_of(exif.begin(), exif.end(),
                       [](const Exiv2::Exifdatum& datum) { return is_maker_note(datum); });
}

bool maker_note_is_parsed(const Exiv2::ExifData& exif) {
    return std::any_of(exif.begin(), exif.end(), [](const Exiv2::Exifdatum& datum) {
        return Exiv2::ExifTags::isMakerGroup(datum.groupName());
    });
}

std::string maker_note_form(const Exiv2::ExifData& exif) {
    const auto note = exif.findKey(Exiv2::ExifKey(maker_note_key));
    if (note == exif.end()) {
        return "";
    }
    Exiv2::DataBuf bytes(note->size());
    note->copy(bytes.pData_, Exiv2::littleEndian);
    const auto* data = reinterpret_cast<const char*>(bytes.pData_);
    const auto size = static_cast<std::size_t>(std::max(bytes.size_, 0L));
    // A signature: three printable characters or more, then a NUL and two bytes of version.
    std::size_t letters = 0;
    while (letters < size && data[letters] >= 0x20 && data[letters] < 0x7f) {
        ++letters;
    }
    std::string form = letters >= 3 ? std::string(data, std::min(size, letters + 3)) : "";
    const auto order = exif.findKey(Exiv2::ExifKey("Exif.MakerNote.ByteOrder"));
    return form + "|" + (order == exif.end() ? "" : order->toString());
}

Exiv2::ExifData without_maker_note(const Exiv2::ExifData& exif) {
    Exiv2::ExifData rest;
    for (const Exiv2::Exifdatum& datum : exif) {
        if (!is_maker_note(datum)) {
            rest.add(datum);
        }
    }
    return rest;
}
