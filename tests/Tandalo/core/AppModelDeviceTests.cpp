// The device state machine on the virtual clock: reconciliation and its grace, mounting with its retries,
// the one task of each device, ejecting, sleep and wake, and the notifications that go with them.
#include "tests/Tandalo/core/AppModelRig.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandalo::app {
namespace {

using namespace std::chrono_literals;
using testsupport::concat;
using Strings = std::vector<std::string>;
using enum NotificationAuthorizationStatus;

// The folder where the first device named Pixel 7 appears; folders for stale tries and for later
// devices of that name add " (2)", " (3)" and so on.
const std::string folderOne = "/home/me/Tandalo/Pixel 7";
// A mount run that exits with 0 and prints nothing, which the tests treat as success.
const ProcessResult ok{0, ""};

// A failed mount run in the tool's format: for example, refused("Permission denied") gives exit 1
// and "mount-tandalo: loadResource: Permission denied\n".
ProcessResult refused(std::string_view why) {
    return ProcessResult{1, concat("mount-tandalo: loadResource: ", why, "\n")};
}

// These using-declarations make the rig's members public, so the lambdas in the case tables below,
// which get an AppModelDeviceTests&, can reach them.
class AppModelDeviceTests : public testing::AppModelRig {
public:
    using AppModelRig::attach;
    using AppModelRig::clock;
    using AppModelRig::executor;
    using AppModelRig::finishMount;
    using AppModelRig::folderPanel;
    using AppModelRig::model;
    using AppModelRig::mountTable;
    using AppModelRig::preferences;
    using AppModelRig::servers;
    using AppModelRig::thereafter;

