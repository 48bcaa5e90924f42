// The update checker's rules over a fake update framework, as the model owns it.
#include "tests/Tandalo/core/AppModelRig.h"

#include <gtest/gtest.h>

namespace tandalo::app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Status = NotificationAuthorizationStatus;

// The window class name that checkForUpdates looks for among the visible windows.
constexpr const char* alert = "updates::UpdateWindow";
// The log expected when a check must first close a visible alert instead of checking at once.
const Strings closed{"windows: close updates::UpdateWindow"};

class UpdaterTests : public testing::AppModelRig {
protected:
    // model is rebuilt by start and reset in one test, so the updater is fetched through it on
    // each call and never kept.
    Updater& updater() { return model->updater(); }
    /// The calls to the framework and the windows, in their order.
    Strings updateCalls() const {
        Strings calls = log.entries("updates:");
        const auto closes = log.entries("windows:");
        calls.insert(calls.begin(), closes.begin(), closes.end()); // a close always comes first
        return calls;
    }
};

// canCheckForUpdates starts false and then mirrors each reportCanCheck, and each change fires the
// model's objectWillChange, hence 3 announcements for 3 reports. A default-built Updater has no
// feed, so it stays false and its check does nothing.
TEST_F(UpdaterTests, CanCheckIsFalseUntilTheFrameworkTellsThenFollowsIt) {
    start();
    EXPECT_TRUE(updates->started);
    int announced = 0;
    const auto counting = model->objectWillChange.subscribe([&] { ++announced; });
    EXPECT_FALSE(*updater().canCheckForUpdates);
    for (const bool value : {true, false, true}) {
        updates->reportCanCheck(value);
        EXPECT_EQ(*updater().canCheckForUpdates, value);
    }
    EXPECT_EQ(announced, 3) << "the model passes on each change";

    Updater none; // no feed: nothing can be checked, and asking does nothing
    none.checkForUpdates();
    EXPECT_FALSE(*none.canCheckForUpdates);
}

// One row of the check table: windows lists class name and visibility, and calls is the expected
// updateCalls output.
struct CheckCase {
    const char* name;
    bool session;
    std::vector<std::pair<std::string, bool>> windows; // class name, visible
    Strings calls;
};

class UpdaterCheckTests : public UpdaterTests, public ::testing::WithParamInterface<CheckCase> {};

