// The fused result's metadata as that of a new rendition of its frames.

#include "metadata/rendition.h"

#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <string>

namespace {

const std::string software = "focus_stacker " FOCUS_STACKER_VERSION_STRING;

// 32 hexadecimal digits, as Adobe's tools write an ID's unique part.
std::string new_unique_id() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    char digits[33];
    std::snprintf(digits, sizeof digits, "%016llx%016llx",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return digits;
}

std::string formatted(const std::tm& time, const char* format) {
    char text[32];
    return std::strftime(text, sizeof text, format, &time) > 0 ? text : "";
}

std::string text_of(const Exiv2::XmpData& xmp, const char* key) {
    const auto found = xmp.findKey(Exiv2::XmpKey(key));
    return found == xmp.end() ? "" : found->toString();
}

// The next index of an XMP array (1 for a new one), declared as an ordered array where it is new.
long next_array_index(Exiv2::XmpData& xmp, const std::string& array) {
    long last = 0;
    const std::string start = array + "[";
    for (const Exiv2::Xmpdatum& datum : xmp) {
        const std::string key = datum.key();
        if (key.compare(0, start.size(), start) == 0) {
            last = std::max(last, std::strtol(key.c_str() + start.size(), nullptr, 10));
        }
    }
    if (last == 0 && xmp.findKey(Exiv2::XmpKey(array)) == xmp.end()) {
        Exiv2::XmpTextValue ordered;
        ordered.setXmpArrayType(Exiv2::XmpValue::xaSeq);
        xmp.add(Exiv2::XmpKey(array), &ordered);
    }
    return last + 1;
}

}  // namespace

bool identifies_frame(const Exiv2::Exifdatum& datum) {
    const std::string group = datum.groupName();
    const std::string tag = datum.tagName();
    // A maker note's preview of the frame, by whatever name its maker gives it.
    const bool preview =
        group.find("Preview") != std::string::npos || tag.find("Preview") != std::string::npos ||
        (Exiv2::ExifTags::isMakerGroup(group) && tag.find("Thumbnail") != std::string::npos);
    return datum.key() == "Exif.Photo.ImageUniqueID" || preview;
}

bool identifies_frame(const Exiv2::Xmpdatum& datum) {
    static const std::set<std::string> keys = {
        "Xmp.xmpMM.DocumentID", "Xmp.xmpMM.InstanceID", "Xmp.xmp.ModifyDate",
        "Xmp.xmp.MetadataDate", "Xmp.xmp.CreatorTool",
    };
    const std::string key = datum.key();
    return keys.count(key) > 0 || key.rfind("Xmp.xmpMM.DerivedFrom", 0) == 0;
}

void mark_as_rendition(Exiv2::ExifData& exif, Exiv2::XmpData& xmp, const Exiv2::XmpData& frame_xmp,
                       int frame_count, long width, long height) {
    const std::time_t now = std::time(nullptr);
    const std::tm local = *std::localtime(&now);
    const std::tm utc = *std::gmtime(&now);
    exif["Exif.Image.Software"] = software;
    exif["Exif.Image.DateTime"] = formatted(local, "%Y:%m:%d %H:%M:%S");
    if (width > 0 && height > 0) {
        exif["Exif.Photo.PixelXDimension"] = static_cast<std::uint32_t>(width);
        exif["Exif.Photo.PixelYDimension"] = static_cast<std::uint32_t>(height);
    }

    const std::string when = formatted(utc, "%Y-%m-%dT%H:%M:%SZ");
    const std::string instance = "xmp.iid:" + new_unique_id();
    xmp["Xmp.xmpMM.DocumentID"] = "xmp.did:" + new_unique_id();
    xmp["Xmp.xmpMM.InstanceID"] = instance;
    xmp["Xmp.xmp.CreatorTool"] = software;
    xmp["Xmp.xmp.ModifyDate"] = when;
    xmp["Xmp.xmp.MetadataDate"] = when;
    const std::string frame_document = text_of(frame_xmp, "Xmp.xmpMM.DocumentID");
    const std::string frame_instance = text_of(frame_xmp, "Xmp.xmpMM.InstanceID");
    if (!frame_document.empty() || !frame_instance.empty()) {
        Exiv2::XmpTextValue structure;
        structure.setXmpStruct();
        xmp.add(Exiv2::XmpKey("Xmp.xmpMM.DerivedFrom"), &structure);
        if (!frame_document.empty()) {
            xmp["Xmp.xmpMM.DerivedFrom/stRef:documentID"] = frame_document;
        }
        if (!frame_instance.empty()) {
            xmp["Xmp.xmpMM.DerivedFrom/stRef:instanceID"] = frame_instance;
        }
    }
    const std::string entry =
        "Xmp.xmpMM.History[" + std::to_string(next_array_index(xmp, "Xmp.xmpMM.History")) + "]";
    Exiv2::XmpTextValue structure;
    structure.setXmpStruct();
    xmp.add(Exiv2::XmpKey(entry), &structure);
    xmp[entry + "/stEvt:action"] = "derived";
    xmp[entry + "/stEvt:parameters"] =
        "focus stacked from " + std::to_string(frame_count) + " frames";
    xmp[entry + "/stEvt:instanceID"] = instance;
    xmp[entry + "/stEvt:when"] = when;
    xmp[entry + "/stEvt:softwareAgent"] = software;
}
