/*
 * Tests the notification centre against a fake notification server on a private session bus, with
 * a virtual clock that drives the centre's timeouts. The fixture builds the server and then a
 * centre connected to the same bus; tests post through add or post and then inspect the Notify and
 * CloseNotification calls the server received and the notifications it shows. Answers arrive
 * asynchronously, so checks first wait with waitUntil for a Captured result. Several tests replace
 * the server or the centre partway through to cover restarts, absence, refusal, garbage replies,
 * hangs and destruction.
 */
#include "platform/desktop/UserNotificationCenter.h"

#include "tests/platform/desktop/support/Captured.h"
#include "tests/platform/desktop/support/FakeNotificationServer.h"
#include "tests/platform/desktop/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace std::chrono_literals;
using desktop::AuthorizationResult;
using desktop::AuthorizationStatus;
using desktop::DesktopError;
using desktop::NotificationResponse;
using desktop::NotificationSettings;
using desktop::NotificationSound;
using desktop::UserNotificationCenter;
using desktop::testing::Captured;
using desktop::testing::FakeNotificationServer;
using desktop::testing::PrivateBus;
using desktop::testing::waitUntil;
using Answer = desktop::testing::FakeDBusService::Answer;
using AddResult = std::optional<DesktopError>;

namespace {

class UserNotificationCenterTests : public ::testing::Test {
protected:
    // The desktop entry and icon names set here are what later checks expect in the desktop-entry
    // hint and the icon argument of Notify.
    std::unique_ptr<UserNotificationCenter> makeCenter(const QDBusConnection& connection) {
        desktop::NotificationCenterOptions options;
        options.desktopEntry = "tandalo";
        options.applicationIcon = "tandalo-icon";
        return std::make_unique<UserNotificationCenter>(connection, clock, options,
                                                        oslog::Logger("test", "notifications", logStore));
    }

    // Returns at once with an empty Captured; the answer lands in it later. An empty optional
    // inside means the post succeeded, a DesktopError means it failed.
    Captured<AddResult> add(const std::string& identifier, const std::string& title = "title",
                            NotificationSound sound = NotificationSound::none) {
        Captured<AddResult> result;
        center->add({identifier, title, "body", sound}, result.callback());
        return result;
    }

    /// Adds, waits for the server's answer and returns the id the server gave.
    std::uint32_t post(const std::string& identifier, const std::string& title = "title") {
        const auto result = add(identifier, title);
        // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a function that
        // returns void.
        EXPECT_TRUE(waitUntil([&] { return result.arrived(); }) && !*result);
        // Takes the key of the last entry the server shows, the highest id; 0 when nothing is
        // shown.
        return server->shown().empty() ? 0 : server->shown().rbegin()->first;
    }

    std::uint32_t lastReplacesId() const {
        // In the notification specification's Notify call, argument 1 is replaces_id; 0 asks for a
        // new notification, any other value replaces that one.
        return server->calls(QStringLiteral("Notify")).back().arguments.at(1).toUInt();
    }

