// The set-up guide over a fake model: its one window and what closing and finishing do to it, the status
// checks every 2 s while it is shown, what its steps say and what their buttons do.
#include "Tandalo/core/MountLocation.h"
#include "Tandalo/ui/SetupGuide.h"
#include "tests/Tandalo/ui/UiTestSupport.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tandalo::ui {
namespace {

using app::MountState;
using app::NotificationAuthorizationStatus;
using testing::chargeOnlyPhone;
using testing::phone;
using testing::texts;
using view::SetupStep;

class SetupGuideTests : public ::testing::Test {
protected:
    testing::UiRig rig;
    platform::MemoryEnvironment environment;
    // Declared after rig and environment because it is built over them; the environment lets each
    // test set the sandbox variable that the guide reads.
    SetupGuide guide{rig.model, rig.timers, environment};

    // Shows the guide and waits until its window is on screen, then returns the guide's single
    // window, which later calls give back again.
    SetupGuideWindow& shownWindow() {
        guide.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(guide.window()));
        return *guide.window();
    }
    // Polls the event loop until the model has at least count calls, because timed checks arrive
    // through the event loop after the clock moves. Returns false on timeout.
    bool waitForCalls(std::size_t count) {
        return QTest::qWaitFor([&] { return rig.model.calls.size() >= count; });
    }
};

TEST_F(SetupGuideTests, OneWindowThatClosingKeepsAndFinishingEndsWithStatusChecksOnlyWhileShown) {
    // Each round of status checks asks for both statuses, in this order.
    const std::vector<std::string> check{"refreshExtensionStatus", "refreshNotificationStatus"};
    SetupGuideWindow* window = &shownWindow();
    EXPECT_EQ(window->windowTitle(), "Tandalo Setup Guide");
    EXPECT_EQ(window->size(), SetupGuideWindow::contentSize);
    EXPECT_EQ(rig.model.takeCalls(), check) << "checked as soon as it shows";
    // Two intervals give two rounds, which shows the checks repeat rather than fire once.
    for (int pass = 0; pass < 2; ++pass) {
        rig.clock.advance(SetupGuideWindow::statusInterval);
        ASSERT_TRUE(waitForCalls(2));
        EXPECT_EQ(rig.model.takeCalls(), check);
    }

    // Closing only hides the window; the guide keeps it.
    window->close();
    EXPECT_FALSE(window->isVisible());
    // Three intervals pass while the window is hidden, and the short wait lets any due timer run,
    // so an empty call list means the checks stopped.
    rig.clock.advance(3 * SetupGuideWindow::statusInterval);
    QTest::qWait(5);
    EXPECT_TRUE(rig.model.calls.empty()) << "no checks while hidden";
    EXPECT_EQ(&shownWindow(), window) << "the same window comes back";
    EXPECT_EQ(rig.model.takeCalls(), check);
    // Calling show on a window that is already shown brings it forward without starting a new
    // round.
    guide.show();
    EXPECT_TRUE(rig.model.calls.empty()) << "showing it again in front starts no second round";

    // A QPointer becomes null once the window is deleted, which shows that finishing ends the
    // window rather than hiding it.
    QPointer<SetupGuideWindow> finished = window;
    EXPECT_EQ(window->footerButton()->text(), "Close");
    QTest::mouseClick(window->footerButton(), Qt::LeftButton);
    EXPECT_EQ(rig.model.takeCalls(), std::vector<std::string>{"onboarding completed"});
    EXPECT_EQ(guide.window(), nullptr);
    // Deletion is deferred, so the posted delete events are run here before the pointer is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(finished.isNull());
    rig.clock.advance(SetupGuideWindow::statusInterval);
    QTest::qWait(5);
    EXPECT_TRUE(rig.model.calls.empty()) << "an ended window checks nothing";

    // A finished guide makes a new window on the next show. Its opening checks are dropped, so
    // only the effect of the Return key is seen.
    window = &shownWindow();
    rig.model.takeCalls();
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(rig.model.takeCalls(), std::vector<std::string>{"onboarding completed"}) << "Return finishes";
}

