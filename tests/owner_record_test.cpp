#include "pipeline/owner_record.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pipeline/scratch_dir.h"

namespace {

TEST(OwnerRecord, EveryValueReadsBackExactlyWhateverItHolds) {
    const std::string awkward_paths[] = {
        "/data/shoot 1/fst-0123abcd-partial.tif",
        "/data/p\nmachine: elsewhere/fst-0123abcd-partial.tif",  // a forged field in a name
        "C:\\shots\\\\x\\fst-0123abcd-partial.tif",
        "/data/\r\t\x01\x7f\\x41/fst-0123abcd-partial.png",
        "",
    };
    for (const std::string& path : awkward_paths) {
        const bool locks_reach_everyone = path.empty();
        // A run writing its output in place records it, whatever its name holds.
        const InPlaceOutput in_place =
            path.empty() ? InPlaceOutput{}
                         : InPlaceOutput{path + "\noutput file: 1 2", 2049, 18446744073709551615u};
        OwnerRecord record{path,
                           RunOwner{"machine\nprocess: 1", 4242, "b 77", "b",
                                    "pid:[4026531836] time:[4026531834]"},
                           locks_reach_everyone, in_place};
        // The folder it was written in, where the system told.
        record.folder_known = !path.empty();
        record.folder_volume = 64769;
        record.folder_file = 18446744073709551614u;
        const std::string text = owner_record_text(record);
        // One line per field: nothing a path holds starts a line of its own.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), path.empty() ? 9 : 12) << text;
        const std::optional<OwnerRecord> read = read_owner_record(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->partial_output, path);
        EXPECT_EQ(read->owner.machine, record.owner.machine);
        EXPECT_EQ(read->owner.process, 4242u);
        EXPECT_EQ(read->owner.started, "b 77");
        EXPECT_EQ(read->owner.boot, "b");
        EXPECT_EQ(read->owner.namespaces, record.owner.namespaces);
        EXPECT_EQ(read->locks_reach_everyone, locks_reach_everyone);
        EXPECT_EQ(read->output_in_place.path, in_place.path);
        EXPECT_EQ(read->output_in_place.volume, in_place.volume);
        EXPECT_EQ(read->output_in_place.file, in_place.file);
        EXPECT_EQ(read->folder_known, record.folder_known);
        if (record.folder_known) {
            EXPECT_EQ(read->folder_volume, 64769u);
            EXPECT_EQ(read->folder_file, 18446744073709551614u);
        }
    }
}

TEST(OwnerRecord, EarlierMarkersStillReadAndBrokenOnesDoNot) {
    // As the versions before wrote them: values as they were, the boot at the start of "started".
    const std::optional<OwnerRecord> earlier = read_owner_record(
        "focus_stacker scratch folder\npartial output: C:\\out\\fst-1-partial.tif\n"
        "machine: m\nprocess: 12\nstarted: 5e1f 3456\n");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->partial_output, "C:\\out\\fst-1-partial.tif");
    EXPECT_EQ(earlier->owner.machine, "m");
    EXPECT_EQ(earlier->owner.process, 12u);
    EXPECT_EQ(earlier->owner.boot, "5e1f");
    EXPECT_EQ(earlier->owner.namespaces, "");
    EXPECT_TRUE(earlier->locks_reach_everyone);
    // The first versions named no machine: the lock was all.
    const std::optional<OwnerRecord> first =
        read_owner_record("focus_stacker scratch folder\npartial output: /o/fst-1-partial.tif\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->owner.machine, "");

    const char* const unreadable[] = {
        "",
        "someone else's\n",
        "focus_stacker scratch folder",
        "focus_stacker scratch folder\nmachine: m\nprocess: twelve\n",
        "focus_stacker scratch folder\nmachine: m\nprocess: 12\nformat: 3\n",
        "focus_stacker scratch folder\nmachine: m\\q\nprocess: 12\nformat: 2\n",
        "focus_stacker scratch folder\nmachine: m\\x4\nprocess: 12\nformat: 2\n",
        // A folder that names no file of it.
        "focus_stacker scratch folder\nmachine: m\nprocess: 12\nfolder: 1\nformat: 2\n",
        // An output written in place is of no use without which file it was.
        "focus_stacker scratch folder\nmachine: m\nprocess: 12\noutput written in place: /o.tif\n"
        "format: 2\n",
        "focus_stacker scratch folder\nmachine: m\nprocess: 12\noutput written in place: /o.tif\n"
        "output file: 2049\nformat: 2\n",
    };
    for (const char* text : unreadable) {
        EXPECT_FALSE(read_owner_record(text)) << text;
    }
}

// The two answers a process check can give. They ignore the owner, so a case alone decides what
// the check says.
bool alive_here_says_yes(const RunOwner&) {
    return true;
}
bool alive_here_says_no(const RunOwner&) {
    return false;
}

TEST(RecordedRun, MayBeAliveUnlessThisRunCanTellItIsGone) {
    // The two owners differ only in process and start, so a check made by this run can speak for
    // the other one.
    const RunOwner own{"m", 10, "b 1", "b", "pid:[1] time:[2]"};
    const RunOwner same_place{"m", 20, "b 2", "b", "pid:[1] time:[2]"};
    struct Case {
        const char* what;
        RunOwner recorded;
        bool locks_reach_everyone;
        bool process_alive;
        bool may_be_alive;
    };
    // Changes a copy, so each case differs from same_place only in what its lambda sets.
    const auto with = [&same_place](auto change) {
        RunOwner owner = same_place;
        change(owner);
        return owner;
    };
    // Where the machine, boot or namespaces differ, the fake says "gone" and the run may still be
    // alive: a check made here proves nothing about a process elsewhere. Empty boot and namespaces
    // count as unknown, not as different, so there the check decides. In the local disk case with
    // other namespaces the lock outweighs a check that says "running", but another machine's run
    // may be alive even then.
    const Case cases[] = {
        {"this machine's, its process gone", same_place, false, false, false},
        {"this machine's, its process running", same_place, false, true, true},
        {"another machine's", with([](RunOwner& o) { o.machine = "n"; }), false, false, true},
        {"another machine's on a local disk", with([](RunOwner& o) { o.machine = "n"; }), true,
         false, true},
        {"a clone's (another boot)", with([](RunOwner& o) { o.boot = "c"; }), false, false, true},
        {"a container's (another PID namespace)",
         with([](RunOwner& o) { o.namespaces = "pid:[9] time:[2]"; }), false, false, true},
        {"another time namespace's", with([](RunOwner& o) { o.namespaces = "pid:[1] time:[9]"; }),
         false, false, true},
        {"a container's on a local disk, whose lock nobody holds",
         with([](RunOwner& o) { o.namespaces = "pid:[9]"; }), true, true, false},
        {"an earlier version's, without boot or namespaces",
         with([](RunOwner& o) { o.boot = o.namespaces = ""; }), false, false, false},
        {"the first versions', naming no machine", RunOwner{}, false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            recorded_run_may_be_alive(c.recorded, own, c.locks_reach_everyone,
                                      c.process_alive ? alive_here_says_yes : alive_here_says_no),
            c.may_be_alive)
            << c.what;
    }
}

}  // namespace
