#pragma once

#include "platform/foundation/Clock.h"

#include <chrono>
#include <functional>
#include <future>

namespace testsupport {

/// Runs work on a thread of its own and, whenever the work waits on the clock, moves the clock on to the
/// next deadline: the work's time-outs pass in virtual time, so work that waits for a silent device ends
/// instead of hanging the test. Waits already under way when the work begins are not the work's: the
/// clock moves only while more threads wait than did then. Only waits with a deadline count: a device's
/// event reader waits without one, and when it ended beside the work (the device reset) just as the
/// work began a wait, the count stood still and the test hung. Returns the virtual time the work took;
/// rethrows what the work throws. Only for work whose own waits on the clock are time-outs.
inline platform::Clock::Duration passTimeWhile(platform::VirtualClock& clock,
                                               const std::function<void()>& work) {
    const auto start = clock.now();
    const auto others = clock.timedWaiterCount();
    auto running = std::async(std::launch::async, work);
    while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (clock.timedWaiterCount() > others) {
            clock.advanceToNextDeadline();
        }
    }
    const auto elapsed = clock.now() - start;
    running.get();
    return elapsed;
}

} // namespace testsupport