TEST_F(SetupGuideTests, HeaderStepsAndFooterFollowTheModel) {
    SetupGuideWindow& window = shownWindow();
    // The default state has nothing done yet: the extension step shows its full text, and the
    // folder and all-set steps are absent.
    EXPECT_EQ(window.title()->text(), "Welcome to Tandalo");
    EXPECT_EQ(texts(*window.step(SetupStep::extension)),
              (std::vector<std::string>{
                  "Turn on the file system extension",
                  "Linux must let you make FUSE mounts once. Open the FUSE requirements to see what "
                  "this computer still lacks for Tandalo and how to add it.",
                  "Waiting for you to switch it on…"}));
    EXPECT_EQ(window.step(SetupStep::folder), nullptr);
    EXPECT_EQ(window.step(SetupStep::allSet), nullptr);

    // With every step done, the title and the footer change, and the extension step shrinks to its
    // title alone.
    rig.publish([](view::ModelState& state) {
        state.extensionEnabled = true;
        state.notificationStatus = NotificationAuthorizationStatus::authorized;
        state.mountFolder = "/home/me/Tandalo";
        state.devices = {phone("R58", MountState::mounted("/m/P"))};
    });
    EXPECT_EQ(window.title()->text(), "Tandalo is set up");
    EXPECT_EQ(window.footerButton()->text(), "Done");
    EXPECT_EQ(texts(*window.step(SetupStep::extension)),
              std::vector<std::string>{"Turn on the file system extension"});
    ASSERT_NE(window.step(SetupStep::allSet), nullptr);

    // The empty sandbox variable, with no folder chosen, brings in the folder step, and the device
    // step then waits on it.
    environment.set(app::MountLocation::sandboxVariable, "");
    rig.publish([](view::ModelState& state) {
        state.mountFolder.reset();
        state.devices.clear();
    });
    ASSERT_NE(window.step(SetupStep::folder), nullptr) << "the environment is read at every change";
    EXPECT_EQ(texts(*window.step(SetupStep::device)),
              (std::vector<std::string>{"Plug in your device", "Choose a folder above first."}));
    EXPECT_EQ(window.step(SetupStep::allSet), nullptr);
    EXPECT_EQ(window.footerButton()->text(), "Close");
}

TEST_F(SetupGuideTests, AStepIsAsHighAsItsContentRightAfterTheContentChanges) {
    SetupGuideWindow& window = shownWindow();
    const QWidget* extension = window.step(SetupStep::extension);
    const QWidget* notifications = window.step(SetupStep::notifications);
    // The space between the two steps before any change. geometry().bottom() is y + height - 1,
    // and the same measure is used each time below.
    const int gap = notifications->y() - extension->geometry().bottom();
    // Content that goes, comes, changes and goes again; each time the step below follows at once.
    const NotificationAuthorizationStatus statuses[] = {
        NotificationAuthorizationStatus::authorized, NotificationAuthorizationStatus::notDetermined,
        NotificationAuthorizationStatus::denied, NotificationAuthorizationStatus::authorized};
    // authorized removes the step's content, notDetermined and denied bring different content, and
    // authorized again removes it, so growing and shrinking are both covered.
    for (const auto status : statuses) {
        rig.publish([&](view::ModelState& state) {
            state.notificationStatus = status;
            state.canOpenNotificationSettings = true;
        });
        const QWidget* device = window.step(SetupStep::device);
        ASSERT_NE(device, nullptr);
        // The expected height is what the step's layout asks for at its current width, using
        // height-for-width when the layout has it.
        const int content = notifications->layout()->hasHeightForWidth()
                                ? notifications->layout()->totalHeightForWidth(notifications->width())
                                : notifications->layout()->totalSizeHint().height();
        EXPECT_EQ(notifications->height(), content) << int(status);
        // The device step below keeps the first gap, so it moves as soon as the notifications step
        // resizes.
        EXPECT_EQ(device->y() - notifications->geometry().bottom(), gap) << int(status);
        if (status == NotificationAuthorizationStatus::authorized) {
            EXPECT_EQ(notifications->height(), 26) << "a step without content is as high as its badge";
        }
    }
}

