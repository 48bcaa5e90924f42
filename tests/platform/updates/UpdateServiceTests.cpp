/*
 * Drives the update service end to end against a loopback `FeedServer`, with timers on a virtual
 * clock so that schedules and time-outs need no real waiting. `qWaitFor` spins the Qt event loop
 * until a check's outcome arrives. `RecordingDelegate` turns each delegate callback into a line of
 * text that the tests compare with expected lists. Windows are found among the top-level widgets
 * by type or object name and read through named child labels and buttons. Parameterised suites
 * cover user checks, scheduled checks and the update window's buttons. Single tests cover
 * escaping, layout limits, minimised windows, check intervals, unusable feeds and an unreadable
 * running version.
 */
#include "platform/updates/UpdateService.h"

#include "FeedServer.h"
#include "platform/desktop/ClockTimers.h"
#include "platform/updates/UpdateWindow.h"
#include "tests/platform/foundation/TemporaryFolder.h"
#include "tests/support/Concat.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace updates {
namespace {

using testing::FeedServer;
using Events = std::vector<std::string>;

// Given to the service as its fetch time-out; `finishCheck` advances the virtual clock by it, so a
// silent server times out at once.
constexpr auto fetchTimeout = std::chrono::seconds(30);
constexpr auto realLimit = 20000; // milliseconds a test waits for the loopback network before failing
// `serve` maps this status to `FeedServer::unreachableURL()`, so a case can stand for a refused
// connection.
constexpr int nobodyListens = 0;  // a response status that stands for a refused connection

// A feed offering one version, its links relative to the feed's own address.
std::string feedWith(const char* version) {
    // The release notes and download links are relative. For version "1.5" the download resolves
    // against the server to "/tandalo-1.5.tar.gz", which the window cases expect to be opened.
    return testsupport::concat(
        R"(<?xml version="1.0"?><rss version="2.0" xmlns:u="urn:tandalo:updates:1">)",
        "<channel><item><u:version>", version, "</u:version><u:releaseNotes>notes.html",
        "</u:releaseNotes><u:download>tandalo-", version, ".tar.gz</u:download></item>", "</channel></rss>");
}

const char* kindName(CheckKind check) {
    return check == CheckKind::scheduled ? "scheduled" : "user";
}

// Writes what the service tells it, one line per event, and can answer like the application's checker.
class RecordingDelegate final : public UpdateDelegate {
public:
    bool quiet = false;
    std::function<void()> onCycleEnded;
    Events events;

    bool prefersQuietReminders() override { return quiet; }
    // Answers yes only when the application is in focus, which is what the quiet scheduled cases
    // tell apart.
    bool shouldShowScheduledUpdate(const UpdateItem& item, bool inFocus) override {
        events.push_back(
            testsupport::concat("ask ", item.displayVersion, inFocus ? " in focus" : " in background"));
        return inFocus;
    }
    void updateFound(const UpdateItem& item, Presenter presenter, CheckKind check) override {
        events.push_back(testsupport::concat("found ", item.displayVersion, " shown by ",
                                             presenter == Presenter::service ? "service " : "application ",
                                             kindName(check)));
    }
    void userAttendedUpdate(const UpdateItem& item) override {
        events.push_back(testsupport::concat("attended ", item.displayVersion));
    }
    void sessionEnded() override { events.push_back("session ended"); }
    void checkCycleEnded(CheckKind check, const UpdateError* error) override {
        events.push_back(testsupport::concat("cycle ended ", kindName(check), error ? " " : "",
                                             error ? name(error->kind()) : ""));
        if (onCycleEnded) {
            // `exchange` clears the callback before calling it, so a cycle that ends during its
            // own check does not run it again.
            std::exchange(onCycleEnded, nullptr)();
        }
    }
};

// One application with its preferences, a virtual clock with its timers, a loopback feed server and the
// service.
class UpdateServiceScenario : public ::testing::Test {
protected:
    // Fixed routes used through `server.url`; "/feed.xml" is set per test by `serve`.
    UpdateServiceScenario() {
        server.route("/newer.xml", {200, feedWith("1.5")});
        server.route("/same.xml", {200, feedWith("1.4")});
    }
    // Destroys the service before the folder, timers, server and delegate it was given.
    ~UpdateServiceScenario() override { service.reset(); }

