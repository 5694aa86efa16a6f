// The first frame's metadata in a JPEG's segments, each within a segment's size.

#include "metadata/jpeg_metadata.h"

#include <algorithm>
#include <map>

#include "image_files/jpeg_with_segments.h"

namespace {

constexpr int app1 = 0xE1;
constexpr int app13 = 0xED;
const std::string exif_signature("Exif\0\0", 6);
const std::string xmp_signature("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string photoshop_signature("Photoshop 3.0\0", 14);

// The property a datum's key lies under: "Xmp.xmpMM.History" for
// "Xmp.xmpMM.History[1]/stEvt:action".
std::string top_property(const std::string& key) {
    const std::size_t name_at = key.find('.', 4);
    const std::size_t end =
        name_at == std::string::npos ? key.size() : key.find_first_of("[/", name_at + 1);
    return key.substr(0, end);
}

std::string encoded_xmp(const Exiv2::XmpData& xmp) {
    std::string packet;
    if (!xmp.empty()) {
        Exiv2::XmpParser::encode(
            packet, xmp, Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitAllFormatting);
    }
    return packet;
}

}  // namespace

std::size_t max_jpeg_exif_bytes() {
    return max_jpeg_segment_data - exif_signature.size();
}

JpegMetadataSegments jpeg_metadata_segments(const std::string& exif_bytes,
                                            const Exiv2::XmpData& xmp,
                                            const Exiv2::IptcData& iptc) {
    JpegMetadataSegments made;
    if (!exif_bytes.empty()) {
        made.segments.push_back(jpeg_segment(app1, exif_signature + exif_bytes));
    }
    Exiv2::XmpData kept = xmp;
    std::string packet = encoded_xmp(kept);
    while (packet.size() > max_jpeg_segment_data - xmp_signature.size()) {
        // The largest property by what its values spell, with all under it.
        std::map<std::string, std::size_t> sizes;
        for (const Exiv2::Xmpdatum& datum : kept) {
            sizes[top_property(datum.key())] += datum.key().size() + datum.toString().size();
        }
        const auto largest =
            std::max_element(sizes.begin(), sizes.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        made.xmp_left_out.push_back(largest->first);
        Exiv2::XmpData rest;
        for (const Exiv2::Xmpdatum& datum : kept) {
            if (top_property(datum.key()) != largest->first) {
                rest.add(datum);
            }
        }
        kept = rest;
        packet = encoded_xmp(kept);
    }
    if (!packet.empty()) {
        made.segments.push_back(jpeg_segment(app1, xmp_signature + packet));
    }
    if (!iptc.empty()) {
        const Exiv2::DataBuf resources = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
        const std::string data =
            photoshop_signature + std::string(reinterpret_cast<const char*>(resources.pData_),
                                              static_cast<std::size_t>(resources.size_));
        if (data.size() <= max_jpeg_segment_data) {
            made.segments.push_back(jpeg_segment(app13, data));
        } else {
            made.iptc_left_out = true;
        }
    }
    return made;
}
