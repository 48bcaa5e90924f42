/*
 * Checks how the volume serves reads of files on a simulated phone. It covers the read-ahead
 * window that starts at 256 KiB and doubles up to 4 MiB, requests that arrive late or out of
 * order, and reads near the end. It also covers refusals for folders, the root and storages, bytes
 * held in memory for metadata and new files, mapped fetch faults, and fetching ahead the file
 * likely read next. Most tests build a VolumeHost, add files, look items up, then clear the
 * phone's log so that later androidGetPartialObject64 requests, decoded by fetches or
 * fetchedHandles, are only those the reads caused. Fetches ahead of the reader run apart from the
 * read, so counts are awaited with testing::eventually before being compared.
 */
#include "ExtensionScenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

namespace tandalo {
namespace {

using corvane::PTPOperation;
using testing::VolumeHost;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// One range asked of the phone; the defaulted equality lets whole vectors of them be compared with
// EXPECT_EQ.
struct Fetch {
    std::uint64_t offset;
    std::uint64_t length;
    friend bool operator==(const Fetch&, const Fetch&) = default;
};

// Lets gtest print a mismatching Fetch as "(offset, length)" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Fetch& fetch) {
    return out << "(" << fetch.offset << ", " << fetch.length << ")";
}

/// The ranges the phone was asked for since the last clearLog.
std::vector<Fetch> fetches(VolumeHost& volume) {
    std::vector<Fetch> found;
    for (const auto& params : testing::paramsOf(volume.phone(), PTPOperation::androidGetPartialObject64)) {
        // The 64-bit offset arrives as two 32-bit parameters, low half in params[1] and high half
        // in params[2], and the length is params[3]; an offset of 0x1'4000'0000 would come as
        // params[1] = 0x4000'0000 and params[2] = 1.
        found.push_back({params[1] | (std::uint64_t{params[2]} << 32), params[3]});
    }
    return found;
}

TEST(VolumeReadTests, SequentialReadsGrowTheReadAheadFrom256KiBTo4MiB) {
    VolumeHost volume;
    const auto handle = volume.scenario().addGeneratedFile("big.bin", 20 * MiB);
    const auto item = volume.item("big.bin");
    volume.phone().clearLog();
    std::uint64_t offset = 0;
    // Reads 4 KiB at a time up to 11 MiB. The windows are 256 KiB at 0, 512 KiB at 256 KiB, 1 MiB
    // at 768 KiB, 2 MiB at 1792 KiB and 4 MiB at 3840 KiB. After that they stay at 4 MiB, ending
    // at 7936 KiB, then 12032 KiB, then 16128 KiB.
    while (offset < 11 * MiB) {
        const auto piece = volume.read(item, static_cast<off_t>(offset), 4 * KiB);
        ASSERT_EQ(piece.count, 4 * KiB);
        ASSERT_EQ(piece.bytes, simulation::SimulatedPhone::generatedBytes(handle, offset, 4 * KiB));
        offset += 4 * KiB;
    }
    // The last window is fetched ahead of the reader, which has entered the one before it.
    const std::vector<Fetch> expected{{0, 256 * KiB},
                                      {256 * KiB, 512 * KiB},
                                      {768 * KiB, 1 * MiB},
                                      {1792 * KiB, 2 * MiB},
                                      {3840 * KiB, 4 * MiB},
                                      {8 * MiB - 256 * KiB, 4 * MiB},
                                      {12 * MiB - 256 * KiB, 4 * MiB}};
    // Waits for at least seven requests because the last one is sent ahead on its own; the
    // equality after it also rejects any extra fetch.
    EXPECT_TRUE(testing::eventually([&] { return fetches(volume).size() >= expected.size(); }));
    EXPECT_EQ(fetches(volume), expected);
}

TEST(VolumeReadTests, AReadThatArrivesBehindTheReaderIsServedFromTheWindowItLeft) {
    VolumeHost volume;
    const auto handle = volume.scenario().addGeneratedFile("big.bin", 20 * MiB);
    const auto item = volume.item("big.bin");
    volume.phone().clearLog();
    const auto readChecked = [&](std::uint64_t offset, std::uint64_t length) {
        const auto piece = volume.read(item, static_cast<off_t>(offset), length);
        EXPECT_EQ(piece.bytes, simulation::SimulatedPhone::generatedBytes(handle, offset, length)) << offset;
    };
    // Twenty-eight reads of 256 KiB end at 7 MiB, inside the fifth window [3840 KiB, 7936 KiB).
    for (std::uint64_t offset = 0; offset < 7 * MiB; offset += 256 * KiB) {
        readChecked(offset, 256 * KiB);
    }
    // The window [3840 KiB, 7936 KiB) is read, and the one after it fetched ahead.
    ASSERT_TRUE(testing::eventually([&] { return fetches(volume).size() == 6; }));
    // Entering the sixth window at 7936 KiB sends the seventh, at 12032 KiB, ahead.
    readChecked(7936 * KiB, 4 * KiB);
    // Requests of the kernel that another thread answers late: wholly in the window left, and across the
    // border to the new one.
    struct Late {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // The cases are wholly inside the window left, at its last 64 KiB, 8 KiB either side of the
    // border at 7936 KiB, and at the start of the window left.
    for (const auto& late : std::vector<Late>{{7 * MiB, 256 * KiB},
                                              {7936 * KiB - 64 * KiB, 64 * KiB},
                                              {7936 * KiB - 8 * KiB, 16 * KiB},
                                              {3840 * KiB, 4 * KiB}}) {
        readChecked(late.offset, late.length);
    }
    // Continues the sequential reader right after its 4 KiB at 7936 KiB; it stays inside the sixth
    // window, so it must not add an eighth fetch.
    readChecked(7940 * KiB, 1 * MiB);
    // None of them fetched again or started the read-ahead over.
    const std::vector<Fetch> expected{{0, 256 * KiB},        {256 * KiB, 512 * KiB}, {768 * KiB, 1 * MiB},
                                      {1792 * KiB, 2 * MiB}, {3840 * KiB, 4 * MiB},  {7936 * KiB, 4 * MiB},
                                      {12032 * KiB, 4 * MiB}};
    EXPECT_TRUE(testing::eventually([&] { return fetches(volume).size() >= expected.size(); }));
    EXPECT_EQ(fetches(volume), expected);
}

TEST(VolumeReadTests, ReadaheadRequestsArrivingInPairsOutOfOrderStillGrowTheWindow) {
    VolumeHost volume;
    const auto handle = volume.scenario().addGeneratedFile("big.bin", 20 * MiB);
    const auto item = volume.item("big.bin");
    volume.phone().clearLog();
    // The kernel keeps two requests of a sequential reader in flight, and the second often comes first.
    for (std::uint64_t pair = 0; pair < 12 * MiB; pair += 2 * MiB) {
        // Reads the upper MiB of each 2 MiB pair before the lower one, as the kernel's second
        // request often arrives first.
        for (const std::uint64_t offset : {pair + 1 * MiB, pair}) {
            const auto piece = volume.read(item, static_cast<off_t>(offset), 1 * MiB);
            ASSERT_EQ(piece.bytes, simulation::SimulatedPhone::generatedBytes(handle, offset, 1 * MiB))
                << offset;
        }
    }
    // The late ones are fetched on their own and leave the window alone; nothing is fetched twice. A late
    // one and the fetch ahead reach the phone in either order.
    const std::vector<Fetch> expected{{0, 1 * MiB},       {1 * MiB, 1 * MiB}, {2 * MiB, 1 * MiB},
                                      {3 * MiB, 2 * MiB}, {5 * MiB, 4 * MiB}, {9 * MiB, 4 * MiB},
                                      {13 * MiB, 4 * MiB}};
    EXPECT_TRUE(testing::eventually([&] { return fetches(volume).size() >= expected.size(); }));
    auto fetched = fetches(volume);
    // A late fetch and the fetch ahead may reach the phone in either order, so the log is sorted
    // by offset before the comparison.
    std::sort(fetched.begin(), fetched.end(),
              [](const Fetch& a, const Fetch& b) { return a.offset < b.offset; });
    EXPECT_EQ(fetched, expected);
}

TEST(VolumeReadTests, TheNextWindowIsFetchedWhileTheReaderIsServedFromTheCurrentOne) {
    VolumeHost volume;
    const auto handle = volume.scenario().addGeneratedFile("big.bin", 20 * MiB);
    const auto item = volume.item("big.bin");
    // The first two windows come on demand (256 KiB, then 512 KiB); from the second on the reads are
    // sequential, so the third window (1 MiB at 768 KiB) is fetched ahead. The phone holds that fetch.
    const auto third = volume.phone().addGate(PTPOperation::androidGetPartialObject64, 3);
    ASSERT_EQ(volume.read(item, 0, 4 * KiB).count, 4 * KiB);
    ASSERT_EQ(volume.read(item, 256 * KiB, 4 * KiB).count, 4 * KiB);
    ASSERT_TRUE(third->waitUntilReached()) << "the third window was not fetched ahead";
    // Meanwhile the rest of the second window is read from memory.
    for (std::uint64_t offset = 260 * KiB; offset + 64 * KiB <= 768 * KiB; offset += 64 * KiB) {
        const auto piece = volume.read(item, static_cast<off_t>(offset), 64 * KiB);
        ASSERT_EQ(piece.bytes, simulation::SimulatedPhone::generatedBytes(handle, offset, 64 * KiB))
            << offset;
    }
    third->release();
    // The read that reaches the third window takes it up and sends the fourth ahead.
    const auto crossing = volume.read(item, static_cast<off_t>(700 * KiB), 128 * KiB);
    EXPECT_EQ(crossing.bytes, simulation::SimulatedPhone::generatedBytes(handle, 700 * KiB, 128 * KiB));
    EXPECT_TRUE(testing::eventually([&] { return fetches(volume).size() == 4; }));
    EXPECT_EQ(fetches(volume),
              (std::vector<Fetch>{
                  {0, 256 * KiB}, {256 * KiB, 512 * KiB}, {768 * KiB, 1 * MiB}, {1792 * KiB, 2 * MiB}}));
}

TEST(VolumeReadTests, AWriteAfterAWindowWasFetchedAheadIsReadBack) {
    VolumeHost volume;
    volume.scenario().addGeneratedFile("big.bin", 4 * MiB);
    const auto item = volume.item("big.bin");
    ASSERT_EQ(volume.read(item, 0, 4 * KiB).count, 4 * KiB);
    ASSERT_EQ(volume.read(item, 256 * KiB, 4 * KiB).count, 4 * KiB);
    // After the reads at 0 and 256 KiB, the third window, 1 MiB at 768 KiB, is fetched ahead and
    // holds offset 800 KiB.
    EXPECT_TRUE(testing::eventually([&] { return fetches(volume).size() == 3; }));
    ASSERT_TRUE(volume.open(item).succeeded());
    ASSERT_TRUE(volume.write(item, static_cast<off_t>(800 * KiB), "written after").succeeded());
    // Reads 13 bytes, the length of "written after", from inside the window fetched before the
    // write; the new bytes must come back, not the fetched ones.
    EXPECT_EQ(testsupport::textOf(volume.read(item, static_cast<off_t>(800 * KiB), 13).bytes),
              "written after");
    ASSERT_TRUE(volume.close(item).succeeded());
}

TEST(VolumeReadTests, AReadInsideTheWindowIsAHitAndOneOutsideStartsOver) {
    VolumeHost volume;
    volume.scenario().addGeneratedFile("big.bin", 10 * MiB);
    const auto item = volume.item("big.bin");
    volume.phone().clearLog();
    ASSERT_EQ(volume.read(item, 0, 4 * KiB).count, 4 * KiB);
    // 100–200 KiB lies inside the first window [0, 256 KiB), so no second fetch is made.
    ASSERT_EQ(volume.read(item, 100 * KiB, 100 * KiB).count, 100 * KiB);
    EXPECT_EQ(fetches(volume).size(), 1u);
    // 300 KiB is outside the window and does not follow it, so the read-ahead starts over with 256
    // KiB at 300 KiB.
    ASSERT_EQ(volume.read(item, 300 * KiB, 4 * KiB).count, 4 * KiB);
    // A read larger than the read-ahead fetches what it asks for.
    ASSERT_EQ(volume.read(item, 5 * MiB, 1 * MiB).count, 1 * MiB);
    EXPECT_EQ(fetches(volume),
              (std::vector<Fetch>{{0, 256 * KiB}, {300 * KiB, 256 * KiB}, {5 * MiB, 1 * MiB}}));
}

TEST(VolumeReadTests, ReadsNearTheEndFetchAndReturnOnlyWhatIsLeft) {
    VolumeHost volume;
    const auto item = volume.addFile("small.txt", "0123456789");
    volume.phone().clearLog();
    // Only 4 of the 10 bytes lie past offset 6, and the fetch asks for just those 4.
    const auto tail = volume.read(item, 6, 100);
    EXPECT_EQ(testsupport::textOf(tail.bytes), "6789");
    EXPECT_EQ(fetches(volume), (std::vector<Fetch>{{6, 4}}));
    struct Case {
        off_t offset;
        std::size_t length;
        std::string expected;
    };
    // The cases are at the end, past it, with zero length, and with a negative offset; all
    // succeed, and the negative one reads from the start.
    for (const auto& each : std::vector<Case>{{10, 5, ""}, {11, 5, ""}, {0, 0, ""}, {-5, 3, "012"}}) {
        const auto outcome = volume.read(item, each.offset, each.length);
        EXPECT_TRUE(outcome.succeeded()) << each.offset;
        EXPECT_EQ(testsupport::textOf(outcome.bytes), each.expected) << each.offset;
    }
}

TEST(VolumeReadTests, RefusesFoldersTheRootAndStorages) {
    VolumeHost volume;
    volume.scenario().addFolder("DCIM");
    EXPECT_EQ(volume.read(volume.item("DCIM"), 0, 10).errorCode(), EISDIR);
    EXPECT_EQ(volume.read(volume.root(), 0, 10).errorCode(), EINVAL);
    EXPECT_EQ(volume.read(volume.storage(), 0, 10).errorCode(), EINVAL);
}

TEST(VolumeReadTests, MetadataFilesAreReadFromTheirBytes) {
    VolumeHost volume;
    const auto item = volume.create(volume.storage(), ".DS_Store").item;
    ASSERT_TRUE(volume.write(item, 0, "finder data").succeeded());
    // "finder data" is 11 bytes, so the bytes from offset 7 are "data".
    EXPECT_EQ(testsupport::textOf(volume.read(item, 7, 100).bytes), "data");
    EXPECT_EQ(volume.read(item, 50, 10).count, 0u);
    EXPECT_TRUE(volume.read(item, 50, 10).succeeded());
    // The metadata file's bytes lived only in memory, so the phone was never asked anything.
    EXPECT_TRUE(volume.phone().operations().empty());
}

TEST(VolumeReadTests, AFileGrowingInAnEditSessionReadsToItsNewEnd) {
    VolumeHost volume;
    const auto item = volume.addFile("log.txt", "first line\n");
    ASSERT_TRUE(volume.open(item).succeeded());
    EXPECT_EQ(volume.readText(item), "first line\n");
    ASSERT_TRUE(volume.write(item, 11, "second line\n").succeeded());
    // A listing or a look-up meanwhile brings a record with the size from before the session.
    EXPECT_EQ(volume.names(volume.storage()), std::vector<std::string>{"log.txt"});
    EXPECT_EQ(volume.lookupIn(volume.storage(), "log.txt").item, item);
    // Eleven bytes plus the twelve of "second line\n" make 23; the listing's older size must not
    // shrink it.
    EXPECT_EQ(volume.size(item), 23u);
    EXPECT_EQ(volume.readText(item), "first line\nsecond line\n");
    ASSERT_TRUE(volume.close(item).succeeded());
    EXPECT_EQ(volume.size(item), 23u);
    EXPECT_EQ(volume.scenario().contents("log.txt"), "first line\nsecond line\n");
}

TEST(VolumeReadTests, AFailedFetchIsMappedAndKeepsTheWindow) {
    VolumeHost volume;
    volume.scenario().addGeneratedFile("big.bin", 2 * MiB);
    const auto item = volume.item("big.bin");
    // Leaves the first window [0, 256 KiB) in place.
    ASSERT_EQ(volume.read(item, 0, 4 * KiB).count, 4 * KiB);
    // Invalid Object Handle, also for the read once more after the folder is listed again.
    volume.phone().injectFault(PTPOperation::androidGetPartialObject64,
                               simulation::PhoneFault::respond(0x2009), 1, 2);
    // 1 MiB lies outside the window, so the fetch is made and its fault is mapped to ENOENT.
    EXPECT_EQ(volume.read(item, 1 * MiB, 4 * KiB).errorCode(), ENOENT);
    volume.phone().clearLog();
    // 8 KiB is still inside the first window, so it is served with no fetch.
    EXPECT_EQ(volume.read(item, 8 * KiB, 4 * KiB).count, 4 * KiB);
    EXPECT_TRUE(fetches(volume).empty());
}

TEST(VolumeReadTests, ANewFileIsReadFromMemoryAndOnceSentFromTheDevice) {
    VolumeHost volume;
    const auto item = volume.create(volume.storage(), "new.txt").item;
    ASSERT_TRUE(volume.write(item, 0, "fresh contents").succeeded());
    EXPECT_EQ(volume.readText(item), "fresh contents");
    // Before the close, the written bytes are served from memory without the phone.
    EXPECT_TRUE(volume.phone().operations().empty());
    ASSERT_TRUE(volume.close(item).succeeded());
    volume.phone().clearLog();
    EXPECT_EQ(volume.readText(item), "fresh contents");
    // After the close, the file's bytes come from the device.
    EXPECT_FALSE(fetches(volume).empty());
}

/// The handles of the objects the phone was asked for since the last clearLog, in order.
std::vector<std::uint32_t> fetchedHandles(VolumeHost& volume) {
    std::vector<std::uint32_t> found;
    for (const auto& params : testing::paramsOf(volume.phone(), PTPOperation::androidGetPartialObject64)) {
        // The first parameter of each androidGetPartialObject64 request is the object handle.
        found.push_back(params[0]);
    }
    return found;
}

TEST(VolumeReadTests, ASmallFileReadWholeHasTheFileLikelyReadNextFetchedAhead) {
    struct Case {
        std::vector<std::string> reads;
        std::string fetchedAhead;
    };
    // The cases are a, giving b next; a then b, giving c; d then c going backward, giving b; and a
    // then c, giving d.
    for (const auto& each : std::vector<Case>{{{"a.jpg"}, "b.jpg"},
                                              {{"a.jpg", "b.jpg"}, "c.jpg"},
                                              {{"d.jpg", "c.jpg"}, "b.jpg"},
                                              {{"a.jpg", "c.jpg"}, "d.jpg"}}) {
        VolumeHost volume;
        std::map<std::string, std::uint32_t> handles;
        for (const auto* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
            handles[name] = volume.scenario().addGeneratedFile(name, 12 * KiB);
        }
        std::map<std::string, std::shared_ptr<fskit::FSItem>> items;
        // Items are looked up only after every file exists, in the map's name order.
        for (const auto& [name, handle] : handles) {
            items[name] = volume.item(name);
        }
        volume.phone().clearLog();
        for (const auto& name : each.reads) {
            // Asking for 128 KiB of a 12 KiB file reads it whole.
            ASSERT_EQ(volume.read(items[name], 0, 128 * KiB).count, 12 * KiB) << name;
        }
        const auto ahead = handles[each.fetchedAhead];
        EXPECT_TRUE(testing::eventually([&] {
            // The guessed file must be fetched ahead exactly once, not zero times and not twice.
            return std::ranges::count(fetchedHandles(volume), ahead) == 1;
        })) << each.fetchedAhead;
        // Its read takes the bytes fetched ahead.
        volume.phone().clearLog();
        const auto next = volume.read(items[each.fetchedAhead], 0, 128 * KiB);
        EXPECT_EQ(next.bytes, simulation::SimulatedPhone::generatedBytes(ahead, 0, 12 * KiB))
            << each.fetchedAhead;
        // After the log is cleared, no request for the guessed handle shows that its read took the
        // bytes fetched ahead.
        EXPECT_EQ(std::ranges::count(fetchedHandles(volume), ahead), 0) << each.fetchedAhead;
    }
}

TEST(VolumeReadTests, GuessedFilesFollowEachOtherUpToTwoAheadOfTheReader) {
    VolumeHost volume;
    std::vector<std::uint32_t> handles;
    std::vector<std::shared_ptr<fskit::FSItem>> items;
    for (const auto* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) {
        handles.push_back(volume.scenario().addGeneratedFile(name, 12 * KiB));
    }
    for (const auto* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) {
        items.push_back(volume.item(name));
    }
    // Settled means the phone has been asked for at least the given number of objects and, read
    // under the volume's lock, no guess is still being fetched.
    const auto settled = [&](std::size_t fetches) {
        return testing::eventually([&] {
            return fetchedHandles(volume).size() >= fetches &&
                   !volume.volume()->withLock(
                       [](AndroidVolume::Tables& tables) { return tables.guessInFlight; });
        });
    };
    volume.phone().clearLog();
    for (std::size_t index = 0; index < 3; ++index) {
        const auto read = volume.read(items[index], 0, 128 * KiB);
        EXPECT_EQ(read.bytes, simulation::SimulatedPhone::generatedBytes(handles[index], 0, 12 * KiB))
            << index;
        // b and c follow a; reading b leaves c ahead; reading c sends for d and e.
        const std::vector<std::size_t> expected{3, 3, 5};
        ASSERT_TRUE(settled(expected[index])) << index;
        // The fetched handles must be the first of the files, in order, with nothing fetched
        // twice.
        EXPECT_EQ(fetchedHandles(volume), std::vector(handles.begin(), handles.begin() + expected[index]))
            << index;
    }
}

TEST(VolumeReadTests, AFileFetchedAheadIsFetchedAgainWhenAnythingMayHaveChangedSince) {
    struct Case {
        std::string change;
        std::function<void(VolumeHost&)> make;
    };
    for (const auto& each : std::vector<Case>{
             {"a rename through the volume",
              [](VolumeHost& volume) {
                  // Renames c, not b: any rename through the volume is enough to make the guess
                  // stale.
                  ASSERT_TRUE(
                      volume
                          .rename(volume.item("c.jpg"), volume.storage(), "c.jpg", volume.storage(), "e.jpg")
                          .succeeded());
              }},
             {"the library's caches dropped",
              [](VolumeHost& volume) { volume.volume()->fs().invalidateAll(); }},
             {"a wait longer than a guess lasts",
              [](VolumeHost& volume) {
                  // Moves the extension's clock 1 ms past a guess's lifetime.
                  volume.extension().clock().advance(AndroidVolume::guessLifetime +
                                                     std::chrono::milliseconds(1));
              }},
         }) {
        VolumeHost volume;
        volume.scenario().addGeneratedFile("a.jpg", 12 * KiB);
        const auto next = volume.scenario().addGeneratedFile("b.jpg", 12 * KiB);
        volume.scenario().addGeneratedFile("c.jpg", 12 * KiB);
        const auto first = volume.item("a.jpg");
        const auto second = volume.item("b.jpg");
        ASSERT_EQ(volume.read(first, 0, 128 * KiB).count, 12 * KiB);
        ASSERT_TRUE(testing::eventually([&] {
            // Waits until b has been fetched ahead once before making the change.
            return std::ranges::count(fetchedHandles(volume), next) == 1;
        })) << each.change;
        each.make(volume);
        volume.phone().clearLog();
        const auto read = volume.read(second, 0, 128 * KiB);
        EXPECT_EQ(read.bytes, simulation::SimulatedPhone::generatedBytes(next, 0, 12 * KiB)) << each.change;
        // After the change, b is fetched once more instead of served from the bytes fetched ahead.
        EXPECT_EQ(std::ranges::count(fetchedHandles(volume), next), 1) << each.change;
    }
}

} // namespace
} // namespace tandalo
