/*
 * Tests the coroutine Task type on a ManualExecutor driven by a VirtualClock. Each test spawns a
 * coroutine that records its steps in a Log, drives the executor with runUntilIdle, advanceBy or
 * close, and then compares the log and the handle's finished state. The tests cover the order of
 * steps, values and exceptions passed up from awaited child tasks, and sleeps that run on the
 * steady or the wall clock. They also cover cancellation, callbacks resumed through a Resumer, and
 * frames being destroyed when their executor is destroyed or closed.
 */
#include "Tandalo/core/Task.h"

#include "Tandalo/core/ManualExecutor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandalo::app {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// m_executor is built from m_clock in its initializer, so m_clock must stay declared above it,
// because members are initialized in declaration order.
class TaskTests : public ::testing::Test {
protected:
    platform::VirtualClock m_clock;
    ManualExecutor m_executor{m_clock};
    Log m_log;
};

Task<int> twice(int value, Log& log) {
    log.push_back("twice " + std::to_string(value));
    co_return value * 2;
}

// The throw happens before the first suspension, yet the test below expects it at the awaiting
// co_await in sequence, where it is caught as a std::runtime_error.
Task<int> failing() {
    throw std::runtime_error("no luck");
    co_return 0;
}

Task<void> sequence(Log& log) {
    log.push_back("start");
    const int doubled = co_await twice(21, log);
    log.push_back("got " + std::to_string(doubled));
    try {
        co_await failing();
    } catch (const std::runtime_error& error) {
        log.push_back(error.what());
    }
    // sleep yields true when the full duration passed, and false when cancellation ended it early.
    const bool slept = co_await sleep(1s);
    log.push_back(slept ? "slept" : "woken");
}

TEST_F(TaskTests, RunsStepsInOrderOnTheExecutorAndSleepsOnItsClock) {
    const auto handle = spawn(m_executor, sequence(m_log));
    EXPECT_TRUE(m_log.empty()) << "a spawned task starts on the executor's next turn";
    m_executor.runUntilIdle();
    EXPECT_EQ(m_log, (Log{"start", "twice 21", "got 42", "no luck"}));
    // After runUntilIdle, four entries are logged and the task waits on a 1 s timer, so 999 ms
    // change nothing and the 1000th millisecond logs "slept" and finishes the task.
    m_executor.advanceBy(999ms);
    EXPECT_EQ(m_log.size(), 4U);
    EXPECT_FALSE(handle.isFinished());
    m_executor.advanceBy(1ms);
    EXPECT_EQ(m_log.back(), "slept");
    EXPECT_TRUE(handle.isFinished());
}

Task<void> sleepThenCheck(Log& log) {
    const bool slept = co_await sleep(1h);
    log.push_back(slept ? "slept" : "woken");
    log.push_back(co_await isCancelled() ? "cancelled" : "running");
    const bool again = co_await sleep(1s); // a cancelled task's sleep ends at once
    log.push_back(again ? "slept again" : "not again");
}

// The task is cancelled during its 1 h sleep, so that sleep returns false, isCancelled reports
// true, and the next sleep returns false without waiting. The clock never moves and no timer
// remains.
TEST_F(TaskTests, CancellingEndsTheSleepEarlyAndIsSeenAfterwards) {
    const auto handle = spawn(m_executor, sleepThenCheck(m_log));
    m_executor.runUntilIdle();
    handle.cancel();
    m_executor.runUntilIdle();
    EXPECT_EQ(m_log, (Log{"woken", "cancelled", "not again"}));
    EXPECT_EQ(m_clock.now(), platform::Clock::TimePoint{});
    EXPECT_FALSE(m_executor.advanceToNextTimer()) << "the cancelled sleep's timer is gone";
}

Task<void> sleepUntilDate(platform::Clock::WallTime date, Log& log) {
    co_await sleepUntil(date);
    log.push_back("reached");
}

TEST_F(TaskTests, AWallClockSleepLastsLongerWhenTheClockIsSetBack) {
    const auto start = m_clock.wallNow();
    spawn(m_executor, sleepUntilDate(start + 10s, m_log));
    m_executor.advanceBy(5s);
    m_clock.setWallTime(start); // set back by 5 s: 10 s left again
    // The wall clock reads start + 6 s here, short of the date, and the next 4 s reach start + 10
    // s after 15 s of steady time in all.
    m_executor.advanceBy(6s);
    EXPECT_TRUE(m_log.empty());
    m_executor.advanceBy(4s);
    EXPECT_EQ(m_log, Log{"reached"});
}

/// Answers through whatever the test put in place.
struct Answerer {
    // Holds the Resumer handed to the start function. Resetting it drops the Resumer, which the
    // tests expect to resume the task with an error naming the callback's label.
    std::optional<Resumer<std::string>> pending;
};