    // Notifications are served on the session bus, not the system bus.
    PrivateBus bus{PrivateBus::Kind::session};
    platform::VirtualClock clock;
    oslog::LogStore logStore{clock};
    std::unique_ptr<FakeNotificationServer> server = std::make_unique<FakeNotificationServer>(bus);
    // Declared after bus, clock and logStore because members are built in declaration order and
    // makeCenter uses all three.
    std::unique_ptr<UserNotificationCenter> center = makeCenter(bus.connect());
};

// A warning must stay on screen and sound like one; a click is offered only where it does something and
// the server can deliver it; the desktop finds the application's icon and entry by their names.
TEST_F(UserNotificationCenterTests, PostsTheIconTheDefaultActionWhereSupportedTheUrgencyAndTheSoundAsHints) {
    using desktop::NotificationClick;
    using desktop::NotificationUrgency;
    const QStringList withActions{QStringLiteral("actions"), QStringLiteral("body")};
    const QStringList withoutActions{QStringLiteral("body")};
    // The specification sends actions as a flat list of key and label pairs; "default" is the
    // action a click on the notification body invokes.
    const QStringList defaultAction{QStringLiteral("default"), QStringLiteral("Open")};
    struct Case {
        const char* what;
        desktop::NotificationRequest request;
        QStringList capabilities;
        QStringList actions;
        uchar urgency;
        QString soundHint;
        QVariant soundValue;
        QString absentHint;
    };
    // Urgency 1 is normal and 2 is critical in the specification. Each case checks one sound
    // hint's value and that the opposite hint is absent, so a silent post never also names a
    // sound. The third request leaves urgency and click at their defaults, which come out as
    // normal urgency and no action.
    const Case cases[] = {
        {"news, silent, to click",
         {"a", "Pixel 7 is in your file manager", "body", NotificationSound::none,
          NotificationUrgency::normal, NotificationClick::respondsWithDefaultAction},
         withActions,
         defaultAction,
         1,
         QStringLiteral("suppress-sound"),
         true,
         QStringLiteral("sound-name")},
        {"news to click on a server without actions",
         {"b", "Pixel 7 is in your file manager", "body", NotificationSound::none,
          NotificationUrgency::normal, NotificationClick::respondsWithDefaultAction},
         withoutActions,
         {},
         1,
         QStringLiteral("suppress-sound"),
         true,
         QStringLiteral("sound-name")},
        {"news with its sound, nothing to click",
         {"c", "Pixel is in charge-only mode", "body", NotificationSound::defaultSound},
         withActions,
         {},
         1,
         QStringLiteral("sound-name"),
         QStringLiteral("message-new-instant"),
         QStringLiteral("suppress-sound")},
        {"a warning",
         {"d", "Pixel was unplugged during a copy", "body", NotificationSound::warning,
          NotificationUrgency::critical, NotificationClick::closes},
         withActions,
         {},
         2,
         QStringLiteral("sound-name"),
         QStringLiteral("dialog-warning"),
         QStringLiteral("suppress-sound")},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // The capabilities are fetched before each post, so the centre knows whether the server
        // takes actions; supportsActions must mirror that list.
        server->setCapabilities(each.capabilities);
        Captured<NotificationSettings> settings;
        center->getNotificationSettings(settings.callback());
        ASSERT_TRUE(waitUntil([&] { return settings.arrived(); }));
        EXPECT_EQ(settings->supportsActions, each.capabilities.contains(QStringLiteral("actions")));
        Captured<AddResult> result;
        center->add(each.request, result.callback());
        ASSERT_TRUE(waitUntil([&] { return result.arrived(); }));
        const auto arguments = server->calls(QStringLiteral("Notify")).back().arguments;
        // Arguments 0 to 5 are compared whole, argument 6 (the hints) is read from what the server
        // shows, and argument 7 is the expiry timeout.
        ASSERT_EQ(arguments.size(), 8);
        EXPECT_EQ(
            arguments.mid(0, 6),
            (QVariantList{QStringLiteral("Tandalo"), 0u, QStringLiteral("tandalo-icon"),
                          QString::fromStdString(each.request.title), QStringLiteral("body"), each.actions}));
        // An expiry of -1 leaves how long the notification stays to the server.
        EXPECT_EQ(arguments.at(7), QVariant(-1));
        const auto hints = server->shown().rbegin()->second.hints;
        EXPECT_EQ(hints.value(QStringLiteral("urgency")), QVariant::fromValue(each.urgency));
        EXPECT_EQ(hints.value(each.soundHint), each.soundValue);
        EXPECT_FALSE(hints.contains(each.absentHint));
        EXPECT_EQ(hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("tandalo"));
    }
}

TEST_F(UserNotificationCenterTests, ABodyIsShownAsWrittenWhetherOrNotTheServerReadsMarkup) {
    // The body mixes tags, an ampersand and attributes so that both markup and entity escaping
    // show up in what is sent.
    const std::string body = "<b>x</b> & <font size=40 color=red>Pixel</font>";
    const QString escaped =
        QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;font size=40 color=red&gt;Pixel&lt;/font&gt;");
    struct Case {
        std::optional<QStringList> capabilities; // asked before the post; nothing: not asked
        QString sent;
    };
    // Without asked capabilities and on a server that reads body markup, the body is escaped so
    // the tags show as text; a server without body-markup shows text as written, so the body is
    // sent unchanged.
    const std::vector<Case> cases{
        {std::nullopt, escaped},
        {QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}, escaped},
        {QStringList{QStringLiteral("body")}, QString::fromStdString(body)},
    };
    for (const auto& each : cases) {
        // A fresh centre for each case, so capabilities learned in an earlier case do not carry
        // over.
        center = makeCenter(bus.connect());
        if (each.capabilities) {
            server->setCapabilities(*each.capabilities);
            Captured<NotificationSettings> settings;
            center->getNotificationSettings(settings.callback());
            ASSERT_TRUE(waitUntil([&] { return settings.arrived(); }));
        }
        Captured<AddResult> result;
        // Only argument 4, the body, is checked; the title's markup is not examined here.
        center->add({"tandalo.candidate.1", "<i>Pixel</i> is in charge-only mode", body}, result.callback());
        ASSERT_TRUE(waitUntil([&] { return result.arrived(); }));
        EXPECT_EQ(server->calls(QStringLiteral("Notify")).back().arguments.at(4).toString(), each.sent);
    }
}