    /// One moment of a timeline: at that time since the start, the action, then the devices it leaves.
    struct Step {
        std::chrono::milliseconds at;
        std::function<void(AppModelDeviceTests&)> action;
        std::string devices;
    };
    // Step times count from when play begins, not from the start of the rig. For steps at 2 s and
    // 7 s, the clock moves 2 s and then 5 s. Posted work is run after each action, before the
    // listing is compared.
    void play(const std::vector<Step>& steps) {
        const auto start = clock.now();
        for (const auto& step : steps) {
            SCOPED_TRACE(concat("at ", step.at.count(), " ms"));
            // A step with no action only lets time pass up to its moment.
            executor.advanceBy(start + step.at - clock.now());
            if (step.action) {
                step.action(*this);
            }
            executor.runUntilIdle();
            EXPECT_EQ(describe(), step.devices);
        }
    }
    /// Starts with these devices plugged, their mounts started, and forgets the calls so far.
    void startPlugged(const Strings& serials) {
        start();
        attach(serials);
        // Clearing the log leaves only the calls made by the test itself.
        log.clear();
    }
    // Gives nullopt when the model holds no eject note for that id.
    std::optional<std::string> note(const std::string& id) const {
        const auto found = model->ejectNotes->find(id);
        return found == model->ejectNotes->end() ? std::nullopt : std::optional(found->second);
    }
};

/// Each case is shown by what it is about.
template <typename Case> void PrintTo(const Case& each, std::ostream* out) requires requires {
    each.what;
}
{ *out << each.what; }

// Joins the fixture with gtest's parameter interface, so each case struct gets its own
// parameterised suite.
template <typename Case>
class Table : public AppModelDeviceTests, public ::testing::WithParamInterface<Case> {};

// Attaching an empty list takes every device off the bus.
const auto unplug = [](AppModelDeviceTests& rig) { rig.attach({}); };

// --- Reconciliation ------------------------------------------------------------------------------------

struct GraceCase {
    const char* what;
    std::vector<AppModelDeviceTests::Step> steps; // a change of the bus takes effect 0.5 s later
    std::size_t mountRuns;
};
using GraceTimelines = Table<GraceCase>;
// In "stays away", A is still listed at 12.9 s and gone at 13 s after an unplug at 2 s, which
// places the end of the grace in that 0.1 s. "The wall clock set back" ends at the same moment, so
// the grace does not follow wall time. In "two misses", B's mount is the second run.
INSTANTIATE_TEST_SUITE_P(
    AppModel, GraceTimelines,
    ::testing::Values(
        GraceCase{"back within the grace",
                  {{2s, unplug, "A mounting"},
                   {7s, [](auto& rig) { rig.attach({"A"}); }, "A mounting"},
                   {20s, [](auto& rig) { rig.finishMount(ok); }, "A mounted " + folderOne}},
                  1},
        GraceCase{"stays away", {{2s, unplug, "A mounting"}, {12'900ms, {}, "A mounting"}, {13s, {}, ""}}, 1},
        // The second change sees the mark and starts no second recheck.
        GraceCase{"two misses",
                  {{2s, unplug, "A mounting"},
                   {4s, [](auto& rig) { rig.attach({"B"}); }, "B mounting, A mounting"},
                   {13s, {}, "B mounting"}},
                  2},
        GraceCase{"the wall clock set back",
                  {{2s, unplug, "A mounting"},
                   {3s, [](auto& rig) { rig.clock.setWallTime(rig.clock.wallNow() - 1h); }, "A mounting"},
                   {13s, {}, ""}},
                  1}));

// After the timeline, every timer left is run. If the listing is still unchanged, no pending
// recheck could alter the last state.
TEST_P(GraceTimelines, ADeviceThatVanishesWhileMountingKeepsItsMountForTheGraceOnly) {
    SCOPED_TRACE(GetParam().what);
    startPlugged({"A"});
    play(GetParam().steps);
    // mountedFolders() counts runs of the mount tool, so one run means the mount from before the
    // unplug was never restarted.
    EXPECT_EQ(mountedFolders().size(), GetParam().mountRuns) << "the running mount was kept";
    while (executor.advanceToNextTimer()) {
    }
    EXPECT_EQ(describe(), GetParam().steps.back().devices) << "no recheck left to change anything";
}

struct UnpluggedCase {
    const char* what;
    // Subtracted from the wall time now, so a negative value puts the last write in the future;
    // nullopt writes no key at all.
    std::optional<platform::Clock::Duration> lastWriteAgo;
    bool mounted;
    bool warned;
};
using UnpluggedDevices = Table<UnpluggedCase>;
// Warning at 3 s but not at 6 s places the cut-off between them. A write dated in the future still
// warns, and a device still mounting neither warns nor is forced down.
INSTANTIATE_TEST_SUITE_P(AppModel, UnpluggedDevices,
                         ::testing::Values(UnpluggedCase{"3 s after a write", 3s, true, true},
                                           UnpluggedCase{"6 s after a write", 6s, true, false},
                                           UnpluggedCase{"a write in the future", -2s, true, true},
                                           UnpluggedCase{"never written", std::nullopt, true, false},
                                           UnpluggedCase{"while mounting", 1s, false, false}));

TEST_P(UnpluggedDevices, AMountedDeviceUnpluggedSoonAfterAWriteWarnsAndItsMountAndFolderGo) {
    const auto& each = GetParam();
    SCOPED_TRACE(each.what);
    // With thereafter empty, the mount run never finishes and A stays mounting.
    thereafter = each.mounted ? std::optional(ok) : std::nullopt;
    startPlugged({"A"});
    notifications.added.clear();
    const auto status = preferences.suite(DeviceStatus::suiteName);
    if (each.lastWriteAgo) {
        status->set(DeviceStatus::lastWriteKey("A"), clock.wallNow() - *each.lastWriteAgo);
    }
    // A battery level is stored and read in, so the test can check that unplugging clears it.
    status->set(DeviceStatus::batteryKey("A"), std::int64_t{80});
    model->refreshBatteryLevels();
    attach({});
    // Moving the clock past the grace makes the vanish take effect.
    executor.advanceBy(AppModel::vanishRecheckDelay);
    EXPECT_EQ(describe(), "");
    EXPECT_EQ(shown(), each.warned ? Strings{"tandalo.unplugged.A"} : Strings{});
    // The device's last-write record is removed along with it.
    EXPECT_FALSE(status->value(DeviceStatus::lastWriteKey("A")));
    EXPECT_TRUE(model->batteryLevels->empty());
    // Only a device that was really mounted is forced down.
    EXPECT_EQ(volumes.calls(), each.mounted ? Strings{"force " + folderOne} : Strings{});
    EXPECT_TRUE(mountTable.mounts().empty());
    EXPECT_FALSE(files.exists(folderOne)) << "the device's folder is cleaned";
    if (each.warned) {
        // It stays until the user has read it, sounds as a warning, and offers nothing to open.
        EXPECT_EQ(notifications.added.back(),
                  (NotificationRequest{"tandalo.unplugged.A", "Pixel 7 was unplugged during a copy",
                                       "The file being copied onto it may be incomplete. Plug it back in and "
                                       "copy it again.",
                                       NotificationSound::warning, NotificationUrgency::critical,
                                       NotificationClick::closes}));
    }
}

// Back while its old mount is still being forced down: not shown mounted on the dying mount, and its new
// mount waits for the old one to go rather than being forced down with it.
struct BackCase {
    const char* what;
    bool mountedWhenGone; // else its mount ends only after the grace, and is taken down then
};
using BackDuringCleanUp = Table<BackCase>;
INSTANTIATE_TEST_SUITE_P(AppModel, BackDuringCleanUp,
                         ::testing::Values(BackCase{"mounted when it went", true},
                                           BackCase{"its mount done after the grace", false}));

TEST_P(BackDuringCleanUp, ADeviceBackDuringItsVanishCleanUpIsMountedAfreshOnceTheOldMountIsGone) {
    thereafter = GetParam().mountedWhenGone ? std::optional(ok) : std::nullopt;
    startPlugged({"A"});
    // The forced unmount is left unanswered until answerHanging() below, which keeps the old mount
    // in its take-down while A returns.
    volumes.setForcedAnswer({true, std::nullopt});
    if (GetParam().mountedWhenGone) {
        ASSERT_EQ(describe(), "A mounted " + folderOne);
        attach({});
    } else {
        // Here A is already dropped after the grace while its first run still hangs; that run then
        // succeeds, and its mount is taken down at that point.
        attach({});
        executor.advanceBy(AppModel::vanishRecheckDelay);
        ASSERT_EQ(describe(), "");
        // Mounts started from now on succeed, including the new mount of A.
        thereafter = ok;
        finishMount(ok);
        executor.runUntilIdle();
    }
    attach({"A"});
    EXPECT_EQ(describe(), "A mounting");
    // The new mount is held back while the old one is still being forced down.
    EXPECT_EQ(mountedFolders().size(), 1u) << "no second mount while the first one is taken down";
    volumes.answerHanging();
    executor.runUntilIdle();
    EXPECT_EQ(describe(), "A mounted " + folderOne);
    // Both runs used the same folder, because the old mount was gone before the new one started.
    EXPECT_EQ(mountedFolders(), (Strings{folderOne, folderOne}));
    EXPECT_EQ(volumes.calls(), (Strings{"force " + folderOne}));
    EXPECT_EQ(mountTable.mounts().size(), 1u);
}

// A device without a serial number is known by its port: plugged back there it has a new id, and its old
// mount, found by the port, is the one being taken down.
struct PortCase {
    const char* what;
    bool seenGone; // else it is back before the monitor lists the bus again
};
using BackOnItsPort = Table<PortCase>;
INSTANTIATE_TEST_SUITE_P(AppModel, BackOnItsPort,
                         ::testing::Values(PortCase{"unplugged, then back", true},
                                           PortCase{"back within one listing", false}));

TEST_P(BackOnItsPort, ADeviceWithoutSerialBackOnItsPortIsMountedAfreshOnceTheOldMountIsGone) {
    // Lists the given devices, reports the change, and waits out the monitor's delay so that the
    // listing takes effect.
    const auto plug = [this](std::vector<corvane::USBDeviceDescriptor> devices) {
        bus.devices = std::move(devices);
        usbEvents.report();
        executor.advanceBy(USBMonitor::refreshDelay);
    };
    thereafter = ok;
    start();
    // With no serial, the device is shown by its registry entry ID (500). Plugging it back on the
    // same port gives it 501.
    plug({testing::device("", 0x14200000, 500)});
    ASSERT_EQ(describe(), "500 mounted " + folderOne);
    volumes.setForcedAnswer({true, std::nullopt});
    // The empty listing shows the device gone before it comes back; otherwise it changes id inside
    // one listing.
    if (GetParam().seenGone) {
        plug({});
    }
    plug({testing::device("", 0x14200000, 501)});
    EXPECT_EQ(describe(), "501 mounting");
    volumes.answerHanging();
    executor.runUntilIdle();
    EXPECT_EQ(describe(), "501 mounted " + folderOne);
    EXPECT_EQ(volumes.calls(), (Strings{"force " + folderOne}));
    EXPECT_EQ(mountTable.mounts().size(), 1u);
}

// Phones of one serial number (some makers give every unit the same) are told apart by their places on the
// bus: each has its own row, mount and folder, and keeps them through later changes of the bus.
struct TwinCase {
    const char* what;
    std::vector<std::pair<std::vector<corvane::USBDeviceDescriptor>, std::string>> plugged; // then listed
    Strings resources; // the token files the mount tool was given, in order
    std::function<void(AppModelDeviceTests&)> then = {};
    std::string after = {};   // what is listed once that is done
    bool mountsRunOn = false; // else each mount succeeds at once
};
// twin1 and twin2 share the serial T and differ in their place on the bus; other has a serial of
// its own.
const auto twin1 = testing::device("T", 1, 501);
const auto twin2 = testing::device("T", 2, 502);
const auto other = testing::device("X", 3, 503);
// The second twin gets the numbered folder. A third Pixel 7 (X) then gets " (3)", since " (2)" is
// taken.
const std::string folderTwo = folderOne + " (2)";
using Twins = Table<TwinCase>;
// A lone phone keeps the plain id T. A twin that joins it gets T@2 while the first keeps T, but
// twins listed together from the start are T@1 and T@2. When twin2 is unplugged and plugged back
// alone, it is the lone T again and gets T.tandalo.
INSTANTIATE_TEST_SUITE_P(
    AppModel, Twins,
    ::testing::Values(TwinCase{"plugged together",
                               {{{twin1, twin2}, "T@1 mounted " + folderOne + ", T@2 mounted " + folderTwo},
                                {{twin1, twin2, other},
                                 "T@1 mounted " + folderOne + ", T@2 mounted " + folderTwo + ", X mounted " +
                                     folderOne + " (3)"},
                                {{twin2, twin1}, "T@2 mounted " + folderTwo + ", T@1 mounted " + folderOne},
                                {{twin2}, "T@2 mounted " + folderTwo}},
                               {"T@1.tandalo", "T@2.tandalo", "X.tandalo"}},
                      TwinCase{"one joins a mounted phone",
                               {{{twin1}, "T mounted " + folderOne},
                                {{twin1, twin2}, "T mounted " + folderOne + ", T@2 mounted " + folderTwo},
                                {{twin1, twin2, other},
                                 "T mounted " + folderOne + ", T@2 mounted " + folderTwo + ", X mounted " +
                                     folderOne + " (3)"},
                                {{twin1, twin2}, "T mounted " + folderOne + ", T@2 mounted " + folderTwo},
                                {{twin2}, "T@2 mounted " + folderTwo},
                                {{}, ""},
                                {{twin2}, "T mounted " + folderOne}},
                               {"T.tandalo", "T@2.tandalo", "X.tandalo", "T.tandalo"}},
                      // The first one re-enumerates while it is mounted, and its twin comes meanwhile.
                      TwinCase{"one comes while its twin is away being mounted",
                               {{{twin1}, "T mounting"}, {{twin2}, "T@2 mounting, T mounting"}},
                               {"T.tandalo", "T@2.tandalo"},
                               {},
                               {},
                               true},
                      TwinCase{"ejected, then mounted by hand while its twin is there",
                               {{{twin1}, "T mounted " + folderOne},
                                {{twin1, twin2}, "T mounted " + folderOne + ", T@2 mounted " + folderTwo}},
                               {"T.tandalo", "T@2.tandalo", "T@1.tandalo"},
                               [](auto& rig) {
                                   rig.model->eject(rig.model->devices->front());
                                   rig.executor.runUntilIdle();
                                   rig.model->mount(rig.model->devices->front(), {});
                               },
                               "T@1 mounted " + folderOne + ", T@2 mounted " + folderTwo},
                      TwinCase{
                          "a phone with nothing going on takes its place when one joins",
                          {{{twin1}, "T not mounted"}, {{twin1, twin2}, "T@1 not mounted, T@2 not mounted"}},
                          {}}));

TEST_P(Twins, EachPhoneOfOneSerialNumberKeepsItsOwnRowMountAndFolder) {
    const auto& each = GetParam();
    // An empty resources list means no mount should run, so automatic mounting is turned off.
    if (each.resources.empty()) {
        preferences.values().set(AppModel::autoMountKey, false);
    }
    // mountsRunOn leaves every run pending, so the phones stay mounting.
    thereafter = each.mountsRunOn ? std::nullopt : std::optional(ok);
    start();
    for (const auto& [devices, listed] : each.plugged) {
        bus.devices = devices;
        usbEvents.report();
        executor.advanceBy(USBMonitor::refreshDelay);
        executor.runUntilIdle();
        EXPECT_EQ(describe(), listed);
    }
    if (each.then) {
        each.then(*this);
        executor.runUntilIdle();
        EXPECT_EQ(describe(), each.after);
    }
    Strings resources;
    // The third argument of each mount-tool run is its token file, and only its file name is
    // compared.
    for (const auto& command : processes.calls()) {
        if (command.executable == MountTools{}.mountTool) {
            resources.push_back(std::filesystem::path(command.arguments.at(2)).filename());
        }
    }
    EXPECT_EQ(resources, each.resources);
}

// 7 alone is announced; 8 is announced when it joins; 7 is announced again when it returns after a
// listing without it. A phone still listed is not announced again.
TEST_F(AppModelDeviceTests, ChargeOnlyPhonesAreAnnouncedOnceWhileTheyStay) {
    corvane::AndroidCandidate phone;
    phone.registryEntryID = 7;
    phone.productName = "Galaxy S21";
    auto other = phone;
    other.registryEntryID = 8;
    start();
    for (const auto& candidates : {std::vector{phone}, {phone, other}, {other}, {phone, other}}) {
        bus.candidates = candidates;
        usbEvents.report();
        executor.advanceBy(USBMonitor::refreshDelay);
    }
    EXPECT_EQ(shown(), (Strings{"tandalo.candidate.7", "tandalo.candidate.8", "tandalo.candidate.7"}));
    // The first notice uses the product name and the candidate's own file-transfer hint.
    EXPECT_EQ(notifications.added.front(),
              (NotificationRequest{"tandalo.candidate.7", "Galaxy S21 is in charge-only mode",
                                   phone.fileTransferHint(), NotificationSound::defaultSound}));
}

// --- Mounting ------------------------------------------------------------------------------------------

const std::string stale = "mount-tandalo: loadResource: File exists";
const std::string noAccess = "The device has not granted access yet. Unlock it and tap Allow when it asks to "
                             "allow access to phone data.";

// An empty devices string skips the listing check, as for "another failure", which only checks the
// run count and lastError.
struct OutcomeCase {
    const char* what;
    std::vector<ProcessResult> runs; // then success
    std::string devices;
    std::size_t mountRuns;
};
using MountOutcomes = Table<OutcomeCase>;
// Two stale answers move the mount on to " (3)" in three runs. Twenty stale answers fail the
// device, even though a run after them would succeed. Three refusals of access followed by success
// take four runs; five refusals fail with the access message.
INSTANTIATE_TEST_SUITE_P(
    AppModel, MountOutcomes,
    ::testing::Values(OutcomeCase{"mounts", {}, "A mounted " + folderOne, 1},
                      OutcomeCase{
                          "stale twice", {{1, stale}, {1, stale}}, "A mounted " + folderOne + " (3)", 3},
                      OutcomeCase{"stale in all twenty", std::vector(20, ProcessResult{1, stale}),
                                  "A failed: " + stale, 20},
                      OutcomeCase{"access at the third retry", std::vector(3, refused("Permission denied")),
                                  "A mounted " + folderOne, 4},
                      OutcomeCase{"access never allowed", std::vector(5, refused("Permission denied")),
                                  "A failed: " + noAccess, 5},
                      OutcomeCase{"another failure", {refused("No such file system")}, "", 1}));

TEST_P(MountOutcomes, EachMountOutcomeEndsInItsStateMessageAndRetries) {
    const auto& each = GetParam();
    SCOPED_TRACE(each.what);
    mountAnswers = {each.runs.begin(), each.runs.end()};
    thereafter = ok;
    startPlugged({"A"});
    // Every retry timer is run, so all retries end before the checks.
    while (executor.advanceToNextTimer()) {
    }
    const auto& state = model->devices->front().state;
    if (!each.devices.empty()) {
        EXPECT_EQ(describe(), each.devices);
    }
    // lastError matches the device's failure message, or is empty when the device has not failed.
    EXPECT_EQ(model->lastError.get(),
              state.failureMessage() ? std::optional(*state.failureMessage()) : std::nullopt);
    EXPECT_EQ(mountedFolders().size(), each.mountRuns);
    EXPECT_FALSE(files.exists(folderOne + " (2)")) << "a stale folder is tidied as the next is tried";
}

// Two stale runs move the mount to " (3)", and the failure that follows stays there. Unplugging
// must remove that numbered folder, not folderOne.
TEST_F(AppModelDeviceTests, AFailedDeviceThatGoesTakesTheNumberedFolderItReallyUsedWithIt) {
    mountAnswers = {{1, stale}, {1, stale}};
    thereafter = refused("Input/output error");
    startPlugged({"A"});
    ASSERT_TRUE(files.isFolder(folderOne + " (3)"));
    attach({});
    EXPECT_FALSE(files.exists(folderOne + " (3)"));
}

// Two phones of one name whose mounts run at the same time: neither folder is a mount point yet, and still
// each phone has one of its own, which no other phone of that name takes or tidies away meanwhile.
struct SameNameCase {
    const char* what;
    std::function<void(AppModelDeviceTests&)> meanwhile; // while the first mount of A runs
    Strings mountRuns;
};
using PhonesOfOneName = Table<SameNameCase>;
INSTANTIATE_TEST_SUITE_P(
    AppModel, PhonesOfOneName,
    ::testing::Values(SameNameCase{"both mounted",
                                   [](auto& rig) { rig.model->mount(rig.model->devices->at(1), {}); },
                                   {folderOne, folderOne + " (2)"}},
                      SameNameCase{
                          "the other unplugged", [](auto& rig) { rig.attach({"A"}); }, {folderOne}}));

// A's run is left pending. Mounting B meanwhile has to choose a different folder, even though
// neither folder is a mount point yet.
TEST_P(PhonesOfOneName, EachPhoneMountsInAFolderOfItsOwn) {
    const auto& each = GetParam();
    SCOPED_TRACE(each.what);
    preferences.values().set(AppModel::autoMountKey, false);
    startPlugged({"A", "B"});
    model->mount(model->devices->at(0), {});
    executor.runUntilIdle();
    each.meanwhile(*this);
    executor.runUntilIdle();
    EXPECT_EQ(mountedFolders(), each.mountRuns);
    EXPECT_TRUE(files.isFolder(folderOne)) << "A's folder is kept for its mount";
    // Finishes each pending run, so every mount that was started completes.
    while (processes.pendingCount() > 0) {
        finishMount(ok);
    }
    executor.runUntilIdle();
    EXPECT_EQ(model->devices->at(0).state, MountState::mounted(folderOne));
    EXPECT_EQ(mountTable.mounts().size(), each.mountRuns.size());
}

TEST_F(AppModelDeviceTests, AFolderThatCannotBeMadeFailsTheDeviceWithoutItsReason) {
    // Both the plain and the " (2)" folder refuse to be created with EACCES.
    files.failAt(folderOne, EACCES);
    files.failAt(folderOne + " (2)", EACCES);
    startPlugged({"A"});
    // The message does not include the error code's text.
    EXPECT_EQ(describe(), "A failed: Could not create a folder for this device.");
    EXPECT_EQ(model->lastError.get(), "Could not create a folder for this device.");
}

struct HolderCase {
    const char* what;
    std::int32_t pid;
    const char* process;
    bool takeOverFromAnyone;
    std::size_t mountRuns;
    std::string holder;
};
using HeldDevices = Table<HolderCase>;
INSTANTIATE_TEST_SUITE_P(
    AppModel, HeldDevices,
    ::testing::Values(
        HolderCase{"the camera service", 40, "ptpcamerad", false, 3, "Image Capture (ptpcamerad)"},
        HolderCase{"the desktop's phone access", 41, "gvfsd-mtp", false, 3,
                   "the file manager's phone access (gvfsd-mtp)"},
        // The kernel names every running process; that name is no better than the holder's own.
        HolderCase{"the desktop's phone access, running", 44, "gvfsd-mtp", false, 3,
                   "the file manager's phone access (gvfsd-mtp)"},
        HolderCase{"a named application", 42, "shotwell", false, 1, "Shotwell"},
        HolderCase{"a process without a name", 43, "gphoto2", false, 1, "gphoto2"},
        HolderCase{"take over from anyone", 40, "ptpcamerad", true, 1, "Image Capture (ptpcamerad)"}));

// The camera service is taken over again at once while the limit allows; then, or for anyone else, the
// device fails with its holder's name.
TEST_P(HeldDevices, HeldDevicesAreTakenFromTheCameraServiceThreeTimesAMinuteThenNamedTheirHolder) {
    const auto& each = GetParam();
    // Maps pids to application names: 42 is shown by its name, 43 has none and is shown by its
    // process name, and 44's name is the process name itself.
    applicationNames = {{42, "Shotwell"}, {44, "gvfsd-mtp"}};
    preferences.values().set(AppModel::autoMountKey, false);
    thereafter = refused("Text file busy");
    startPlugged({"A"});
    // The holder is looked up by the registry ID of A's device.
    bus.holders = {{registryID("A"), {each.pid, each.process}}};
    model->mount(model->devices->front(), {each.takeOverFromAnyone, false});
    executor.runUntilIdle();
    EXPECT_EQ(describe(), "A failed: In use by " + each.holder);
    EXPECT_EQ(model->holders->at("A"), each.holder);
    EXPECT_EQ(mountedFolders().size(), each.mountRuns);
}

// Takeovers at 0, 10 and 20 s are allowed and the one at 30 s is refused. At 60 s the takeover
// from 0 s is exactly sixty seconds old, is dropped, and one is allowed again.
TEST_F(AppModelDeviceTests, TheCameraTakeoverLimitDropsADateExactlySixtySecondsOld) {
    startWith({MountState::unmounted()});
    bus.holders = {{registryID("SER0"), {40, "ptpcamerad"}}};
    thereafter = refused("Input/output error");
    const std::vector<std::pair<std::chrono::seconds, bool>> mounts{
        {0s, true}, {10s, true}, {20s, true}, {30s, false}, {60s, true}};
    auto previous = 0s;
    for (const auto& [at, allowed] : mounts) {
        // std::exchange returns the previous time and stores the new one, so the clock moves only
        // by the gap between two mounts.
        executor.advanceBy(at - std::exchange(previous, at));
        EXPECT_EQ(model->cameraTakeoverAllowed("SER0"), allowed) << at.count() << " s";
        // A fresh unmounted entry is built each time, so the mount is not skipped because of the
        // device's current state.
        model->mount(DeviceEntry{model->devices->front().descriptor, MountState::unmounted()}, {});
        executor.runUntilIdle();
    }
}

TEST_F(AppModelDeviceTests, NoMountFolderAsksOnceAndThenFailsUntilOneIsChosen) {
    // With this variable set there is no default folder for devices.
    environment.set("APP_SANDBOX_CONTAINER_ID", "sandboxed"); // no default folder
    preferences.values().set(AppModel::autoMountKey, false);
    startPlugged({"A", "B"});
    model->mount(model->devices->at(0), {});
    model->mount(model->devices->at(1), {});
    const std::string failed = "failed: Choose where devices should appear.";
    EXPECT_EQ(describe(), concat("A ", failed, ", B ", failed));
    // Two devices fail, but the folder panel is asked for only once.
    EXPECT_EQ(folderPanel.requests.size(), 1u);
    folderPanel.answer = "/media/phones";
    model->chooseFolder();
    executor.runUntilIdle();
    // Choosing a folder restarts both failed devices.
    EXPECT_EQ(describe(), "A mounting, B mounting");
    EXPECT_EQ(mountedFolders().at(0), "/media/phones/Pixel 7");
}

// Choosing a folder while a mount runs: the new mount waits for the old run to end, and the old task,
// cancelled, neither shows its outcome nor leaves its mount behind.
TEST_F(AppModelDeviceTests, OneTaskPerDeviceAndACancelledTaskChangesNothing) {
    // A's first run into folderOne is still pending when the new folder is chosen.
    startPlugged({"A"});
    folderPanel.answer = "/media/phones";
    model->chooseFolder();
    executor.runUntilIdle();
    EXPECT_EQ(describe(), "A mounting");
    EXPECT_EQ(mountedFolders(), (Strings{folderOne})) << "the old run is still running";
    finishMount(ok);
    executor.runUntilIdle();
    // The old run succeeded, but its task was cancelled, so its mount is forced down rather than
    // shown.
    EXPECT_EQ(describe(), "A mounting") << "the cancelled task did not show its mount";
    EXPECT_EQ(volumes.calls(), (Strings{"force " + folderOne}));
    finishMount(ok);
    executor.runUntilIdle();
    EXPECT_EQ(describe(), "A mounted /media/phones/Pixel 7");
    EXPECT_EQ(mountedFolders(), (Strings{folderOne, "/media/phones/Pixel 7"}));
    EXPECT_EQ(shown(), Strings{}) << "a remount after choosing a folder is not announced";
}

// What must leave the devices as they are: neither a state changes nor a mount runs.
struct LeftAloneCase {
    const char* what;
    std::vector<MountState> states; // of SER0, SER1, ...
    std::function<void(AppModelDeviceTests&)> action;
    std::string devices;
    std::size_t mountRuns;
};
// Makes A's mount fail for access, which starts the wait before the access retry.
const auto failForAccess = [](AppModelDeviceTests& rig) {
    rig.thereafter = refused("Permission denied");
    rig.model->mount(rig.model->devices->front(), {});
    rig.executor.runUntilIdle();
};
using LeftAlone = Table<LeftAloneCase>;
// A device that is already mounted, mounting or ejecting is not mounted again, and a cancelled
// folder choice changes nothing. A pending access retry runs no mount once its device is unplugged
// or no longer failed. With automatic mounting off, a new device is not mounted.
INSTANTIATE_TEST_SUITE_P(
    AppModel, LeftAlone,
    ::testing::Values(
        LeftAloneCase{"a mount of a device mounted, mounting or ejecting",
                      {MountState::mounted("/m/A"), MountState::mounting(), MountState::unmounting()},
                      [](auto& rig) {
                          for (const auto& device : rig.model->devices.get()) {
                              rig.model->mount(device, {});
                          }
                      },
                      "SER0 mounted /m/A, SER1 mounting, SER2 ejecting",
                      0},
        LeftAloneCase{"a folder choice cancelled",
                      {MountState::failed("No."), MountState::mounting(), MountState::unmounted()},
                      [](auto& rig) {
                          rig.folderPanel.answer.reset();
                          rig.model->chooseFolder();
                      },
                      "SER0 failed: No., SER1 mounting, SER2 not mounted",
                      0},
        LeftAloneCase{"unplugged during the access retry's wait",
                      {MountState::unmounted()},
                      [](auto& rig) {
                          failForAccess(rig);
                          rig.executor.advanceBy(2s);
                          rig.attach({});
                          rig.executor.advanceBy(AppModel::accessRetryDelay);
                      },
                      "",
                      1},
        LeftAloneCase{"no longer failed when the access retry comes",
                      {MountState::unmounted()},
                      [](auto& rig) {
                          failForAccess(rig);
                          // Setting the state directly leaves the device no longer failed when the
                          // retry timer fires.
                          rig.model->setState(MountState::unmounted(), "SER0");
                          rig.executor.advanceBy(AppModel::accessRetryDelay);
                      },
                      "SER0 not mounted",
                      1},
        LeftAloneCase{"automatic mounting off at a reconciliation",
                      {MountState::unmounted()},
                      [](auto& rig) {
                          rig.preferences.values().set(AppModel::autoMountKey, false);
                          rig.attach({"SER0", "NEW"});
                      },
                      "SER0 not mounted, NEW not mounted",
                      0}));

TEST_P(LeftAlone, NothingChangesAndNoMountRuns) {
    const auto& each = GetParam();
    startWith(each.states);
    each.action(*this);
    executor.runUntilIdle();
    EXPECT_EQ(describe(), each.devices);
    EXPECT_EQ(mountedFolders().size(), each.mountRuns);
}

// Every run is refused for access. Mounting by hand 2 s after the first failure replaces the
// pending retry without resetting the count of retries left.
TEST_F(AppModelDeviceTests, AMountByHandCancelsThePendingAccessRetryAndKeepsItsCount) {
    thereafter = refused("Permission denied");
    startPlugged({"A"});
    executor.advanceBy(2s);
    model->mount(model->devices->front(), {});
    while (executor.advanceToNextTimer()) {
    }
    EXPECT_EQ(mountedFolders().size(), 5u) << "the first run, the one by hand, then the three retries left";
}

TEST_F(AppModelDeviceTests, OpenFolderShowsTheFolderOfADeviceMountedNowOnly) {
    startWith({MountState::mounted("/m/A"), MountState::mounting()});
    // A copy of the entry as the caller saw it while A was mounted.
    const auto then = model->devices->at(0);
    model->openFolder(then);
    model->openFolder(model->devices->at(1));
    model->setState(MountState::unmounted(), "SER0");
    // The stale copy still says mounted, but the model goes by A's current state, so nothing is
    // shown.
    model->openFolder(then);
    EXPECT_EQ(log.entries("workspace:"), (Strings{"workspace: show /m/A"}));
}

// --- Ejecting, sleep and wake --------------------------------------------------------------------------

struct EjectCase {
    const char* what;
    bool refused; // by every tool of the chain
    bool stillInTable;
    std::string devices;
};
using Ejects = Table<EjectCase>;
INSTANTIATE_TEST_SUITE_P(AppModel, Ejects,
                         ::testing::Values(EjectCase{"ejected", false, false, "SER0 not mounted"},
                                           EjectCase{"refused and still mounted", true, true,
                                                     "SER0 mounted /m/A"},
                                           EjectCase{"refused but gone", true, false, "SER0 not mounted"}));

TEST_P(Ejects, AFailedEjectLeavesTheDeviceMountedWithANoteForSixSeconds) {
    const auto& each = GetParam();
    startWith({MountState::mounted("/m/A")});
    mountTable.add("mtp://SER0", "/m/A");
    files.createDirectories("/m/A");
    // A refusal comes from every tool of the chain: the polite unmount answers busy and each
    // process exits with 32 and "target is busy".
    if (each.refused) {
        volumes.setPoliteAnswer({false, "busy"});
        processes.setScript([](const ProcessCommand&) { return ProcessResult{32, "target is busy"}; });
        if (!each.stillInTable) {
            mountTable.remove("/m/A");
        }
    }
    model->eject(model->devices->front());
    EXPECT_EQ(describe(), "SER0 ejecting");
    executor.runUntilIdle();
    EXPECT_EQ(describe(), each.devices);
    EXPECT_EQ(files.exists("/m/A"), each.stillInTable);
    // An error and a note appear only when the mount is still in the table; a refused eject whose
    // mount is gone counts as ejected.
    const auto failed = each.stillInTable ? std::optional<std::string>("target is busy") : std::nullopt;
    EXPECT_EQ(model->lastError.get(), failed);
    EXPECT_EQ(note("SER0"), failed ? std::optional<std::string>(AppModel::ejectNote) : std::nullopt);
    // A second failure 4 s later sets the same note, which goes 6 s after the first.
    executor.advanceBy(4s);
    model->eject(model->devices->front());
    executor.advanceBy(2s);
    EXPECT_EQ(note("SER0"), std::nullopt);
}

TEST_F(AppModelDeviceTests, EjectAndEjectAllActOnDevicesMountedNowOnlyAndTheCleanUpOnGoneMounts) {
    startWith({MountState::mounted("/m/A"), MountState::mounted("/m/B"), MountState::mounted("/m/C"),
               MountState::failed("No."), MountState::mounting(), MountState::unmounted()});
    mountTable.add("mtp://SER0", "/m/A");
    mountTable.add("mtp://someone-else", "/m/B"); // still a mount point, whatever its source
    const auto then = model->devices.get();
    // Only /m/C has left the table, so only SER2 is set to not mounted. /m/B is still a mount
    // point, even though its source is another one.
    model->cleanUpStaleMounts();
    const auto now =
        "SER0 mounted /m/A, SER1 mounted /m/B, SER2 not mounted, SER3 failed: No., SER4 mounting, "
        "SER5 not mounted";
    EXPECT_EQ(describe(), now);
    // then[2] was mounted when copied but is not now, so this eject does nothing, and so do the
    // ejects of the devices that are not mounted.
    model->eject(then[2]); // mounted as the caller saw it, but not now
    for (const auto index : {2, 3, 4, 5}) {
        model->eject(model->devices->at(index));
    }
    executor.runUntilIdle();
    EXPECT_EQ(describe(), now);
    EXPECT_TRUE(model->hasMountedDevices());
    model->ejectAll();
    executor.runUntilIdle();
    // ejectAll unmounts only the two devices that are really mounted.
    EXPECT_EQ(volumes.calls(), (Strings{"unmount /m/A", "unmount /m/B"}));
    EXPECT_FALSE(model->hasMountedDevices());
}

// An eject is the user's decision whichever program made it: the phone stays unmounted while other
// devices come and go, until it is unplugged or the user mounts it. A server that ends once its mount left
// the table was unmounted, not lost: nothing is forced down and nothing is mounted again.
struct LastingEjectCase {
    const char* what;
    std::function<void(AppModelDeviceTests&)> eject;
};
/// The folder of the first listed device, which must be mounted.
std::filesystem::path firstFolder(const AppModelDeviceTests& rig) {
    return *rig.model->devices->front().state.mountedFolder();
}
using LastingEjects = Table<LastingEjectCase>;
INSTANTIATE_TEST_SUITE_P(
    AppModel, LastingEjects,
    ::testing::Values(LastingEjectCase{"the window's Eject button",
                                       [](auto& rig) { rig.model->eject(rig.model->devices->front()); }},
                      LastingEjectCase{"another program, whose unmount ends the server",
                                       [](auto& rig) {
                                           rig.mountTable.remove(firstFolder(rig));
                                           rig.servers.end(4242);
                                       }},
                      LastingEjectCase{"another program, seen when the window is shown",
                                       [](auto& rig) {
                                           rig.mountTable.remove(firstFolder(rig));
                                           rig.model->cleanUpStaleMounts();
                                       }},
                      LastingEjectCase{"another program's lazy unmount, whose server ends later",
                                       [](auto& rig) {
                                           rig.mountTable.remove(firstFolder(rig));
                                           rig.model->cleanUpStaleMounts();
                                           rig.executor.runUntilIdle();
                                           rig.servers.end(4242);
                                       }}));

TEST_P(LastingEjects, AnEjectedPhoneStaysUnmountedUntilUnpluggedOrMountedByTheUser) {
    // The run's output names the process that serves the mount; that process is then watched, so
    // its end is seen.
    const ProcessResult served{0, "mount-tandalo: served by process 4242\n"};
    mountAnswers = {served, ok, served}; // A, then B, then A mounted by the user
    thereafter = ok;
    notifications.status = authorized;
    startPlugged({"A"});
    ASSERT_EQ(describe(), "A mounted " + folderOne);
    const auto token = mountTable.mounts().at(0).source;
    notifications.added.clear();
    // Lists each device with its diagnostics text, which says mounted without the folder.
    const auto states = [&] {
        std::string text;
        for (const auto& entry : *model->devices) {
            text.append(text.empty() ? "" : ", ").append(entry.id()).append(" ");
            text.append(entry.state.diagnosticsText());
        }
        return text;
    };
    GetParam().eject(*this);
    executor.runUntilIdle();
    EXPECT_EQ(describe(), "A not mounted");
    EXPECT_FALSE(files.exists(folderOne));
    EXPECT_FALSE(files.isFile(token)) << "its token goes with it";
    attach({"A", "B"});
    // The wait lets B's mount run and be announced; A, which was ejected, is left alone.
    executor.advanceBy(5s);
    EXPECT_EQ(states(), "A not mounted, B mounted");
    EXPECT_EQ(mountedFolders().size(), 2u) << "A's first mount and B's";
    EXPECT_EQ(shown(), (Strings{"tandalo.mounted.B"}));
    const auto forced = volumes.calls();
    EXPECT_TRUE(std::none_of(forced.begin(), forced.end(), [](const std::string& call) {
        return call.starts_with("force");
    })) << "an unmounted volume is not taken down";
    // Turning automatic mounting on again does not undo the eject.
    model->setAutoMount(true);
    executor.runUntilIdle();
    EXPECT_EQ(states(), "A not mounted, B mounted");

    model->mount(model->devices->front(), {});
    executor.runUntilIdle();
    EXPECT_EQ(states(), "A mounted, B mounted");
    // Unplugged and plugged in again, it is mounted as any phone is.
    GetParam().eject(*this);
    executor.runUntilIdle();
    EXPECT_EQ(states(), "A not mounted, B mounted");
    // Unplugging clears the eject, so A is mounted automatically when it is plugged back.
    attach({"B"});
    attach({"A", "B"});
    executor.runUntilIdle();
    EXPECT_EQ(states(), "A mounted, B mounted");
}

struct DeadMountCase {
    const char* what;
    bool autoMount;
    std::function<void(AppModelDeviceTests&)> kill;
    std::string devices;
    std::size_t mountRuns;
    bool noted;
};
using DeadMounts = Table<DeadMountCase>;
INSTANTIATE_TEST_SUITE_P(
    AppModel, DeadMounts,
    ::testing::Values(DeadMountCase{"its server ended", true, [](auto& rig) { rig.servers.end(4242); },
                                    "A mounted " + folderOne, 2, false},
                      DeadMountCase{"its server ended, automatic mounting off", false,
                                    [](auto& rig) { rig.servers.end(4242); }, "A not mounted", 1, true},
                      DeadMountCase{"found dead when the window is shown", true,
                                    [](auto& rig) {
                                        rig.servers.disconnect(folderOne);
                                        rig.model->cleanUpStaleMounts();
                                    },
                                    "A mounted " + folderOne, 2, false},
                      DeadMountCase{"the server of an earlier mount ended", true,
                                    [](auto& rig) {
                                        rig.model->eject(rig.model->devices->front());
                                        rig.executor.runUntilIdle();
                                        rig.model->mount(rig.model->devices->front(), {});
                                        rig.executor.runUntilIdle();
                                        rig.servers.end(4242);
                                    },
                                    "A mounted " + folderOne, 2, false}));

TEST_P(DeadMounts, ADeadMountIsTakenDownAndMountedAgainOrShownUnmountedWithANote) {
    const auto& each = GetParam();
    preferences.values().set(AppModel::autoMountKey, each.autoMount);
    // Only the first run is served by 4242; every later run is served by 4343.
    mountAnswers = {ProcessResult{0, "mount-tandalo: served by process 4242\n"}};
    thereafter = ProcessResult{0, "mount-tandalo: served by process 4343\n"};
    startPlugged({"A"});
    if (!each.autoMount) {
        model->mount(model->devices->front(), {});
        executor.runUntilIdle();
    }
    ASSERT_EQ(describe(), "A mounted " + folderOne);
    EXPECT_EQ(servers.watched(), (std::vector<std::int32_t>{4242}));
    const auto token = mountTable.mounts().at(0).source;
    ASSERT_TRUE(files.isFile(token));
    each.kill(*this);
    executor.runUntilIdle();
    EXPECT_EQ(describe(), each.devices);
    EXPECT_EQ(mountedFolders().size(), each.mountRuns);
    EXPECT_EQ(note("A"), each.noted ? std::optional<std::string>(AppModel::deadMountNote) : std::nullopt);
    // The token file exists exactly when the device is mounted.
    EXPECT_EQ(files.isFile(token), model->devices->front().state.isMounted()) << "its token goes with it";
    if (each.noted) {
        EXPECT_EQ(volumes.calls(), (Strings{"force " + folderOne}));
        EXPECT_FALSE(files.exists(folderOne));
        model->mount(model->devices->front(), {});
        EXPECT_EQ(note("A"), std::nullopt) << "the note goes with the next mount";
    }
}

struct InPlaceCase {
    const char* what;
    bool endsLater;
};
using MountsFoundInPlace = Table<InPlaceCase>;
INSTANTIATE_TEST_SUITE_P(AppModel, MountsFoundInPlace,
                         ::testing::Values(InPlaceCase{"its server is gone", false},
                                           InPlaceCase{"its server ends later", true}));

TEST_P(MountsFoundInPlace, AMountFoundInPlaceWhoseServerIsGoneOrEndsIsTakenDownAndMountedAnew) {
    // A mount of "a" is already in the table at folderOne, served by 77, before the model starts.
    mountTable.add("mtp://a", folderOne);
    files.createDirectories(folderOne);
    servers.serving[folderOne] = 77;
    // A disconnected server means the mount found in place is dead from the start, so it is forced
    // down and mounted again.
    if (!GetParam().endsLater) {
        servers.disconnect(folderOne);
    }
    thereafter = ok;
    startPlugged({"a"});
    EXPECT_EQ(describe(), "a mounted " + folderOne);
    if (GetParam().endsLater) {
        EXPECT_EQ(volumes.calls(), Strings{}) << "a live mount is taken as it is";
        servers.end(77);
        executor.runUntilIdle();
        EXPECT_EQ(describe(), "a mounted " + folderOne);
    }
    EXPECT_EQ(volumes.calls(), (Strings{"force " + folderOne}));
    EXPECT_EQ(mountedFolders(), (Strings{folderOne}));
}

struct SleepCase {
    const char* what;
    Strings mountedAtSleep; // and C, failed, which is never mounted again
    Strings unplugged;
    bool overran; // the first one's unmount outlasts the wait before sleep
    bool overrunEndsBeforeWake;
    std::size_t mountedAtWake;
    bool unpluggedAfterWake = false; // then plugged again and mounted, and its mount lost
};
using SleepAndWake = Table<SleepCase>;
// A device unplugged during sleep is not mounted at wake. An unmount that overran but ended before
// the wake is mounted at wake; one still running at wake is mounted later, once it leaves the
// table. A device unplugged after the wake is not mounted again by the wake.
INSTANTIATE_TEST_SUITE_P(
    AppModel, SleepAndWake,
    ::testing::Values(SleepCase{"nothing mounted", {}, {}, false, true, 0},
                      SleepCase{"one of two unplugged", {"A", "B"}, {"B"}, false, true, 1},
                      SleepCase{"an unmount that overran", {"A"}, {}, true, true, 1},
                      SleepCase{"an unmount still running at wake", {"A"}, {}, true, false, 0},
                      // Unplugged, it is forgotten: a mount lost later is no wake's to restore.
                      SleepCase{"unplugged after the wake", {"A"}, {}, true, false, 0, true}));

TEST_P(SleepAndWake, EveryDeviceMountedBeforeSleepStillListedIsMountedAgainAtWake) {
    const auto& each = GetParam();
    SCOPED_TRACE(each.what);
    auto serials = each.mountedAtSleep;
    serials.push_back("C");
    thereafter = ok;
    startPlugged(serials);
    model->setState(MountState::failed("No."), "C");
    // Mounts from here on stay pending, so the count of runs shows what the wake restarted.
    thereafter.reset();
    if (each.overran) {
        // The chain "succeeds", yet the volume stays until long after the wait.
        const auto folder = *model->devices->front().state.mountedFolder();
        volumes.setPoliteAnswer({false, "busy"}, folder);
        volumes.setForcedAnswer({false, "busy"}, folder);
    }
    const auto runsBefore = mountedFolders().size();
    notifications.added.clear();
    sleep.willSleep.send(SleepDelay());
    executor.runUntilIdle();
    for (const auto& serial : each.unplugged) {
        std::erase(serials, serial);
    }
    attach(serials);
    const auto rows = mountTable.mounts();
    // Takes the overrunning volume out of the table before the wake.
    if (each.overrunEndsBeforeWake && !rows.empty()) {
        mountTable.remove(rows.front().mountPoint);
    }
    sleep.didWake.send();
    executor.runUntilIdle();
    EXPECT_EQ(mountedFolders().size() - runsBefore, each.mountedAtWake);
    EXPECT_TRUE(model->devices->back().state.isFailed());
    if (!each.overrunEndsBeforeWake) {
        // It ends later: the next look at the mount table mounts it again.
        mountTable.remove(rows.front().mountPoint);
        if (each.unpluggedAfterWake) {
            // Unplugging A and plugging it back in makes it a fresh device; its mount is then
            // lost, and cleanUpStaleMounts() mounts it again only as a dead mount, not as a wake's
            // restore.
            attach({"C"});
            attach(serials);
            finishMount(ok);
            executor.runUntilIdle();
            ASSERT_TRUE(model->devices->front().state.isMounted()) << describe();
            mountTable.remove(*model->devices->front().state.mountedFolder());
        }
        model->cleanUpStaleMounts();
        executor.runUntilIdle();
        EXPECT_EQ(mountedFolders().size(), runsBefore + 1);
    }
    EXPECT_EQ(shown(), Strings{}) << "no mount after a wake is announced";
}

// --- Notifications -------------------------------------------------------------------------------------

struct QuietCase {
    const char* what;
    std::optional<std::chrono::seconds> sinceWake;
    NotificationAuthorizationStatus permission;
    bool shown;
    bool serverSupportsActions = true;
};
using MountedNotifications = Table<QuietCase>;
// The quiet spell after a wake still holds at 59 s and is over at 60 s. A permission that is
// denied or not yet determined shows nothing.
INSTANTIATE_TEST_SUITE_P(AppModel, MountedNotifications,
                         ::testing::Values(QuietCase{"no wake", std::nullopt, authorized, true},
                                           QuietCase{"59 s after a wake", 59s, authorized, false},
                                           QuietCase{"60 s after a wake", 60s, authorized, true},
                                           QuietCase{"denied", std::nullopt, denied, false},
                                           QuietCase{"not determined", std::nullopt, notDetermined, false},
                                           QuietCase{"a server without actions", std::nullopt, authorized,
                                                     true, false}));

// Where the server's click only closes a notification, the notice promises no click.
TEST_P(MountedNotifications, KeepQuietForAMinuteAfterAWakeAndNeedPermission) {
    const auto& each = GetParam();
    start();
    notifications.status = each.permission;
    notifications.supportsActions = each.serverSupportsActions;
    if (each.sinceWake) {
        sleep.didWake.send();
        executor.runUntilIdle();
        executor.advanceBy(*each.sinceWake);
    }
    // A device without a serial is identified by its registry entry ID, which gives the identifier
    // "tandalo.mounted.4242".
    auto device = testing::device(""); // known by its registry entry ID
    device.registryEntryID = 4242;
    model->postMountedNotification(DeviceEntry{device, MountState::mounted("/m/A")});
    executor.runUntilIdle();
    const auto expected =
        each.serverSupportsActions
            ? NotificationRequest{"tandalo.mounted.4242",      "Pixel 7 is in your file manager",
                                  "Click to open it.",         NotificationSound::none,
                                  NotificationUrgency::normal, NotificationClick::respondsWithDefaultAction}
            : NotificationRequest{
                  "tandalo.mounted.4242",  "Pixel 7 is in your file manager", "",
                  NotificationSound::none, NotificationUrgency::normal,       NotificationClick::closes};
    EXPECT_EQ(notifications.added, each.shown ? std::vector{expected} : std::vector<NotificationRequest>{});
}

TEST_F(AppModelDeviceTests,
       TheRunningNotificationFallsBackToTheSetUpGuideAndPermissionIsReadAgainAfterTheQuestion) {
    preferences.values().set(AppModel::hasCompletedOnboardingKey, true);
    start();
    // The authorized post adds the running notice. The denied post adds nothing and shows the
    // set-up guide once instead.
    model->postRunningNotification({authorized});
    model->postRunningNotification({denied});
    executor.runUntilIdle();
    EXPECT_EQ(notifications.added,
              (std::vector{NotificationRequest{"tandalo.running", "Tandalo is already running",
                                               "Look for its eject icon in the panel's status area.",
                                               NotificationSound::none}}));
    EXPECT_EQ(log.entries("onboarding:").size(), 1u);
    // The question is answered with denied, so the model must read the status again instead of
    // keeping authorized.
    notifications.status = denied;
    testing::runToEnd(executor, model->requestNotificationAuthorization());
    EXPECT_EQ(model->notificationStatus.get(), denied) << "read again after the question";
}

} // namespace
} // namespace tandalo::app
