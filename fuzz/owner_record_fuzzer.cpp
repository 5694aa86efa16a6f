// A marker's text, whatever another run or a broken disk left in it, either reads as a record or
// not, and never crashes the reader. A record read back from what it writes is the same record,
// so no value can break its line or forge another field; and any bytes put into the values of a
// record are read back exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/owner_record.h"

namespace {

bool same(const OwnerRecord& a, const OwnerRecord& b) {
    return a.partial_output == b.partial_output && a.owner.machine == b.owner.machine &&
           a.owner.process == b.owner.process && a.owner.started == b.owner.started &&
           a.owner.boot == b.owner.boot && a.owner.namespaces == b.owner.namespaces &&
           a.locks_reach_everyone == b.locks_reach_everyone &&
           a.output_in_place.path == b.output_in_place.path &&
           a.output_in_place.volume == b.output_in_place.volume &&
           a.output_in_place.file == b.output_in_place.file;
}

void expect_read_back(const OwnerRecord& record) {
    const std::optional<OwnerRecord> read = read_owner_record(owner_record_text(record));
    if (!read || !same(*read, record)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<OwnerRecord> read = read_owner_record(text)) {
        if (!read->owner.machine.empty()) {
            expect_read_back(*read);
        }
    }
    // The same bytes as the values of a record of this machine's.
    const std::size_t third = text.size() / 3;
    expect_read_back(OwnerRecord{
        text.substr(0, third),
        RunOwner{"m" + text.substr(third, third), 7, text.substr(2 * third), text,
                 text.substr(third)},
        size % 2 == 0, InPlaceOutput{"o" + text.substr(third), size, std::uint64_t{0} - size}});
    return 0;
}