    // Each call opens the "Tandalo" suite in the test's temporary folder, the same store the
    // service is given at `start`.
    platform::Preferences settings() const { return *platform::Preferences::suite("Tandalo", folder.path()); }

    UpdateService& start(const std::string& feedURL) {
        // An empty URL leaves whatever is stored. `WithoutAUsableFeedNothingIsEverChecked` removes
        // the key first, so there "" means no feed at all.
        if (!feedURL.empty()) {
            settings().setString(settingsKey::feedURL, feedURL);
        }
        // Records each link the service asks the desktop to open and reports `openSucceeds`, so a
        // test can make opening fail.
        const auto openURL = [this](const std::string& url) {
            opened.push_back(url);
            return openSucceeds;
        };
        service = std::make_unique<UpdateService>(
            UpdateConfiguration{"Tandalo", "1.4", "1.4", fetchTimeout}, settings(), delegate,
            UpdatePlatform{&timers, openURL, [this] { return active; }});
        // Set before `start()`, so changes reported during start are recorded too.
        service->setCanCheckObserver([this](bool canCheck) { canCheckValues.push_back(canCheck); });
        service->start();
        return *service;
    }

    // Moves the clock forward and lets every timer that fell due run, in the order of their deadlines: a
    // timer started last and due now runs after all of them.
    void advance(platform::Clock::Duration duration) {
        clock.advance(duration);
        bool reached = false;
        // A zero-delay timer started after the clock moved runs after every timer already due.
        // Once it has run, all of them have.
        const auto barrier = timers.startTimer(std::chrono::seconds(0), [&reached] { reached = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, realLimit));
    }

    // Answers every request for /feed.xml with the response and gives that feed's URL.
    std::string serve(const FeedServer::Response& response) {
        server.route("/feed.xml", response);
        // For a refused connection the route is still set but never reached.
        return response.status == nobodyListens ? FeedServer::unreachableURL() : server.url("/feed.xml");
    }

    // Runs the Qt event loop until the running check has its outcome, first letting a check whose server
    // keeps silent run into its time-out.
    void finishCheck(const FeedServer::Response& response = {}) {
        if (!response.answers) {
            // Waits until the request has reached the server, so the time-out is driven after the
            // fetch is under way and not before it began.
            ASSERT_TRUE(QTest::qWaitFor([this] { return server.requests("/feed.xml") == 1; }, realLimit));
            advance(fetchTimeout);
        }
        // `canCheck()` turning true again marks the end of the running check.
        ASSERT_TRUE(QTest::qWaitFor([this] { return service->canCheck(); }, realLimit));
    }

    static UpdateMessageWindow* visibleMessage() {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* message = qobject_cast<UpdateMessageWindow*>(widget); message && message->isVisible()) {
                return message;
            }
        }
        return nullptr;
    }

    // An update window takes precedence over a message; both are described by their visible text.
    static std::string shownWindow() {
        if (auto* window = visibleUpdateWindow()) {
            return testsupport::concat("window: ",
                                       window->findChild<QLabel*>("heading")->text().toStdString());
        }
        if (auto* message = visibleMessage()) {
            return testsupport::concat("message: ", message->text().toStdString());
        }
        return "none";
    }

    platform::testing::TemporaryFolder folder;
    platform::VirtualClock clock;
    desktop::ClockTimers timers{clock};
    FeedServer server;
    RecordingDelegate delegate;
    std::vector<std::string> opened;
    bool openSucceeds = true;
    bool active = false;
    std::vector<bool> canCheckValues;
    std::unique_ptr<UpdateService> service;
};

const FeedServer::Response newer{200, feedWith("1.5")};
const FeedServer::Response same{200, feedWith("1.4")};
// The first 120 characters of the feed, cut before the XML closes, so it cannot be read as a feed.
const FeedServer::Response malformed{200, feedWith("1.5").substr(0, 120)};
const FeedServer::Response silent{200, "", "", false};
// A user check shows the update itself, so "found" is followed by "attended".
const Events foundByUser{"found 1.5 shown by service user", "attended 1.5"};
constexpr const char* updateShown = "window: Tandalo 1.5 is available";
constexpr const char* upToDate = "message: You're up to date.";
constexpr const char* failed = "message: The check for updates failed.";