Task<void> awaitAnswer(Answerer& answerer, bool throwInStart, Log& log) {
    auto start = [&answerer, throwInStart](Resumer<std::string> resumer) {
        if (throwInStart) {
            throw std::runtime_error("could not start");
        }
        answerer.pending = std::move(resumer);
    };
    try {
        log.push_back(co_await callback<std::string>(std::move(start), "answer"));
    } catch (const std::exception& error) {
        log.push_back(error.what());
    }
}

// The first resume delivers and returns true, and a second returns false. The value reaches the
// task only on the executor's next turn.
TEST_F(TaskTests, ACallbackResumesTheTaskOnceOnItsExecutor) {
    Answerer answerer;
    spawn(m_executor, awaitAnswer(answerer, false, m_log));
    m_executor.runUntilIdle();
    ASSERT_TRUE(answerer.pending);
    EXPECT_TRUE(answerer.pending->resume("first"));
    EXPECT_FALSE(answerer.pending->resume("second"));
    EXPECT_TRUE(m_log.empty()) << "the answer waits for the executor";
    m_executor.runUntilIdle();
    EXPECT_EQ(m_log, Log{"first"});
}

TEST_F(TaskTests, ACallbackThatCannotStartOrIsDroppedResumesWithAnError) {
    Answerer answerer;
    // Both tasks share one Answerer. The first throws before storing its Resumer, so pending
    // belongs to the second task, and dropping it yields the "dropped" message.
    spawn(m_executor, awaitAnswer(answerer, true, m_log));
    spawn(m_executor, awaitAnswer(answerer, false, m_log));
    m_executor.runUntilIdle();
    answerer.pending.reset();
    m_executor.runUntilIdle();
    EXPECT_EQ(m_log, (Log{"could not start", "answer was dropped without an answer"}));
}

// Destroying the executor, while one task sleeps and another's error resumption is queued, must
// free both frames without running either, so nothing is logged and the sleeper never finishes.
TEST(TaskLifetimeTests, ATaskThatCanNoLongerBeResumedIsDestroyedWithItsFrames) {
    platform::VirtualClock clock;
    auto executor = std::make_unique<ManualExecutor>(clock);
    Answerer answerer;
    Log log;
    const auto sleeping = spawn(*executor, sleepThenCheck(log));
    spawn(*executor, awaitAnswer(answerer, false, log));
    executor->runUntilIdle();
    answerer.pending.reset(); // its answer is queued, never run
    executor.reset();         // the queue and the timer go; the leak checker finds any frame left behind
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(sleeping.isFinished());
}

// What a frame holds, as the model a task of the application holds while it waits.
Task<void> holdWhile(std::shared_ptr<int> held, Answerer& answerer, Log& log) {
    auto start = [&answerer](Resumer<std::string> resumer) { answerer.pending = std::move(resumer); };
    log.push_back(co_await callback<std::string>(std::move(start), "answer"));
    log.push_back(held ? "answered" : "");
}

Task<void> sleepHolding(std::shared_ptr<int> held, Log& log) {
    co_await sleep(1h);
    log.push_back(held ? "slept" : "");
}

// A quit ends its executor's work at a point of its choosing, before the services that the work uses go:
// what every task held goes then, wherever the task waits, and nothing of it runs afterwards.
TEST(TaskLifetimeTests, ClosingTheExecutorEndsEveryTaskAndDropsWhatComesLater) {
    platform::VirtualClock clock;
    ManualExecutor executor(clock);
    Answerer answerer;
    Log log;
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = held;
    const auto waiting = spawn(executor, holdWhile(held, answerer, log));
    const auto sleeping = spawn(executor, sleepHolding(held, log));
    executor.runUntilIdle();
    // This spawn and the postAt item below each capture a copy of held, so the close must also
    // drop queued and timed work for watched to expire.
    spawn(executor, sleepHolding(held, log)); // queued, not started
    executor.postAt(clock.deadlineAfter(1s), [held] {});
    held.reset();
    ASSERT_TRUE(answerer.pending);

    executor.close();
    EXPECT_TRUE(watched.expired()) << "a frame or a queued item outlived the close";
    // The service answers later, the clock moves on and someone posts: none of it runs or is kept.
    EXPECT_TRUE(answerer.pending->resume("late"));
    auto late = std::make_shared<int>(2);
    const std::weak_ptr<int> lateWatched = late;
    executor.post([late = std::move(late)] {});
    EXPECT_TRUE(lateWatched.expired()) << "work posted after the close is dropped as it is posted";
    clock.advance(2h);
    // After the close, neither the late resume nor the clock's 2 h move brings anything to run.
    EXPECT_EQ(executor.runUntilIdle(), 0U);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_FALSE(sleeping.isFinished());
}

} // namespace
} // namespace tandalo::app
