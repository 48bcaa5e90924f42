// Files that appear in, and vanish from, the folder a real MTP responder serves, as a phone's camera adds
// a photo, show in the mounted folder through the kernel: with the responder watching its folder and with
// its watching off, when it announces nothing. The mount's clock is virtual, so the listing's ageing takes
// no real time. Skipped where the responder or FUSE is missing.
#include "FileSystemExtension/AndroidVolume.h"
#include "simulation/SimulatedBus.h"
#include "simulation/peer/RealPeer.h"
#include "tests/tools/MountedFolder.h"
#include "tests/tools/MountedRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tandalo::tools {
namespace {

using testing::namesIn;
using testing::patterned;
using testing::readThrough;

void putOnDisk(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// Whether the responder watches the folder it serves (and reports changes as events).
class MountedRealPeerChangesTests : public testing::MountedRig, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MountedRig::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (const auto reason = simulation::RealPeer::unavailableReason()) {
            GTEST_SKIP() << "no real peer on this machine: " << *reason;
        }
        m_bus = std::make_shared<simulation::SimulatedBus>();
        simulation::RealPeerOptions options;
        options.watchStorage = GetParam();
        m_peer = simulation::RealPeer::start(*m_bus, options);
        putOnDisk(served("DCIM/Camera/IMG_0001.jpg"), patterned(20000, 1));
        putOnDisk(served("DCIM/Camera/IMG_0002.jpg"), patterned(15001, 2));
        m_defaultBus.emplace(m_bus);
        mount("mtp://" + options.serialNumber, m_clock);
        if (IsSkipped()) {
            return;
        }
        m_storageFolder = *namesIn(m_mount->folder().string()).begin();
    }

    void TearDown() override {
        MountedRig::TearDown();
        if (HasFailure() && m_peer) {
            std::cerr << "the responder's output:\n" << m_peer->log() << '\n';
        }
        m_peer.reset();
        m_bus.reset();
    }

    std::filesystem::path served(const std::string& relative) const {
        return m_peer->storageFolder() / relative;
    }

    platform::VirtualClock m_clock;
    std::shared_ptr<simulation::SimulatedBus> m_bus;
    std::unique_ptr<simulation::RealPeer> m_peer;
};

TEST_P(MountedRealPeerChangesTests, APhotoAddedToAndOneRemovedFromTheServedFolderShowOnceTheListingAged) {
    withinLimit([&] {
        const std::string camera = at("DCIM/Camera");
        ASSERT_EQ(namesIn(camera), (std::set<std::string>{"IMG_0001.jpg", "IMG_0002.jpg"}));
        struct stat status {};
        ASSERT_EQ(::stat((camera + "/IMG_0001.jpg").c_str(), &status), 0) << std::strerror(errno);

        putOnDisk(served("DCIM/Camera/IMG_0003.jpg"), patterned(30003, 3));
        std::filesystem::remove(served("DCIM/Camera/IMG_0001.jpg"));
        // The responder may take a moment to see the change in its folder: each look is one listing
        // lifetime later on the mount's clock, and the wait is bounded in real time.
        const std::set<std::string> after{"IMG_0002.jpg", "IMG_0003.jpg"};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::set<std::string> shown;
        do {
            m_clock.advance(AndroidVolume::listingLifetime + std::chrono::milliseconds(1));
            shown = namesIn(camera);
        } while (shown != after && std::chrono::steady_clock::now() < deadline && ::usleep(1000) == 0);
        EXPECT_EQ(shown, after);
        EXPECT_EQ(readThrough(camera + "/IMG_0003.jpg"), patterned(30003, 3));
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            gone = ::stat((camera + "/IMG_0001.jpg").c_str(), &status) != 0 && errno == ENOENT;
            ::usleep(1000);
        }
        EXPECT_TRUE(gone);
    });
}

INSTANTIATE_TEST_SUITE_P(Responders, MountedRealPeerChangesTests, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Watching" : "NotWatching");
});

} // namespace
} // namespace tandalo::tools