TEST_F(SetupGuideTests, StepButtonsCallTheModelForTheDeviceAsItIsAtTheClick) {
    // Each case draws one state, then changes the model to atClick without the window redrawing,
    // clicks the step's button and expects the listed calls.
    struct Case {
        std::string name;
        std::function<void(view::ModelState&)> drawn;
        SetupStep step;
        QString title;
        std::function<void(view::ModelState&)> atClick; // before the window drew it
        std::vector<std::string> calls;
    };
    const auto nothing = [](view::ModelState&) {};
    // Builds a state with the extension on and one phone mounted at folder. It is used to draw a
    // state and also, with another folder, to change the model before the click.
    const auto mountedOn = [](std::filesystem::path folder) {
        return [folder](view::ModelState& state) {
            state.extensionEnabled = true;
            state.devices = {phone("R58", MountState::mounted(folder))};
        };
    };
    // The last three cases show that the click acts on the device as it is at click time: gone,
    // mounted elsewhere, or being ejected.
    const std::vector<Case> cases{
        {"extension", nothing, SetupStep::extension, "Open FUSE Requirements", nothing, {"turnOnExtension"}},
        {"notifications",
         nothing,
         SetupStep::notifications,
         "Allow Notifications",
         nothing,
         {"requestNotificationAuthorization"}},
        {"notifications off",
         [](view::ModelState& state) {
             state.notificationStatus = NotificationAuthorizationStatus::denied;
             state.canOpenNotificationSettings = true;
         },
         SetupStep::notifications,
         "Open Notification Settings",
         nothing,
         {"openNotificationSettings"}},
        {"folder",
         [](view::ModelState& state) { state.mountFolder.reset(); },
         SetupStep::folder,
         "Choose Folder…",
         nothing,
         {"chooseFolder"}},
        {"failed",
         [](view::ModelState& state) { state.devices = {phone("R58", MountState::failed("No."))}; },
         SetupStep::device,
         "Try Again",
         nothing,
         {"mount R58"}},
        {"unmounted",
         [](view::ModelState& state) { state.devices = {phone("R58", MountState::unmounted())}; },
         SetupStep::device,
         "Mount",
         nothing,
         {"mount R58"}},
        {"unplugged before the click",
         [](view::ModelState& state) { state.devices = {phone("R58", MountState::unmounted())}; },
         SetupStep::device,
         "Mount",
         [](view::ModelState& state) { state.devices.clear(); },
         {}},
        {"mounted",
         mountedOn("/m/P"),
         SetupStep::allSet,
         "Show in File Manager",
         nothing,
         {"openFolder R58 /m/P"}},
        {"mounted elsewhere since",
         mountedOn("/m/P"),
         SetupStep::allSet,
         "Show in File Manager",
         mountedOn("/m/Q"),
         {"openFolder R58 /m/Q"}},
        {"being ejected since",
         mountedOn("/m/P"),
         SetupStep::allSet,
         "Show in File Manager",
         [](view::ModelState& state) { state.devices = {phone("R58", MountState::unmounting())}; },
         {}},
    };
    // Set before the window is shown, since the guide reads the environment whenever the model
    // changes.
    environment.set(app::MountLocation::sandboxVariable, "tandalo");
    SetupGuideWindow& window = shownWindow();
    for (const auto& each : cases) {
        // Each case starts from defaults with a folder chosen, so only its drawn change decides
        // which button shows.
        rig.publish([&](view::ModelState& state) {
            state = {};
            state.mountFolder = "/home/me/Tandalo";
            each.drawn(state);
        });
        QPushButton* button = window.stepButton(each.step);
        ASSERT_NE(button, nullptr) << each.name;
        EXPECT_EQ(button->text(), each.title) << each.name;
        // Changes the model directly rather than through rig.publish, so the button under the
        // click is still the one drawn for the earlier state.
        rig.model.publish(each.atClick);
        // Drops the calls caused by drawing and by the change, leaving only those of the click.
        rig.model.takeCalls();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(rig.model.takeCalls(), each.calls) << each.name;
        // Lets the window catch up with the atClick state before the next case redraws.
        rig.settle();
    }
}

// Pictures of the guide at each step, to be looked at by a person.
TEST_F(SetupGuideTests, Screenshots) {
    SetupGuideWindow& window = shownWindow();
    // Each shot starts from defaults with a folder chosen, applies its change, and saves the
    // window as setup-guide-<name>.
    const auto shoot = [&](const char* name, const std::function<void(view::ModelState&)>& change) {
        rig.publish([&](view::ModelState& state) {
            state = {};
            state.mountFolder = "/home/me/Tandalo";
            change(state);
        });
        EXPECT_TRUE(
            testing::saveScreenshot(window, QStringLiteral("setup-guide-%1").arg(QLatin1String(name))));
    };
    std::cout << "screenshots of the set-up guide in " << SCREENSHOT_FOLDER << std::endl;
    shoot("1-extension-unknown", [](view::ModelState&) {});
    shoot("1-extension-off", [](view::ModelState& state) { state.extensionEnabled = false; });
    shoot("2-notifications-off", [](view::ModelState& state) {
        state.extensionEnabled = true;
        state.notificationStatus = NotificationAuthorizationStatus::denied;
    });
    shoot("3-plug-in", [](view::ModelState& state) {
        state.extensionEnabled = true;
        state.notificationStatus = NotificationAuthorizationStatus::authorized;
    });
    shoot("3-charge-only", [](view::ModelState& state) {
        state.extensionEnabled = true;
        state.notificationStatus = NotificationAuthorizationStatus::authorized;
        state.waitingForFileTransfer = {chargeOnlyPhone()};
    });
    shoot("3-failed", [](view::ModelState& state) {
        state.extensionEnabled = true;
        state.devices = {phone("R58", MountState::failed("The phone did not allow access. Unlock it and tap "
                                                         "Allow, then try again."))};
    });
    shoot("3-mounting", [](view::ModelState& state) {
        state.extensionEnabled = true;
        state.notificationStatus = NotificationAuthorizationStatus::authorized;
        state.devices = {phone("R58", MountState::mounting())};
    });
    shoot("4-all-set", [](view::ModelState& state) {
        state.extensionEnabled = true;
        state.notificationStatus = NotificationAuthorizationStatus::authorized;
        state.devices = {phone("R58", MountState::mounted("/home/me/Tandalo/Pixel 7"))};
    });
    // The empty sandbox variable is set for the last shot, which has no folder, so the folder step
    // is drawn.
    environment.set(app::MountLocation::sandboxVariable, "");
    shoot("sandboxed-folder", [](view::ModelState& state) {
        state.mountFolder.reset();
        state.extensionEnabled = true;
    });
}

} // namespace
} // namespace tandalo::ui
