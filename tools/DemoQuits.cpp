// Quits at random moments: the real program, with a phone plugged in and an update feed that is being
// fetched, is told to quit (SIGTERM, as a logout does) at a moment drawn anew each round, from its start
// until a while after its phone was mounted. Every quit must end the program with status 0 and leave
// nothing mounted and no device held. A fault that shows once in a few hundred quits (a work item that
// outlives what it uses) aborts the program under AddressSanitizer, and in time also without it.
#include "tools/DemoSession.h"

#include "Tandalo/ui/TestControl.h"
#include "tests/platform/updates/FeedServer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <iostream>
#include <random>
#include <thread>

namespace tandalo::demo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using updates::testing::FeedServer;

// Longer than any round: every fetch the program starts is still under way when it quits.
constexpr auto feedTimeout = 60s;
// Quits come at most this long after the program first showed its phone mounted, at least this late.
constexpr auto afterMount = 0.5;
constexpr auto shortestSpan = 300ms;
// What the program writes when something kept its model beyond the point of the quit where it ends.
constexpr std::string_view outlived = "the model outlived its tasks at quit";

/// Runs the call on the event loop's thread, where the feed server lives, and gives its result.
template <class Call> auto onEventLoop(Call call) {
    std::invoke_result_t<Call> result{};
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { result = call(); }, Qt::BlockingQueuedConnection);
    return result;
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

} // namespace

void quitStress(Session& session, int rounds) {
    Steps steps(session);
    const std::shared_ptr<FeedServer> server(
        onEventLoop([] { return new FeedServer(); }), [](FeedServer* made) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [made] { delete made; }, Qt::BlockingQueuedConnection);
        });
    const auto requests = [&] { return onEventLoop([&] { return server->requests("/feed.xml"); }); };
    // The server reads each request and keeps its connection open without a word.
    onEventLoop([&] {
        server->route("/feed.xml", FeedServer::Response(200, "", "", false));
        return true;
    });
    session.preferences().setString("updateFeedURL", onEventLoop([&] { return server->url("/feed.xml"); }));
    const auto serial = session.devices().plug({"phone", session.serial("QUITS")});
    session.startDesktop();
    const std::vector<std::string> environment{
        joined(ui::TestControl::feedTimeoutVariable, '=', std::chrono::milliseconds(feedTimeout).count())};

    // How long the program takes from its first word on its test channel to its phone's mount.
    std::chrono::milliseconds span{};
    steps.run("the first start mounts the phone", [&] {
        session.startApplication(environment);
        session.waitUntilListening();
        const auto listening = Clock::now();
        session.waitForMount(serial);
        span = std::max<std::chrono::milliseconds>(
            shortestSpan,
            std::chrono::milliseconds(static_cast<long>(since(listening).count() * (1 + afterMount))));
        const auto status = session.stopApplication();
        if (!status || *status != 0) {
            throw Failure("the application did not end well");
        }
        return joined("quits come from 0 to ", span.count(), " ms after the program listens");
    });

    const auto seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moments(0, span.count());
    int mounted = 0;
    int fetching = 0;
    steps.run(joined(rounds, " quits at random moments (seed ", seed, ")"), [&] {
        for (int round = 1; round <= rounds; ++round) {
            const auto moment = std::chrono::milliseconds(moments(random));
            const auto fetchesBefore = requests();
            session.startApplication(environment);
            // From here on the program quits on SIGTERM as it does on the Quit command.
            session.waitUntilListening();
            std::this_thread::sleep_for(moment);
            const bool wasMounted = !mountsInside(session.mountRoot()).empty();
            const bool wasFetching = requests() > fetchesBefore;
            const auto status = session.stopApplication();
            if (!status || *status != 0) {
                throw Failure(joined("round ", round, ": the quit ", moment.count(), " ms after the start ",
                                     status ? joined("ended with ", *status) : std::string("did not end"),
                                     "\n", session.logTail(150)));
            }
            if (session.logTail(10).find(outlived) != std::string::npos) {
                throw Failure(joined("round ", round, ": the model outlived the quit's end of its tasks"));
            }
            if (!session.service().waitForClients(0)) {
                throw Failure(joined("round ", round, ": a process still holds the phone after the quit"));
            }
            if (const auto left = mountsInside(session.mountRoot()); !left.empty()) {
                throw Failure(joined("round ", round, ": the quit left ", left.front().string(), " mounted"));
            }
            mounted += wasMounted ? 1 : 0;
            fetching += wasFetching ? 1 : 0;
        }
        return joined("every one ended with status 0, unmounted; ", mounted, " with the phone mounted, ",
                      fetching, " while the feed was being fetched");
    });
    std::cout << "quits passed" << std::endl;
}

} // namespace tandalo::demo