// Only a session with a visible alert window closes it instead of checking. Without a session,
// with the alert hidden, or with other windows only, the check goes straight to the framework.
TEST_P(UpdaterCheckTests, ChecksAtOnceUnlessItMustCloseAVisibleAlertFirst) {
    windows = GetParam().windows;
    start();
    updates->session = GetParam().session;
    updater().checkForUpdates();
    EXPECT_EQ(updateCalls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, UpdaterCheckTests,
    ::testing::Values(CheckCase{"noSession", false, {{alert, true}}, {"updates: check"}},
                      CheckCase{"sessionWithoutWindows", true, {}, {"updates: check"}},
                      CheckCase{"sessionWithHiddenAlert", true, {{alert, false}}, {"updates: check"}},
                      CheckCase{"sessionWithOtherWindows",
                                true,
                                {{"updates::UpdateMessageWindow", true}, {"tandalo::ui::MenuWindow", true}},
                                {"updates: check"}},
                      CheckCase{"visibleAlert",
                                true,
                                {{"tandalo::ui::MenuWindow", true}, {alert, false}, {alert, true}},
                                closed}),
    [](const auto& info) { return std::string(info.param.name); });

// The owed check starts once: at the end of the cycle or after 3 s, whichever comes first.
TEST_F(UpdaterTests, ACheckThatClosedTheAlertChecksOnceAtTheEndOfTheCycleOrAfterThreeSeconds) {
    windows = {{alert, true}};
    start();
    updates->session = true;
    for (const bool cycleEndsFirst : {true, false}) {
        SCOPED_TRACE(cycleEndsFirst ? "cycle ends first" : "3 s pass first");
        log.clear();
        updater().checkForUpdates();
        // Just before the delay runs out, only the close is logged. In the first pass the cycle
        // end then starts the check, and the later tick and cycle end add none. In the second pass
        // the tick starts it and the cycle end adds none.
        executor.advanceBy(Updater::recheckDelay - 1ms);
        EXPECT_EQ(updateCalls(), closed);
        if (cycleEndsFirst) {
            updates->delegate.didFinishUpdateCycle();
        }
        executor.advanceBy(1ms);
        updates->delegate.didFinishUpdateCycle();
        EXPECT_EQ(updateCalls(), (Strings{closed[0], "updates: check"}));
    }
    // log still holds the check from the loop's last pass. The check owed by this call never comes
    // once the model is gone, so only that one entry remains.
    updater().checkForUpdates();
    model.reset(); // an updater that went before its wait ended leaves nothing behind
    executor.advanceBy(Updater::recheckDelay);
    EXPECT_EQ(log.entries("updates:"), Strings{"updates: check"});
}

TEST_F(UpdaterTests, AnnouncesOnlyWhatTheFrameworkLeavesToItAndClearsItOnAttentionOrSessionEnd) {
    // The display name from the bundle gives the announcement title "Tandalo Beta 2.1 is
    // available".
    bundle.values["CFBundleDisplayName"] = std::string("Tandalo Beta");
    start();
    auto& delegate = updates->delegate;
    const NotificationRequest announcement{"tandalo.update",
                                           "Tandalo Beta 2.1 is available",
                                           "Click to see what's new.",
                                           NotificationSound::none,
                                           NotificationUrgency::normal,
                                           NotificationClick::respondsWithDefaultAction};
    // A server whose clicks only close a notification gets no promise of what a click shows.
    const NotificationRequest withoutActions{
        "tandalo.update",        "Tandalo Beta 2.1 is available", "",
        NotificationSound::none, NotificationUrgency::normal,     NotificationClick::closes};
    // Each row is: whether the framework shows the update itself, the authorization status,
    // whether the server supports actions, the expected waitingVersion, and the notifications
    // expected to be posted.
    const std::tuple<bool, Status, bool, std::optional<std::string>, std::vector<NotificationRequest>>
        cases[] = {
            {false, Status::authorized, true, "2.1", {announcement}},
            {false, Status::authorized, false, "2.1", {withoutActions}},
            {false, Status::denied, true, "2.1", {}},
            {false, Status::notDetermined, true, "2.1", {}},
            {true, Status::authorized, true, std::nullopt, {}}, // the framework shows it itself
        };
    for (const auto& [frameworkShowsIt, status, actions, waiting, posted] : cases) {
        // Packs the three inputs into one trace number. For example, frameworkShowsIt true with
        // actions true gives status*4 + 3.
        SCOPED_TRACE(static_cast<int>(status) * 4 + static_cast<int>(frameworkShowsIt) * 2 +
                     static_cast<int>(actions));
        notifications.status = status;
        notifications.supportsActions = actions;
        notifications.added.clear();
        delegate.willHandleShowingUpdate(frameworkShowsIt, "2.1");
        executor.runUntilIdle();
        EXPECT_EQ(*updater().waitingVersion, waiting);
        EXPECT_EQ(notifications.added, posted);
        // Ending the session between rows clears the waiting version, so each row starts from
        // none.
        delegate.willFinishUpdateSession();
    }
    // Either user attention or the session's end clears the waiting version and removes the posted
    // notification by its identifier.
    for (const auto& clear :
         std::vector<std::function<void()>>{[&] { delegate.didReceiveUserAttentionForUpdate(); },
                                            [&] { delegate.willFinishUpdateSession(); }}) {
        delegate.willHandleShowingUpdate(false, "2.1");
        log.clear();
        clear();
        EXPECT_EQ(*updater().waitingVersion, std::nullopt);
        EXPECT_EQ(log.entries(), Strings{"notifications: remove tandalo.update"});
    }
}

} // namespace
} // namespace tandalo::app