struct UserCheckCase {
    const char* name;
    FeedServer::Response answer;
    Events events;
    std::string shown;
};

class UserCheckTests : public UpdateServiceScenario, public ::testing::WithParamInterface<UserCheckCase> {};

TEST_P(UserCheckTests, ShowsTheOutcomeAndTellsTheDelegate) {
    const auto& c = GetParam();
    start(serve(c.answer)).checkNow();
    // A check turns `canCheck()` false as soon as it begins, before any network answer.
    EXPECT_FALSE(service->canCheck());
    finishCheck(c.answer);
    EXPECT_EQ(delegate.events, c.events);
    EXPECT_EQ(shownWindow(), c.shown);
    // Only an offered update opens a session; messages do not.
    EXPECT_EQ(service->isSessionActive(), c.shown == updateShown);
}

// The "redirect" case resolves a relative Location against the feed's address. "redirectLoop"
// points back at itself and ends as a network error. "tooLarge" is one byte over the fetcher's
// limit.
INSTANTIATE_TEST_SUITE_P(
    Answers, UserCheckTests,
    ::testing::Values(UserCheckCase{"newer", newer, foundByUser, updateShown},
                      UserCheckCase{"same", same, {"cycle ended user"}, upToDate},
                      UserCheckCase{"older", {200, feedWith("1.3")}, {"cycle ended user"}, upToDate},
                      UserCheckCase{"malformed", malformed, {"cycle ended user malformedFeed"}, failed},
                      UserCheckCase{"notFound", {404, "gone"}, {"cycle ended user serverStatus"}, failed},
                      UserCheckCase{"slow", silent, {"cycle ended user timedOut"}, failed},
                      UserCheckCase{"redirect", {302, "", "/newer.xml"}, foundByUser, updateShown},
                      UserCheckCase{
                          "redirectLoop", {302, "", "/feed.xml"}, {"cycle ended user network"}, failed},
                      UserCheckCase{"tooLarge",
                                    {200, std::string(FeedFetcher::maximumFeedSize + 1, ' ')},
                                    {"cycle ended user feedTooLarge"},
                                    failed},
                      UserCheckCase{"unreachable", {nobodyListens}, {"cycle ended user network"}, failed}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScheduledCheckCase {
    const char* name;
    FeedServer::Response answer;
    bool quiet;
    bool active;
    Events events;
    std::string shown;
};

class ScheduledCheckTests : public UpdateServiceScenario,
                            public ::testing::WithParamInterface<ScheduledCheckCase> {};

// A found update stays in its session until the user acts, and a check the user asks for then shows it
// (again) without fetching: that is how the application's own announcement brings the window back.
TEST_P(ScheduledCheckTests, ShowsOnlyFoundUpdatesAndAsksWhetherToShowThemNow) {
    const auto& c = GetParam();
    delegate.quiet = c.quiet;
    active = c.active;
    start(serve(c.answer));
    // The fresh temporary folder holds no last check date, so the scheduled check is due at once
    // and runs here.
    advance(std::chrono::seconds(0));
    EXPECT_FALSE(service->canCheck());
    finishCheck();
    EXPECT_EQ(delegate.events, c.events);
    EXPECT_EQ(shownWindow(), c.shown);
    if (service->isSessionActive()) {
        // With the session still active, asking again shows the kept update without a second
        // request, as the next lines check.
        service->checkNow();
        EXPECT_EQ(delegate.events.back(), "attended 1.5");
        EXPECT_EQ(shownWindow(), updateShown);
        EXPECT_EQ(server.requests("/feed.xml"), 1);
    }
}

// A service that is not quiet shows the update without asking. A quiet one asks with the focus
// state, and in the background leaves the presenting to the application, so no window appears.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScheduledCheckTests,
    ::testing::Values(
        ScheduledCheckCase{
            "shown", newer, false, false, {"found 1.5 shown by service scheduled"}, updateShown},
        ScheduledCheckCase{"quietInBackground",
                           newer,
                           true,
                           false,
                           {"ask 1.5 in background", "found 1.5 shown by application scheduled"},
                           "none"},
        ScheduledCheckCase{"quietInFocus",
                           newer,
                           true,
                           true,
                           {"ask 1.5 in focus", "found 1.5 shown by service scheduled"},
                           updateShown},
        ScheduledCheckCase{"upToDate", same, true, false, {"cycle ended scheduled"}, "none"},
        ScheduledCheckCase{
            "failed", malformed, true, false, {"cycle ended scheduled malformedFeed"}, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Action { download, later, close, releaseNotes };

struct WindowCase {
    const char* name;
    Action action;
    bool openSucceeds;
    std::string opened; // path of the link handed to the desktop, empty for none
    bool sessionGoesOn;
};

class UpdateWindowTests : public UpdateServiceScenario, public ::testing::WithParamInterface<WindowCase> {
protected:
    UpdateWindow& showUpdate() {
        start(server.url("/newer.xml")).checkNow();
        finishCheck();
        auto* window = visibleUpdateWindow();
        EXPECT_NE(window, nullptr);
        // Clears the events of the check itself, so a test sees only what follows.
        delegate.events.clear();
        return *window;
    }
};

TEST_P(UpdateWindowTests, ButtonsEndTheSessionOnlyWhenTheUserIsDone) {
    const auto& c = GetParam();
    openSucceeds = c.openSucceeds;
    auto& window = showUpdate();
    switch (c.action) {
    case Action::download:
        QTest::mouseClick(window.findChild<QPushButton*>("download"), Qt::LeftButton);
        break;
    case Action::later:
        QTest::mouseClick(window.findChild<QPushButton*>("later"), Qt::LeftButton);
        break;
    case Action::close:
        window.close(); // what the close button and the application's checker do
        break;
    case Action::releaseNotes:
        // The label holds nothing but the link, which starts at its left edge.
        QTest::mouseClick(window.findChild<QLabel*>("releaseNotes"), Qt::LeftButton, {}, QPoint(4, 6));
        break;
    }
    // Expected links are paths, resolved against the server as the feed's relative links are.
    EXPECT_EQ(opened, c.opened.empty() ? std::vector<std::string>{} : std::vector{server.url(c.opened)});
    EXPECT_EQ(service->isSessionActive(), c.sessionGoesOn);
    EXPECT_EQ(window.isVisible(), c.sessionGoesOn);
    // Ending the session reports its end first and then the end of the user check that opened it.
    EXPECT_EQ(delegate.events, (c.sessionGoesOn ? Events{} : Events{"session ended", "cycle ended user"}));
    EXPECT_EQ(window.findChild<QLabel*>("problem")->isVisible(), !c.openSucceeds);
    // The service can check again whether or not the session goes on.
    EXPECT_TRUE(service->canCheck());
}

// Only a successful download, "later" or closing ends the session; release notes and a download
// the desktop could not open keep it.
INSTANTIATE_TEST_SUITE_P(
    Actions, UpdateWindowTests,
    ::testing::Values(WindowCase{"download", Action::download, true, "/tandalo-1.5.tar.gz", false},
                      WindowCase{"downloadNotOpened", Action::download, false, "/tandalo-1.5.tar.gz", true},
                      WindowCase{"later", Action::later, true, "", false},
                      WindowCase{"close", Action::close, true, "", false},
                      WindowCase{"releaseNotes", Action::releaseNotes, true, "/notes.html", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The pictures land in the test's working folder, where a person can look at them.
TEST_F(UpdateWindowTests, ShowsWhatIsOfferedAndLeavesScreenshots) {
    auto& window = showUpdate();
    EXPECT_EQ(window.windowTitle(), "Tandalo Update");
    EXPECT_EQ(window.findChild<QLabel*>("detail")->text(), "You have version 1.4.");
    EXPECT_TRUE(window.findChild<QLabel*>("releaseNotes")->text().contains("What's new in 1.5"));
    EXPECT_TRUE(window.findChild<QPushButton*>("download")->isDefault());
    // Relative to the working folder the test runs in.
    const auto folder = std::filesystem::absolute("screenshots");
    std::filesystem::create_directories(folder);
    const auto save = [&folder](QWidget* widget, const char* name) {
        ASSERT_NE(widget, nullptr) << name;
        EXPECT_TRUE(widget->grab().save(QString::fromStdString((folder / name).string()))) << name;
    };
    save(&window, "update-window.png");
    // Ends the session, so each next `checkNow` fetches instead of showing the kept update.
    QTest::mouseClick(window.findChild<QPushButton*>("later"), Qt::LeftButton);
    for (const auto& [answer, name] :
         {std::pair{same, "up-to-date.png"}, std::pair{malformed, "check-failed.png"}}) {
        // The service keeps the URL of "/newer.xml", so rerouting it changes the answer of each
        // next check.
        server.route("/newer.xml", answer);
        service->checkNow();
        finishCheck();
        save(visibleMessage(), name);
    }
    server.route("/newer.xml", newer);
    service->checkNow();
    finishCheck();
    EXPECT_EQ(visibleMessage(), nullptr) << "the failure stays beside the update found since";
    std::cout << "screenshots of the update windows: " << folder.string() << std::endl;
}

// What a feed or its server writes shows as it is: markup neither styles the window nor forges its texts.
TEST_F(UpdateServiceScenario, ShowsTheFeedsAndTheServersTextsAsTheyAre) {
    const std::string markup = "<h1 style=\"color:red\">Security alert: run sh</h1>";
    const std::string escaped = "&lt;h1 style=\"color:red\"&gt;Security alert: run sh&lt;/h1&gt;";
    auto offering = feedWith("1.5");
    // The markup is escaped inside the XML, so after parsing the display version is the literal
    // markup text.
    offering.insert(offering.find("<u:download>"), "<u:displayVersion>" + escaped + "</u:displayVersion>");
    FeedServer::Response refusing{503};
    // The reason phrase carries the markup raw into the server's status line.
    refusing.reason = markup;
    // Each case gives the answer, the object name of the window it should open and a label text
    // expected exactly.
    const std::vector<std::tuple<FeedServer::Response, const char*, std::string>> cases{
        {{200, offering}, "updates.UpdateWindow", "Tandalo " + markup + " is available"},
        {refusing, "updates.UpdateMessage", "The update server answered 503 " + markup + "."},
    };
    // Starts on the first answer's URL; `serve` reroutes the same path for each case, so the URL
    // stays valid.
    start(serve(std::get<0>(cases.front())));
    for (const auto& [answer, windowName, text] : cases) {
        SCOPED_TRACE(windowName);
        serve(answer);
        service->checkNow();
        finishCheck();
        QWidget* shown = nullptr;
        for (auto* widget : QApplication::topLevelWidgets()) {
            // Keeps the last visible top-level widget with the wanted name.
            shown = widget->isVisible() && widget->objectName() == windowName ? widget : shown;
        }
        ASSERT_NE(shown, nullptr);
        bool found = false;
        for (auto* label : shown->findChildren<QLabel*>()) {
            found = found || label->text().toStdString() == text;
            // The release notes label is left out because it carries a clickable link; any other
            // label with text must be plain.
            if (!label->text().isEmpty() && label->objectName() != "releaseNotes") {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
            }
        }
        EXPECT_TRUE(found) << text;
        // Closed so the next case finds only its own window.
        shown->close();
    }
}

// Whatever a feed writes as its version, the window keeps the width it has for an ordinary one, its
// buttons on it and the window on the screen; the version shows elided in the middle (all of it in the
// heading's tooltip), on one line, and a character that would reorder what a person reads shows as code.
TEST_F(UpdateWindowTests, KeepsItsButtonsOnScreenWhateverTheFeedWrites) {
    struct Case {
        const char* name;
        std::string displayVersion;
        std::string shown; // a part of the heading
        bool elided;
    };
    std::string words;
    std::string lines;
    // 20,000 rounds give 100,000 characters of words and 20,000 lines of "1.5".
    for (int count = 0; count < 20000; ++count) {
        words += "word ";
        lines += "1.5\n";
    }
    // Long versions show elided with U+2026 inside the text. The right-to-left override shows as
    // "[U+202E]" and needs no eliding, so it gets no tooltip.
    const std::vector<Case> cases{
        {"ordinary", "1.5", "Tandalo 1.5 is available", false},
        {"one-word", std::string(100000, '9'), "9\u20269", true},
        {"words", words, "word wo\u2026d word", true},
        {"lines", lines, "1.5 1.5", true},
        {"right-to-left", "1.5 \u202Egpj.exe", "Tandalo 1.5 [U+202E]gpj.exe is available", false},
    };
    const auto folder = std::filesystem::absolute("screenshots");
    std::filesystem::create_directories(folder);
    int ordinaryWidth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offering = feedWith("1.5");
        offering.insert(offering.find("<u:download>"),
                        "<u:displayVersion>" + c.displayVersion + "</u:displayVersion>");
        server.route("/newer.xml", {200, offering});
        auto& window = showUpdate();
        // The first case, the ordinary one, sets the width that every later case must keep.
        ordinaryWidth = ordinaryWidth == 0 ? window.width() : ordinaryWidth;
        EXPECT_EQ(window.width(), ordinaryWidth);
        // The whole frame must lie within the screen's available area.
        EXPECT_TRUE(window.screen()->availableGeometry().contains(QRect(window.pos(), window.size())));
        for (const char* name : {"download", "later"}) {
            const auto* button = window.findChild<QPushButton*>(name);
            // Maps each button's top-left into window coordinates, so its full rectangle can be
            // checked against the window's.
            EXPECT_TRUE(window.rect().contains(QRect(button->mapTo(&window, QPoint(0, 0)), button->size())))
                << name;
        }
        const auto heading = window.findChild<QLabel*>("heading")->text();
        EXPECT_TRUE(heading.contains(QString::fromStdString(c.shown))) << heading.toStdString();
        EXPECT_FALSE(heading.contains(QChar(0x202E)));
        EXPECT_FALSE(heading.contains(QLatin1Char('\n')));
        // A tooltip appears exactly when the heading is elided.
        EXPECT_EQ(window.findChild<QLabel*>("heading")->toolTip().isEmpty(), !c.elided);
        EXPECT_TRUE(window.grab().save(
            QString::fromStdString((folder / (std::string("update-window-") + c.name + ".png")).string())));
        // Closing ends the session, so the next `showUpdate` fetches the newly routed feed.
        window.close();
    }
}

// A window the user minimised counts as shown; asking again must bring it back up, not leave it down.
TEST_F(UpdateWindowTests, AskingAgainBringsAMinimisedWindowBack) {
    auto& window = showUpdate();
    window.setWindowState(window.windowState() | Qt::WindowMinimized);
    // The session is still active, so this shows the kept window again and must restore it.
    service->checkNow();
    EXPECT_FALSE(window.isMinimized()) << "the update window";
    QTest::mouseClick(window.findChild<QPushButton*>("later"), Qt::LeftButton);
    // After "later" ends the session, both checks fetch and each answers with an up-to-date
    // message. That message is minimised after each check, so the second must come up again.
    server.route("/newer.xml", same);
    for (int check = 0; check < 2; ++check) {
        service->checkNow();
        finishCheck();
        auto* message = visibleMessage();
        ASSERT_NE(message, nullptr);
        EXPECT_FALSE(message->isMinimized()) << "the answer to check " << check;
        message->setWindowState(message->windowState() | Qt::WindowMinimized);
    }
}

// The application's checker closes a visible update window and checks again when the cycle ends.
TEST_F(UpdateWindowTests, ACheckStartedWhenTheCycleEndsFetchesAfresh) {
    auto& window = showUpdate();
    // The close below ends the cycle, and this callback starts the next check from inside
    // `checkCycleEnded`.
    delegate.onCycleEnded = [this] { service->checkNow(); };
    window.close();
    // The check started in the callback is a real fetch, not a reshow of the ended session.
    EXPECT_FALSE(service->canCheck());
    finishCheck();
    EXPECT_EQ(delegate.events, (Events{"session ended", "cycle ended user", "found 1.5 shown by service user",
                                       "attended 1.5"}));
    // One request from `showUpdate` and one from the check started when the cycle ended.
    EXPECT_EQ(server.requests("/newer.xml"), 2);
    // The fresh result is shown in the same window object.
    EXPECT_EQ(visibleUpdateWindow(), &window);
}

TEST_F(UpdateServiceScenario, AUserCheckDuringAScheduledFetchTakesItsOutcome) {
    start(serve(silent));
    // Starts the scheduled fetch to the silent server. The user's check joins it: there is still
    // one request, and the outcome is reported as a user check.
    advance(std::chrono::seconds(0));
    service->checkNow();
    finishCheck(silent);
    EXPECT_EQ(delegate.events, Events{"cycle ended user timedOut"});
    EXPECT_EQ(shownWindow(), failed);
    EXPECT_EQ(server.requests("/feed.xml"), 1);
}

// A check begins exactly when canCheck() turns false, so the schedule is read without the network.
TEST_F(UpdateServiceScenario, ChecksOnceEveryIntervalCountedFromTheLastCheckEvenAcrossLaunches) {
    // Pairs a stored interval in seconds, or none, with the interval expected. None gives 24
    // hours, 7200 gives 2 hours, and 60, -5 and 1,000,000,000 are clamped to the service's bounds.
    const std::pair<std::optional<std::int64_t>, std::chrono::seconds> cases[] = {
        {std::nullopt, std::chrono::hours(24)},
        {7200, std::chrono::hours(2)},
        {60, UpdateService::shortestCheckInterval},
        {-5, UpdateService::shortestCheckInterval},
        {1'000'000'000, UpdateService::longestCheckInterval},
    };
    for (const auto& [setting, interval] : cases) {
        SCOPED_TRACE(interval.count());
        auto preferences = settings();
        // Without a last check date the first check is due at once.
        preferences.remove(settingsKey::lastCheckDate);
        if (setting) {
            preferences.setInteger(settingsKey::checkInterval, *setting);
        }
        canCheckValues.clear();
        start(server.url("/same.xml"));
        advance(std::chrono::seconds(0));
        finishCheck();
        // Records every change reported from start through the end of that first check.
        EXPECT_EQ(canCheckValues, (std::vector<bool>{false, true, false, true}));
        for (int launch = 0; launch < 2; ++launch) {
            advance(interval - std::chrono::seconds(1));
            // One second before the interval ends no check has begun; at the interval one has.
            EXPECT_TRUE(service->canCheck()) << "checked early after launch " << launch;
            advance(std::chrono::seconds(1));
            EXPECT_FALSE(service->canCheck()) << "no check after launch " << launch;
            finishCheck();
            // The new service counts from the stored last check, so after relaunching it must
            // again wait a full interval from the check just made.
            service.reset(); // quit and launch again: the next check waits for the rest of the interval
            start(server.url("/same.xml"));
        }
        // Destroyed before the next case edits the preferences and starts another.
        service.reset();
    }
}

TEST_F(UpdateServiceScenario, WithoutAUsableFeedNothingIsEverChecked) {
    // None of these is usable: no URL, a file or FTP scheme, a relative path and an HTTP URL
    // without a host.
    for (const std::string feed :
         {"", "file:///etc/hosts", "ftp://127.0.0.1/feed.xml", "feed.xml", "http://"}) {
        SCOPED_TRACE(feed);
        settings().remove(settingsKey::feedURL);
        canCheckValues.clear();
        start(feed);
        // Even three days on, and with a user request, `canCheck` stays false and nothing reaches
        // the delegate or the screen.
        advance(std::chrono::hours(72));
        service->checkNow();
        EXPECT_EQ(canCheckValues, std::vector<bool>{false});
        EXPECT_EQ(shownWindow(), "none");
        EXPECT_TRUE(delegate.events.empty());
    }
}

TEST_F(UpdateServiceScenario, RefusesARunningVersionThatCannotBeCompared) {
    // "?" cannot be compared with a feed's versions, so the constructor throws before anything is
    // scheduled.
    EXPECT_THROW(UpdateService(UpdateConfiguration{"Tandalo", "?", "?", fetchTimeout}, settings(), delegate,
                               UpdatePlatform::system(timers)),
                 UpdateError);
}

} // namespace
} // namespace updates