TEST_F(UserNotificationCenterTests, AnIdentifierKeepsOneNotificationThroughRepostsRemovalAndClosing) {
    const auto mounted = post("tandalo.mounted.SER1");
    // A repost of the same identifier keeps the server's id, because Notify is sent with that id
    // as replaces_id.
    EXPECT_EQ(post("tandalo.mounted.SER1", "again"), mounted);
    EXPECT_EQ(lastReplacesId(), mounted);
    const auto update = post("tandalo.update");
    EXPECT_EQ(lastReplacesId(), 0u);

    // The unknown identifier is ignored: exactly one CloseNotification goes out, for the update.
    center->removeDeliveredNotifications({"tandalo.update", "tandalo.unknown"});
    ASSERT_TRUE(waitUntil([&] { return server->shown().size() == 1; }));
    ASSERT_EQ(server->calls(QStringLiteral("CloseNotification")).size(), 1u);
    EXPECT_EQ(server->calls(QStringLiteral("CloseNotification")).front().arguments.at(0).toUInt(), update);

    // Once the server has closed it, its id is not reused for a repost.
    server->dismiss(mounted);
    post("tandalo.update"); // a round trip after the signal, so the centre has seen it
    post("tandalo.mounted.SER1");
    EXPECT_EQ(lastReplacesId(), 0u);
}

// The first add is sent at once; the second and third wait behind it. Once the first is answered
// only the latest waiting request is sent, replacing it, so there are two Notify calls, one shown
// notification titled 1.3, and all three callbacks report success.
TEST_F(UserNotificationCenterTests, RequestsOfAnIdentifierInFlightWaitAndTheLatestReplacesTheFirst) {
    const Captured<AddResult> results[] = {add("tandalo.update", "1.1"), add("tandalo.update", "1.2"),
                                           add("tandalo.update", "1.3")};
    ASSERT_TRUE(waitUntil([&] { return results[2].arrived(); }));
    for (const auto& result : results) {
        EXPECT_TRUE(result.arrived() && !*result);
    }
    EXPECT_EQ(server->calls(QStringLiteral("Notify")).size(), 2u);
    ASSERT_EQ(server->shown().size(), 1u);
    EXPECT_EQ(server->shown().begin()->second.summary, QStringLiteral("1.3"));

    // Removed while its Notify is unanswered: closed as soon as the server's id is known.
    const auto removed = add("tandalo.running");
    // Queued behind the first add and dropped by the removal, which is why Notify is called three
    // times in all, not four.
    add("tandalo.running", "never sent");
    center->removeDeliveredNotifications({"tandalo.running"});
    // The first add still answers; its notification is closed once its id is known, leaving only
    // the update shown.
    ASSERT_TRUE(waitUntil([&] { return removed.arrived() && server->shown().size() == 1; }));
    EXPECT_EQ(server->calls(QStringLiteral("Notify")).size(), 3u);
}

TEST_F(UserNotificationCenterTests, ClicksComeBackWithTheIdentifierOfTheirNotification) {
    std::vector<NotificationResponse> responses;
    center->setResponseHandler([&](const NotificationResponse& response) { responses.push_back(response); });
    const auto mounted = post("tandalo.mounted.SER1");
    // An id the centre did not get from this server produces no response.
    server->click(mounted + 100);                                                     // not ours
    // A signal with the wrong arguments is dropped without a response.
    server->emitSignal(QStringLiteral("ActionInvoked"), {QStringLiteral("garbage")}); // wrong signature
    server->click(mounted);
    ASSERT_TRUE(waitUntil([&] { return !responses.empty(); }));
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses.front().identifier, "tandalo.mounted.SER1");
    EXPECT_EQ(responses.front().actionIdentifier, NotificationResponse::defaultActionIdentifier);

    // A restarted server's ids mean nothing to the old notifications: its id 1 is another notification,
    // and a repost is a new one.
    server.reset();
    // The new server hands out ids from the start again, so the first post gets the same number
    // the old mounted notification had.
    server = std::make_unique<FakeNotificationServer>(bus);
    EXPECT_EQ(post("tandalo.update"), mounted);
    // That number now maps to tandalo.update, not to the mounted notification from before the
    // restart.
    server->click(mounted);
    ASSERT_TRUE(waitUntil([&] { return responses.size() == 2; }));
    EXPECT_EQ(responses.back().identifier, "tandalo.update");
    post("tandalo.mounted.SER1");
    // The old id is not passed as replaces_id to the new server, so the mounted notification is
    // posted as new.
    EXPECT_EQ(lastReplacesId(), 0u);
}

