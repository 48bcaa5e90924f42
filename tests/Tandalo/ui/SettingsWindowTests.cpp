// The settings over a fake model: what each section shows as the model changes, what each control does,
// the height that follows the content, and the folder panel over the file dialog.
#include "Tandalo/core/BundleInformation.h"
#include "Tandalo/ui/Controls.h"
#include "Tandalo/ui/DialogFolderPanel.h"
#include "Tandalo/ui/SettingsWindow.h"
#include "tests/Tandalo/ui/UiTestSupport.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tandalo::ui {
namespace {

using testing::texts;

class SettingsWindowTests : public ::testing::Test {
protected:
    testing::UiRig rig;
    int guideRequests = 0;
    // Declared after rig because it is built over rig's model. The callback only counts, so a test
    // can tell a guide request apart from the calls the model gets.
    SettingsWindow window{rig.model, [this] { ++guideRequests; }};

    void showWindow() {
        window.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Discards the calls the window makes while it opens, so each test's takeCalls sees only
        // what its own actions caused.
        rig.model.takeCalls();
    }
};

TEST_F(SettingsWindowTests, SectionsFollowTheModelAndTheHeightFollowsThem) {
    showWindow();
    EXPECT_EQ(window.width(), SettingsWindow::fixedWidth);
    EXPECT_EQ(testing::shownText(window.folderPath()->toolTip(), Qt::AutoText), "Not chosen yet");
    EXPECT_EQ(window.extensionLabel()->text(), "Checking…");
    EXPECT_TRUE(window.explanation()->isVisibleTo(&window));
    EXPECT_FALSE(window.loginItemFailure()->isVisibleTo(&window));
    EXPECT_FALSE(window.lastErrorSection()->isVisibleTo(&window));
    // The default model state cannot check for updates, so the button starts disabled; the
    // "updates and a folder" case turns it on.
    EXPECT_FALSE(window.button("Check for Updates…")->isEnabled());
    EXPECT_TRUE(window.button("Change…")->isEnabled());
    EXPECT_EQ(window.version()->text().toStdString(), "Tandalo " + app::appVersionString());
    EXPECT_TRUE(window.autoMountToggle()->isChecked());
    // The height with the default state: the last-error case must exceed it, and the final reset
    // must return to it.
    const int threeSections = window.height();

    struct Case {
        std::string name;
        std::function<void(view::ModelState&)> change;
        std::function<void()> check;
    };
    // Each case starts from a fresh default state, so what it checks comes from its own change
    // alone and not from an earlier case.
    const std::vector<Case> cases{
        {"extension on", [](view::ModelState& state) { state.extensionEnabled = true; },
         [&] {
             EXPECT_EQ(window.extensionLabel()->text(), "Enabled");
             EXPECT_FALSE(window.explanation()->isVisibleTo(&window));
         }},
        {"extension off", [](view::ModelState& state) { state.extensionEnabled = false; },
         [&] {
             EXPECT_EQ(window.extensionLabel()->text(), "Not enabled");
             EXPECT_TRUE(window.explanation()->isVisibleTo(&window));
         }},
        {"launch at login failed",
         [](view::ModelState& state) {
             state.launchAtLogin = false;
             // With a failed login item state, the failure text is shown under the unchecked
             // toggle.
             state.loginItemState = app::LoginItem::State::failed("Read-only file system");
         },
         [&] {
             EXPECT_FALSE(window.launchAtLoginToggle()->isChecked());
             EXPECT_TRUE(window.loginItemFailure()->isVisibleTo(&window));
             EXPECT_EQ(window.loginItemFailure()->text(), "Read-only file system");
         }},
        {"a last error", [](view::ModelState& state) { state.lastError = "The phone did not answer."; },
         [&] {
             EXPECT_TRUE(window.lastErrorSection()->isVisibleTo(&window));
             EXPECT_EQ(texts(*window.lastErrorSection()),
                       (std::vector<std::string>{"Last error", "The phone did not answer."}));
             // The error text can be selected with the mouse, so it can be copied.
             EXPECT_TRUE(window.lastError()->textInteractionFlags() & Qt::TextSelectableByMouse);
             EXPECT_GT(window.height(), threeSections);
         }},
        {"updates and a folder",
         [](view::ModelState& state) {
             state.canCheckForUpdates = true;
             state.autoMount = false;
             state.mountFolder = "/home/me/Tandalo";
         },
         [&] {
             EXPECT_TRUE(window.button("Check for Updates…")->isEnabled());
             EXPECT_FALSE(window.autoMountToggle()->isChecked());
             EXPECT_EQ(window.folderPath()->text(), "/home/me/Tandalo");
         }},
        {"a path too long for its row",
         [](view::ModelState& state) {
             // This path is longer than the fixed-width row, so the label elides its middle: the
             // start and the end stay, joined by an ellipsis.
             state.mountFolder =
                 "/home/me/Documents/Archive/2026/Devices that I plug in now and then/Tandalo";
         },
         [&] {
             const QString shown = window.folderPath()->text();
             EXPECT_TRUE(shown.startsWith("/home") && shown.endsWith("Tandalo") && shown.contains(u'…'))
                 << shown.toStdString();
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // state = {} runs before the change and undoes the previous case. For example, the last
        // error from the fourth case is gone when the fifth case is drawn.
        rig.publish([&](view::ModelState& state) {
            state = {};
            each.change(state);
        });
        each.check();
    }
    // Back to the defaults once more, so the height can be compared with the baseline.
    rig.publish([](view::ModelState& state) { state = {}; });
    EXPECT_EQ(window.height(), threeSections) << "the sections that went take their height with them";
}

TEST_F(SettingsWindowTests, ControlsGoThroughTheModel) {
    // Updates must be checkable before the window shows. Otherwise the last button would be
    // disabled and its click would reach nothing.
    rig.publish([](view::ModelState& state) { state.canCheckForUpdates = true; });
    showWindow();
    // Both toggles start checked, so each click asks the model to turn its setting off.
    QTest::mouseClick(window.autoMountToggle(), Qt::LeftButton);
    QTest::mouseClick(window.launchAtLoginToggle(), Qt::LeftButton);
    // Seven clicks give six model calls, because Setup Guide… goes to the callback counted in
    // guideRequests instead of the model.
    for (const char* title :
         {"Change…", "FUSE Requirements…", "Recheck", "Setup Guide…", "Check for Updates…"}) {
        QAbstractButton* button = window.button(QString::fromUtf8(title));
        ASSERT_NE(button, nullptr) << title;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_EQ(rig.model.takeCalls(),
              (std::vector<std::string>{"autoMount off", "launchAtLogin off", "chooseFolder",
                                        "turnOnExtension", "refreshExtensionStatus", "checkForUpdates"}));
    EXPECT_EQ(guideRequests, 1);
    rig.settle();
    // The model does not change its state on the call, so once the UI settles the toggle shows
    // checked again.
    EXPECT_TRUE(window.autoMountToggle()->isChecked()) << "the toggle shows the model's value, not the click";
}

TEST_F(SettingsWindowTests, FolderPanelAsksTheFileDialogAndReturnsTheFolderChosen) {
    QTemporaryDir home;
    // The folder named in the request is made inside the temporary home, giving the path that the
    // accepting case expects back.
    ASSERT_TRUE(QDir(home.path()).mkdir("Tandalo"));
    const app::FolderPanelRequest request{"Use This Folder", "Choose where connected devices should appear.",
                                          home.path().toStdString(), "Tandalo"};
    struct Case {
        bool accept;
        std::optional<std::filesystem::path> chosen;
    };
    // Accepting returns home/Tandalo; cancelling returns no path.
    for (const auto& each : std::vector<Case>{{true, home.path().toStdString() + "/Tandalo"}, {false, {}}}) {
        std::vector<std::string> seen;
        // The callback stands in for running the dialog: it records how the panel set the dialog
        // up, then answers accept or cancel.
        DialogFolderPanel panel([&](QFileDialog& dialog) {
            seen = {dialog.windowTitle().toStdString(), dialog.labelText(QFileDialog::Accept).toStdString(),
                    dialog.directory().absolutePath().toStdString(),
                    dialog.fileMode() == QFileDialog::Directory ? "folders" : "files"};
            return each.accept;
        });
        EXPECT_EQ(panel.chooseFolder(request), each.chosen);
        // The dialog's title is the request's message and its accept button is the prompt; it
        // opens in the home folder and lets the user pick folders only.
        EXPECT_EQ(seen, (std::vector<std::string>{request.message, request.prompt, home.path().toStdString(),
                                                  "folders"}));
    }
}

// Pictures of the settings, to be looked at by a person.
TEST_F(SettingsWindowTests, Screenshots) {
    showWindow();
    std::cout << "screenshots of the settings in " << SCREENSHOT_FOLDER << std::endl;
    rig.publish([](view::ModelState& state) {
        state.extensionEnabled = true;
        state.mountFolder = "/home/brenwick/Phones/Tandalo";
        state.canCheckForUpdates = true;
    });
    EXPECT_TRUE(testing::saveScreenshot(window, "settings"));
    EXPECT_EQ(window.folderPath()->text(), "/home/brenwick/Phones/Tandalo")
        << "a path that fits is shown whole";
    // The second picture turns every problem on at once: the extension off, an elided path, a
    // login failure and a last error.
    rig.publish([](view::ModelState& state) {
        state.extensionEnabled = false;
        state.mountFolder = "/home/me/Documents/Archive/2026/Devices that I plug in now and then/Tandalo";
        state.loginItemState = app::LoginItem::State::failed(
            "Could not write /home/me/.config/autostart/com.brenwick.Tandalo.desktop: Read-only file system");
        state.lastError = "Pixel 7: The phone did not allow access. Unlock it and tap Allow, then try again.";
    });
    EXPECT_TRUE(testing::saveScreenshot(window, "settings-problems"));
}

} // namespace
} // namespace tandalo::ui
