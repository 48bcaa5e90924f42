// What the phone's own user changes (a photo taken, one deleted, one renamed) shows in the mounted folder
// through the kernel: at once where the phone announces it, once the folder's listing has aged where it
// does not. The mount's clock is virtual, so the ageing takes no real time.
#include "FileSystemExtension/AndroidVolume.h"
#include "simulation/DemoPhone.h"
#include "simulation/SimulatedPhone.h"
#include "tests/tools/MountedFolder.h"
#include "tests/tools/MountedRig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tandalo::tools {
namespace {

using simulation::DemoPhone;
using testing::errnoOf;
using testing::namesIn;
using testing::readThrough;

/// Whether the phone announces its changes on the interrupt endpoint, or lists no events at all.
enum class PhoneKind { announcesChanges, saysNothing };

struct ChangeCase {
    PhoneKind kind;
    /// Whether the test waits for the listing's lifetime to pass on the mount's clock first.
    bool agesListing;
};

void PrintTo(const ChangeCase& change, std::ostream* out) {
    *out << (change.kind == PhoneKind::announcesChanges ? "announced" : "silent")
         << (change.agesListing ? ", listing aged" : "");
}

constexpr std::size_t keptSize = 3 << 20;

class MountedPhoneChangesTests : public testing::MountedRig,
                                 public ::testing::WithParamInterface<ChangeCase> {
protected:
    void SetUp() override {
        MountedRig::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_demo = DemoPhone::make(1 << 20);
        if (GetParam().kind == PhoneKind::saysNothing) {
            auto info = m_demo.phone->deviceInfo();
            info.events.clear();
            m_demo.phone->setDeviceInfo(std::move(info));
        }
        m_camera = *m_demo.phone->find(m_demo.storage, "DCIM/Camera");
        m_demo.phone->addGeneratedFile(m_demo.storage, m_camera, "VID_kept.mp4", keptSize);
        m_defaultBus.emplace(m_demo.bus);
        mount("mtp://" + m_demo.serialNumber, m_clock);
    }

    std::uint32_t onPhone(const std::string& path) const { return *m_demo.phone->find(m_demo.storage, path); }

    /// Waits, a bounded while in real time, until the condition holds: the kernel hears of changes on a
    /// thread of its own.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            ::usleep(1000);
        }
        return true;
    }

    platform::VirtualClock m_clock;
    DemoPhone m_demo;
    std::uint32_t m_camera = 0;
};

TEST_P(MountedPhoneChangesTests, PhotosAddedRemovedAndRenamedOnThePhoneShowInItsFolder) {
    const auto& change = GetParam();
    withinLimit([&] {
        const std::string camera = at("DCIM/Camera");
        const std::set<std::string> before{"IMG_20261201.jpg", "IMG_20261202.jpg", "IMG_20261203.jpg",
                                           "VID_kept.mp4"};
        ASSERT_EQ(namesIn(camera), before);
        struct stat status {};
        for (const auto& name : before) {
            ASSERT_EQ(::stat((camera + "/" + name).c_str(), &status), 0) << name;
        }
        EXPECT_EQ(errnoOf(::stat((camera + "/IMG_new.jpg").c_str(), &status)), ENOENT);
        // A file being read when the folder changes around it.
        const int kept = ::open((camera + "/VID_kept.mp4").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0) << std::strerror(errno);
        std::vector<char> head(64 << 10);
        ASSERT_EQ(::read(kept, head.data(), head.size()), static_cast<ssize_t>(head.size()));

        auto& phone = *m_demo.phone;
        const auto added = phone.addFile(m_demo.storage, m_camera, "IMG_new.jpg", "a new photo");
        const auto removed = onPhone("DCIM/Camera/IMG_20261201.jpg");
        phone.removeObject(removed);
        const auto renamed = onPhone("DCIM/Camera/IMG_20261203.jpg");
        phone.renameObject(renamed, "IMG_renamed.jpg");
        if (change.kind == PhoneKind::announcesChanges) {
            EXPECT_TRUE(phone.sendEvent(corvane::PTPEventCode::objectAdded, {added}));
            EXPECT_TRUE(phone.sendEvent(corvane::PTPEventCode::objectRemoved, {removed}));
            EXPECT_TRUE(phone.sendEvent(corvane::PTPEventCode::objectPropChanged, {renamed, 0xDC07}));
        }
        const std::set<std::string> after{"IMG_20261202.jpg", "IMG_new.jpg", "IMG_renamed.jpg",
                                          "VID_kept.mp4"};
        if (!change.agesListing) {
            // A silent phone's folder keeps its listing until it ages: opened again at once, it costs
            // the phone nothing and shows what it showed.
            if (change.kind == PhoneKind::saysNothing) {
                EXPECT_EQ(namesIn(camera), before);
            } else {
                EXPECT_TRUE(eventually([&] { return namesIn(camera) == after; }));
            }
        } else {
            m_clock.advance(AndroidVolume::listingLifetime + std::chrono::milliseconds(1));
            EXPECT_EQ(namesIn(camera), after);
        }
        if (change.kind == PhoneKind::saysNothing && !change.agesListing) {
            // A name the listing lacks is asked of the phone once the listing is older than a second.
            m_clock.advance(AndroidVolume::missingNameLifetime + std::chrono::milliseconds(1));
        } else {
            const auto gone = [&](const std::string& name) {
                return ::stat((camera + "/" + name).c_str(), &status) != 0 && errno == ENOENT;
            };
            EXPECT_TRUE(eventually([&] { return gone("IMG_20261201.jpg") && gone("IMG_20261203.jpg"); }));
        }
        ASSERT_EQ(::stat((camera + "/IMG_new.jpg").c_str(), &status), 0) << std::strerror(errno);
        EXPECT_EQ(status.st_size, 11);
        EXPECT_EQ(readThrough(camera + "/IMG_new.jpg"), "a new photo");

        std::string rest(keptSize, '\0');
        std::size_t done = head.size();
        for (ssize_t got = 1; got > 0 && done < keptSize; done += static_cast<std::size_t>(got)) {
            got = ::pread(kept, rest.data() + done, keptSize - done, static_cast<off_t>(done));
            ASSERT_GE(got, 0) << std::strerror(errno);
        }
        ::close(kept);
        EXPECT_EQ(done, keptSize);
        const auto expected = simulation::SimulatedPhone::generatedBytes(onPhone("DCIM/Camera/VID_kept.mp4"),
                                                                         head.size(), keptSize - head.size());
        EXPECT_EQ(std::memcmp(rest.data() + head.size(), expected.data(), expected.size()), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Phones, MountedPhoneChangesTests,
                         ::testing::Values(ChangeCase{PhoneKind::saysNothing, false},
                                           ChangeCase{PhoneKind::saysNothing, true},
                                           ChangeCase{PhoneKind::announcesChanges, false}),
                         [](const auto& info) {
                             return std::string(info.param.kind == PhoneKind::announcesChanges ? "Announcing"
                                                                                               : "Silent") +
                                    (info.param.agesListing ? "AfterTheListingAged" : "Soon");
                         });

} // namespace
} // namespace tandalo::tools
