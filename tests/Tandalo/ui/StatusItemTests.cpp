// The status item and the scene over a fake model: the glyph and its words, the settings requests, the
// right click's menu, the window's place, and the desktop without a status area.
#include "Tandalo/core/DesktopSettings.h"
#include "Tandalo/ui/Controls.h"
#include "Tandalo/ui/MenuBarImages.h"
#include "Tandalo/ui/MenuWindow.h"
#include "Tandalo/ui/Scene.h"
#include "Tandalo/ui/SettingsWindow.h"
#include "Tandalo/ui/SetupGuide.h"
#include "Tandalo/ui/StatusItem.h"
#include "Tandalo/ui/Style.h"
#include "platform/desktop/StatusNotifierHost.h"
#include "tests/Tandalo/ui/UiTestSupport.h"
#include "tests/platform/desktop/support/FakeDBusService.h"
#include "tests/platform/desktop/support/PrivateBus.h"
#include "tests/support/ChildProcess.h"

#include <QApplication>
#include <QDBusVariant>
#include <QIcon>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

namespace tandalo::ui {
namespace {

using app::MountState;
using testing::entries;
using testing::phone;
using view::MenuBarIcon;

// Answers every D-Bus call on the watcher's name with one fixed boolean wrapped in a variant. The
// host probe reads that boolean as whether a status area host is registered.
class FakeStatusNotifierWatcher final : public desktop::testing::FakeDBusService {
public:
    FakeStatusNotifierWatcher(desktop::testing::PrivateBus& bus, bool hostRegistered)
        : FakeDBusService(bus, QStringLiteral("org.kde.StatusNotifierWatcher"),
                          QStringLiteral("/StatusNotifierWatcher"),
                          QStringLiteral("org.kde.StatusNotifierWatcher")),
          m_hostRegistered(hostRegistered) {}

protected:
    QVariantList answer(const Call&) override {
        // The call itself is ignored, so any method or property asked for gets the same answer.
        return {QVariant::fromValue(QDBusVariant(m_hostRegistered))};
    }

private:
    bool m_hostRegistered;
};

class StatusItemTests : public ::testing::Test {
protected:
    testing::UiRig rig;
    // The scene is built with a status area, so the drop-down acts as a popup and reopen leaves
    // the answer to the model.
    Scene scene{rig.model, rig.timers, rig.scene, Scene::StatusArea::available};
    // A reference into the scene's own status item. It must be declared after scene, since members
    // are built in declaration order.
    StatusItem& item = scene.statusItem();
};

TEST_F(StatusItemTests, ShowsTheStatusGlyphWithTheUpdateBadgeAndSaysIt) {
    const auto shown = [&] {
        // Renders the tray icon at 36 pixels and converts it, so it is compared in the same pixel
        // format as the drawn image.
        return item.trayIcon().icon().pixmap(36).toImage().convertToFormat(
            QImage::Format_ARGB32_Premultiplied);
    };
    // The expected pixels: the glyph drawn with the panel's ink and halo for the given scheme,
    // with or without the update badge.
    const auto drawn = [](MenuBarIcon icon, bool badged, desktop::ColorScheme scheme) {
        const auto ink = MenuBarImages::panelInk(scheme, colour(Tone::primary));
        return MenuBarImages::image(icon, badged, 36, ink.ink, ink.halo);
    };
    EXPECT_EQ(item.accessibilityText(), "No device connected");
    // A waiting update adds the badge to the glyph and a clause to the spoken text.
    rig.publish([](view::ModelState& state) { state.waitingVersion = "1.4"; });
    EXPECT_EQ(item.accessibilityText(), "No device connected, update available");
    EXPECT_EQ(shown(), drawn(MenuBarIcon::idle, true, desktop::ColorScheme::noPreference));
    // Once the waiting version is cleared, every icon is drawn without the badge.
    for (const auto icon : view::allMenuBarIcons) {
        rig.publish([&](view::ModelState& state) {
            state.menuBarIcon = icon;
            state.waitingVersion.reset();
        });
        EXPECT_EQ(item.shownIcon(), icon);
        EXPECT_FALSE(item.showsBadge());
        EXPECT_EQ(shown(), drawn(icon, false, desktop::ColorScheme::noPreference));
    }
    EXPECT_EQ(item.accessibilityText(), "No device connected");
    for (const auto scheme : {desktop::ColorScheme::preferDark, desktop::ColorScheme::preferLight}) {
        // setColorScheme changes the ink, so each scheme must give its own image.
        item.setColorScheme(scheme);
        EXPECT_EQ(shown(), drawn(MenuBarIcon::idle, false, scheme))
            << "the glyph follows the desktop's scheme";
    }
}

// Only a status area on the bus draws a named icon in the panel's colours, and only where the theme has
// it; the pixels always are the glyph with its halo, for the areas that show pixels.
TEST_F(StatusItemTests, GivesTheSymbolicIconByNameOnlyToAStatusAreaOnTheBusThatFindsIt) {
    struct Case {
        const char* what;
        std::optional<bool> hostRegistered; // nothing: no watcher on the bus
        bool iconsBesideProgram;
        bool named;
    };
    // Only a watcher that reports a host, with the icons found, gives a name; every other case
    // falls back to pixels only.
    const Case cases[] = {
        {"a watcher with a host", true, true, true},
        {"a watcher with a host, icons missing", true, false, false},
        {"a watcher without a host", false, true, false},
        {"no watcher", std::nullopt, true, false},
    };
    // The process-wide search paths are saved here and restored after the loop, so the emptied
    // list does not reach later tests.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const auto ink = MenuBarImages::panelInk(desktop::ColorScheme::noPreference, colour(Tone::primary));
    for (const auto& each : cases) {
        // Each case gets its own private session bus, so a watcher from an earlier case is not on
        // it.
        desktop::testing::PrivateBus bus{desktop::testing::PrivateBus::Kind::session};
        std::unique_ptr<FakeStatusNotifierWatcher> watcher;
        if (each.hostRegistered) {
            watcher = std::make_unique<FakeStatusNotifierWatcher>(bus, *each.hostRegistered);
        }
        // Without the icons beside the program, the theme is searched nowhere: a machine where the
        // application is installed has them in the system's theme, where they would rightly be found.
        QIcon::setThemeSearchPaths(each.iconsBesideProgram ? searchPaths : QStringList{});
        if (each.iconsBesideProgram) {
            MenuBarImages::findSymbolicIcons(QStringLiteral(TOOLS_FOLDER));
        }
        // Reset before each probe, so the previous case's answer cannot carry over.
        item.setPanelRecolours(false);
        std::optional<bool> answer;
        // The probe answers through the callback, and the item recolours for the panel only if a
        // host is registered.
        desktop::StatusNotifierHostProbe probe(bus.connect(), rig.timers, [&](bool registered) {
            answer = registered;
            item.setPanelRecolours(registered);
        });
        // Waits for the probe's answer before checking, since that answer comes back over the bus.
        ASSERT_TRUE(desktop::testing::waitUntil([&] { return answer.has_value(); })) << each.what;
        for (const auto icon : view::allMenuBarIcons) {
            rig.publish([&](view::ModelState& state) { state.menuBarIcon = icon; });
            EXPECT_EQ(item.trayIcon().icon().name().toStdString(),
                      each.named ? MenuBarImages::symbolicName(icon).toStdString() : "")
                << each.what;
            // The pixels are the same in every case, for status areas that draw pixels rather than
            // look up the name.
            EXPECT_EQ(item.trayIcon().icon().pixmap(36).toImage().convertToFormat(
                          QImage::Format_ARGB32_Premultiplied),
                      MenuBarImages::image(icon, false, 36, ink.ink, ink.halo))
                << each.what << ": the pixels sent with the name have the halo";
        }
        // A badged icon carries no theme name, so the badged glyph goes as pixels. The version is
        // then cleared for the next case.
        rig.publish([](view::ModelState& state) { state.waitingVersion = "1.4"; });
        EXPECT_EQ(item.trayIcon().icon().name().toStdString(), "") << each.what << ": the badge is drawn";
        rig.publish([](view::ModelState& state) { state.waitingVersion.reset(); });
    }
    QIcon::setThemeSearchPaths(searchPaths);
}

TEST_F(StatusItemTests, OpensTheSettingsAtEachRequestButNotForTheCountItFindsAtStart) {
    testing::UiRig late;
    // A separate rig whose model already counts four settings requests before its scene is made.
    late.model.current.settingsRequests = 4;
    Scene lateScene(late.model, late.timers, late.scene, Scene::StatusArea::available);
    // A change that leaves the count at four opens nothing, because the scene treats that count as
    // already seen.
    late.publish([](view::ModelState& state) { state.autoMount = false; });
    EXPECT_TRUE(late.sceneCalls.empty());
    // Each rise, to 5 and then to 6, opens the settings once, so two openSettings calls are
    // expected.
    for (int request = 5; request <= 6; ++request) {
        late.publish([&](view::ModelState& state) { state.settingsRequests = request; });
    }
    EXPECT_EQ(late.sceneCalls, (std::vector<std::string>{"openSettings", "openSettings"}));
}

TEST_F(StatusItemTests, RightClickMenuIsBuiltWhenItOpensAndAsksTheModelForTheSettings) {
    QMenu& menu = item.menu();
    // The menu is built when it pops up, so its entries are read between popup and close to see
    // the current state.
    const auto open = [&] {
        menu.popup(QPoint(0, 0));
        const auto shown = entries(menu);
        menu.close();
        return shown;
    };
    // The default state mounts automatically, shown checked as the first entry.
    EXPECT_EQ(open().front(), "Mount Automatically (checked)");
    rig.publish([](view::ModelState& state) {
        state.autoMount = false;
        state.devices = {phone("R58", MountState::mounted("/m/P"))};
    });
    // Checking for updates is off in the default state, hence the disabled entry; Eject All comes
    // with the mounted phone.
    EXPECT_EQ(open(), (std::vector<std::string>{"Mount Automatically", "Eject All", "-", "Setup Guide…",
                                                "Settings…", "Check for Updates… (disabled)",
                                                "Copy Diagnostics", "-", "Quit Tandalo"}));
    // Popped up again so the menu is rebuilt for the state with autoMount off before its actions
    // are triggered.
    menu.popup(QPoint(0, 0));
    testing::action(menu, QStringLiteral("Settings…"))->trigger();
    testing::action(menu, QStringLiteral("Mount Automatically"))->trigger();
    // Settings… asks the model rather than opening the window itself, which the empty sceneCalls
    // confirms. With autoMount off, the toggle asks to turn it on.
    EXPECT_EQ(rig.model.takeCalls(), (std::vector<std::string>{"requestSettings", "autoMount on"}));
    EXPECT_TRUE(rig.sceneCalls.empty());
}

TEST_F(StatusItemTests, LeftClickTogglesTheDropDownAndAnotherCopyLeavesTheAnswerToTheModel) {
    MenuWindow& window = scene.window();
    // With a status area, the window is a popup.
    EXPECT_EQ(window.presentation(), MenuWindow::Presentation::popup);
    item.toggleWindow();
    EXPECT_TRUE(window.isVisible());
    item.toggleWindow();
    EXPECT_FALSE(window.isVisible());
    // Opened once more to show that Escape hides it too.
    item.toggleWindow();
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    rig.model.calls.clear();
    // With a status area, reopen only tells the model, which answers through the notification or
    // the set-up guide.
    scene.reopen();
    EXPECT_FALSE(window.isVisible()) << "the notification or the set-up guide answers, not the window too";
    EXPECT_EQ(rig.model.calls, std::vector<std::string>{"handleReopen"});
}

TEST(SceneTests, WithoutAStatusAreaTheWindowOpensAtStartAsAnOrdinaryWindow) {
    testing::UiRig rig;
    // With the status area missing, start shows the window itself as an ordinary top-level window.
    Scene scene(rig.model, rig.timers, rig.scene, Scene::StatusArea::missing);
    scene.start();
    EXPECT_TRUE(scene.window().isVisible());
    EXPECT_EQ(scene.window().presentation(), MenuWindow::Presentation::window);
    EXPECT_TRUE(scene.window().windowFlags().testFlag(Qt::Window));
    scene.window().close();
    rig.model.calls.clear();
    // Here reopen shows the window directly and makes no handleReopen call.
    scene.reopen();
    EXPECT_TRUE(scene.window().isVisible());
    EXPECT_EQ(std::count(rig.model.calls.begin(), rig.model.calls.end(), "handleReopen"), 0)
        << "the window is the answer; the model says nothing beside it";
}

// Without a status area the window is where the user lives: once the guide has gone, it is in front,
// whether it was left behind the guide or closed meanwhile.
TEST(SceneTests, WithoutAStatusAreaTheWindowComesToTheFrontOnceTheGuideHasGone) {
    // Two passes, each with a fresh rig and scene: one leaves the window behind the guide, the
    // other closes it first.
    for (const bool closedMeanwhile : {false, true}) {
        SCOPED_TRACE(closedMeanwhile ? "closed meanwhile" : "behind the guide");
        testing::UiRig rig;
        Scene scene(rig.model, rig.timers, rig.scene, Scene::StatusArea::missing);
        scene.start();
        scene.showSetupGuide();
        ASSERT_NE(scene.setupGuide().window(), nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowActive(scene.setupGuide().window()));
        if (closedMeanwhile) {
            scene.window().close();
        }
        // Finishing the guide from its footer must bring the window to the front and make it
        // active, even if it had been closed.
        scene.setupGuide().window()->footerButton()->click();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        EXPECT_TRUE(scene.window().isVisible());
    }
}

TEST(SceneTests, TheMenusAndTheSettingsReachTheScenesOwnGuideAndSettings) {
    testing::UiRig rig;
    SceneActions actions;
    // The quit action does nothing, so triggering menus cannot end the test run.
    actions.quit = [] {};
    Scene scene(rig.model, rig.timers, actions, Scene::StatusArea::missing);
    scene.start();
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "closing a window never ends the application";
    const auto choose = [&](const char* title) {
        // Pressing the options button opens the window's menu; the titled action is then triggered
        // and the menu closed.
        QTest::mousePress(scene.window().optionsButton(), Qt::LeftButton);
        QMenu* menu = scene.window().optionsMenu();
        ASSERT_NE(menu, nullptr);
        testing::action(*menu, QString::fromUtf8(title))->trigger();
        menu->close();
    };
    choose("Settings…");
    EXPECT_TRUE(scene.settings().isVisible());
    // The settings' own Setup Guide… button opens the scene's guide, not a separate one.
    scene.settings().button(QStringLiteral("Setup Guide…"))->click();
    ASSERT_NE(scene.setupGuide().window(), nullptr);
    EXPECT_TRUE(scene.setupGuide().window()->isVisible());
    SetupGuideWindow* guide = scene.setupGuide().window();
    // Closing only hides the guide, so choosing it from the menu again shows the same window.
    guide->close();
    choose("Setup Guide…");
    EXPECT_EQ(scene.setupGuide().window(), guide);
    EXPECT_TRUE(guide->isVisible());
}

// A window the user minimised stays visible to Qt, so showing and raising it alone would leave it down.
TEST(SceneTests, AMinimisedWindowComesBackWhenItIsAskedFor) {
    testing::UiRig rig;
    Scene scene(rig.model, rig.timers, rig.scene, Scene::StatusArea::missing);
    scene.start();
    // The guide and the settings are opened first, so each case has a window to minimise.
    scene.showSetupGuide();
    scene.openSettings();
    struct Case {
        const char* what;
        std::function<QWidget*()> window;
        std::function<void()> ask;
    };
    const std::vector<Case> cases{
        {"the settings", [&] { return &scene.settings(); }, [&] { scene.openSettings(); }},
        {"the set-up guide", [&] { return scene.setupGuide().window(); }, [&] { scene.showSetupGuide(); }},
        {"the ordinary window, on reopen", [&] { return &scene.window(); }, [&] { scene.reopen(); }},
    };
    for (const auto& each : cases) {
        QWidget* window = each.window();
        ASSERT_NE(window, nullptr) << each.what;
        // Minimising keeps isVisible true, so after asking, the telling check is that the window
        // is no longer minimised.
        window->setWindowState(window->windowState() | Qt::WindowMinimized);
        each.ask();
        EXPECT_TRUE(window->isVisible()) << each.what;
        EXPECT_FALSE(window->isMinimized()) << each.what;
    }
}

TEST(SceneTests, TheDropDownHangsBelowItsAnchorAndStaysOnTheScreen) {
    // A 1920 by 1080 screen and a 300 by 200 drop-down; the expected positions below follow from
    // these.
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(300, 200);
    struct Case {
        const char* what;
        QRect anchor;
        QPoint position;
    };
    // The drop-down is centred under its anchor. QRect(1000,0,24,24) has centre x 1011, and 1011 -
    // 150 = 861, with the top at 24 just below the anchor. At x 1890 the centre gives 1751, which
    // runs past the edge, so x is held at 1920 - 300 = 1620. A panel at y 1050 leaves no room
    // below, so the drop-down sits above it at 1050 - 200 = 850. The pointer at x 10 would give
    // -140, held at 0, with y 301.
    const std::vector<Case> cases{
        {"an icon in a top bar", QRect(1000, 0, 24, 24), QPoint(861, 24)},
        {"an icon at the right edge", QRect(1890, 0, 24, 24), QPoint(1620, 24)},
        {"an icon in a bottom panel", QRect(1000, 1050, 24, 30), QPoint(861, 850)},
        {"the pointer near the left edge", QRect(10, 300, 1, 1), QPoint(0, 301)},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(dropDownPosition(each.anchor, size, screen), each.position) << each.what;
    }
}

// The real status item in a real status area (trayer) on one X server with two screens, a dark panel on
// one and a light panel on the other: on both, the glyph stands out from the panel.
TEST(StatusAreaTests, TheGlyphStandsOutOnADarkAndOnALightPanel) {
    const char* searchPath = std::getenv("PATH");
    // PATH may be unset, so a usual default is searched instead.
    const auto xvfb = app::findProgram("Xvfb", searchPath != nullptr ? searchPath : "/usr/bin:/bin");
    const auto trayer = app::findProgram("trayer", searchPath != nullptr ? searchPath : "/usr/bin:/bin");
    if (!xvfb || !trayer) {
        GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/setup installs both)";
    }
    auto server =
        testsupport::ChildProcess::start(xvfb->string(), {"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                          "0", "200x40x24", "-screen", "1", "200x40x24"});
    const auto display = server.readLine();
    // No line, or an empty one, means the server never came up, so the test is skipped rather than
    // failed.
    if (!display || display->empty()) {
        GTEST_SKIP() << "Xvfb did not start";
    }
    struct Panel {
        const char* name;
        const char* tint;
        bool dark;
    };
    // One panel is meant to be dark and the other light; dark tells which side of the grey
    // threshold the background must fall on.
    const Panel panels[] = {{"dark", "0x202020", true}, {"light", "0xf0f0f0", false}};
    int screen = 0;
    std::vector<testsupport::ChildProcess> areas;
    for (const auto& panel : panels) {
        // Each panel goes on its own screen of the one display: :N.0 and then :N.1.
        const std::string onScreen = ":" + *display + "." + std::to_string(screen++);
        // A 120 by 32 pixel area at the top left of the screen, tinted with the panel's colour,
        // that claims neither a dock nor a strut.
        areas.push_back(testsupport::ChildProcess::start(trayer->string(), {"--edge",
                                                                            "top",
                                                                            "--align",
                                                                            "left",
                                                                            "--widthtype",
                                                                            "pixel",
                                                                            "--width",
                                                                            "120",
                                                                            "--height",
                                                                            "32",
                                                                            "--transparent",
                                                                            "true",
                                                                            "--alpha",
                                                                            "0",
                                                                            "--tint",
                                                                            panel.tint,
                                                                            "--SetDockType",
                                                                            "false",
                                                                            "--SetPartialStrut",
                                                                            "false"},
                                                         {"DISPLAY=" + onScreen}));
        const QString picture = QStringLiteral(SCREENSHOT_FOLDER "/status-icon-%1-panel.png").arg(panel.name);
        QDir().mkpath(QStringLiteral(SCREENSHOT_FOLDER));
        // No session bus: the icon goes to the X status area, not to a bus-based one.
        const auto [status, output] =
            testsupport::runToEnd(TRAY_PROBE, {picture.toStdString()},
                                  {"DISPLAY=" + onScreen, "QT_QPA_PLATFORM=xcb",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
        // Exit status 3 from the probe means no status area was found on that screen, which skips
        // the test rather than failing it.
        if (status == 3) {
            GTEST_SKIP() << "trayer gave no status area on " << onScreen << ": " << output;
        }
        ASSERT_EQ(status, 0) << output;
        // The probe's last line holds the icon's place. Searching from size - 2 skips a trailing
        // newline, and with no earlier newline npos + 1 is 0, so the whole output is taken.
        std::istringstream place(output.substr(output.find_last_of('\n', output.size() - 2) + 1));
        int x = 0, y = 0, width = 0, height = 0;
        ASSERT_TRUE(place >> x >> y >> width >> height) << output;
        const QImage shot(picture);
        ASSERT_FALSE(shot.isNull());
        // The icon's rectangle is cut to the picture, so the pixel loop stays inside it.
        const QRect icon = QRect(x, y, width, height).intersected(shot.rect());
        // The point 8 pixels to the right of the icon, halfway down, is taken as the panel's own
        // background.
        const QPoint besideIcon(icon.right() + 8, icon.center().y());
        ASSERT_TRUE(shot.rect().contains(besideIcon) && !icon.isEmpty()) << output;
        const int background = qGray(shot.pixel(besideIcon));
        // A grey below 80 counts as dark; the panel must be on the expected side before the glyph
        // is judged against it.
        ASSERT_EQ(background < 80, panel.dark) << "the " << panel.name << " panel is grey " << background;
        // Counts icon pixels whose grey differs from the background by more than 100; more than 30
        // such pixels means the glyph stands out.
        int standing = 0;
        for (int row = icon.top(); row <= icon.bottom(); ++row) {
            for (int column = icon.left(); column <= icon.right(); ++column) {
                standing += std::abs(qGray(shot.pixel(column, row)) - background) > 100 ? 1 : 0;
            }
        }
        EXPECT_GT(standing, 30) << "the glyph is lost on the " << panel.name << " panel, see "
                                << picture.toStdString();
        // Copies the icon with 8 pixels added on the left, 24 on the right and 4 above and below,
        // giving width + 32 by height + 8. It then scales that eightfold: (width + 32) * 8 = width
        // * 8 + 256 and (height + 8) * 8 = height * 8 + 64.
        shot.copy(icon.adjusted(-8, -4, 24, 4))
            .scaled(icon.width() * 8 + 256, icon.height() * 8 + 64)
            .save(QStringLiteral(SCREENSHOT_FOLDER "/status-icon-%1-panel-enlarged.png").arg(panel.name));
    }
}

} // namespace
} // namespace tandalo::ui