enum class Server { answers, absent, refuses, answersGarbage, hangs, diesWithoutAnswering, noBus };

TEST_F(UserNotificationCenterTests, TheStatusAndEveryAnswerFollowWhetherTheServerAnswersAndNothingHangs) {
    // Each row gives the error kind that authorization and add must report and the status the
    // settings must show. No bus leaves the status notDetermined, while a bus without a working
    // server gives denied.
    const std::tuple<Server, std::optional<DesktopError::Kind>, AuthorizationStatus> cases[] = {
        {Server::answers, std::nullopt, AuthorizationStatus::authorized},
        {Server::absent, DesktopError::Kind::serviceUnavailable, AuthorizationStatus::denied},
        {Server::refuses, DesktopError::Kind::refused, AuthorizationStatus::denied},
        {Server::answersGarbage, DesktopError::Kind::malformedReply, AuthorizationStatus::denied},
        {Server::hangs, DesktopError::Kind::timedOut, AuthorizationStatus::denied},
        {Server::diesWithoutAnswering, DesktopError::Kind::serviceUnavailable, AuthorizationStatus::denied},
        {Server::noBus, DesktopError::Kind::noBus, AuthorizationStatus::notDetermined},
    };
    // The hanging and dying servers both never answer; they differ in what the loop does next,
    // advancing the clock or removing the server.
    const std::map<Server, Answer> answers = {{Server::refuses, Answer::withError},
                                              {Server::answersGarbage, Answer::withGarbage},
                                              {Server::hangs, Answer::never},
                                              {Server::diesWithoutAnswering, Answer::never}};
    for (const auto& [behaviour, error, status] : cases) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        center.reset();
        server.reset(); // first: the new server takes the name the old one leaves
        if (behaviour != Server::absent && behaviour != Server::noBus) {
            server = std::make_unique<FakeNotificationServer>(bus);
        }
        // Servers that answer, are absent or have no bus are not in the map, so a null server is
        // never dereferenced here.
        if (const auto answer = answers.find(behaviour); answer != answers.end()) {
            server->setAnswer(QStringLiteral("GetCapabilities"), answer->second);
            server->setAnswer(QStringLiteral("Notify"), answer->second);
        }
        center =
            makeCenter(behaviour == Server::noBus ? QDBusConnection(QStringLiteral("none")) : bus.connect());

        Captured<NotificationSettings> settings;
        Captured<AuthorizationResult> authorization;
        center->getNotificationSettings(settings.callback());
        center->requestAuthorization(authorization.callback());
        const auto added = add("tandalo.running");
        if (behaviour == Server::hangs || behaviour == Server::diesWithoutAnswering) {
            // Waits until the three requests have reached the server, so they are in flight before
            // the timeout passes or the server leaves the bus.
            ASSERT_TRUE(waitUntil([&] { return server->calls().size() == 3; }));
            // Five seconds on the virtual clock pass the centre's timeout for a hanging call.
            behaviour == Server::hangs ? clock.advance(5s) : server->vanish();
        }
        ASSERT_TRUE(
            waitUntil([&] { return settings.arrived() && authorization.arrived() && added.arrived(); }));
        EXPECT_EQ(settings->authorizationStatus, status);
        // Authorization is granted exactly when the row expects no error.
        EXPECT_EQ(authorization->granted, !error);
        // The authorization error and the add result must both carry the row's error kind, or both
        // none.
        for (const auto& reported : {authorization->error, *added}) {
            EXPECT_EQ(reported.has_value(), error.has_value());
            if (reported && error) {
                EXPECT_EQ(reported->kind(), *error) << reported->what();
            }
        }
    }
}

TEST_F(UserNotificationCenterTests, DestructionAnswersWhatIsStillPendingAsCancelled) {
    server->setAnswer(QStringLiteral("GetCapabilities"), Answer::never);
    server->setAnswer(QStringLiteral("Notify"), Answer::never);
    Captured<NotificationSettings> settings;
    center->getNotificationSettings(settings.callback());
    const auto added = add("tandalo.running");
    // Waits until GetCapabilities and Notify have reached the server, so both requests are pending
    // when the centre is destroyed.
    ASSERT_TRUE(waitUntil([&] { return server->calls().size() == 2; }));
    center.reset();
    // Checked without waiting: destroying the centre must call the pending callbacks before it
    // returns.
    ASSERT_TRUE(settings.arrived() && added.arrived());
    EXPECT_EQ(settings->authorizationStatus, AuthorizationStatus::notDetermined);
    EXPECT_EQ((*added)->kind(), DesktopError::Kind::cancelled);
}

} // namespace
