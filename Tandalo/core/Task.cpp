/*
 * Runs the tasks that Task.h declares. spawn gives a released frame to a new TaskContext, enrolls
 * the context with the executor and posts the first resumption. Every later resumption goes
 * through resumeLater, which skips the handle once end() has destroyed the frames. A sleep shares
 * one State between its timer and its stop callback, and the done flag lets only the first of them
 * resume the coroutine.
 */
#include "Tandalo/core/Task.h"

#include "platform/foundation/Logger.h"

#include <algorithm>
#include <utility>

namespace tandalo::app {

namespace {

oslog::Logger taskLog() {
    return oslog::Logger("com.brenwick.Tandalo", "task");
}

} // namespace

namespace detail {

TaskContext::~TaskContext() {
    // Destroying the outermost frame destroys the frames it awaits, wherever they are suspended.
    if (root) {
        root.destroy();
    }
}

void TaskContext::resumeLater(std::shared_ptr<TaskContext> context, std::coroutine_handle<> handle) {
    const auto gate = context->gate;
    // The posted closure holds the context, so the task lives until the executor runs it, and the
    // ended check keeps a destroyed frame from being resumed.
    gate->post([context = std::move(context), handle] {
        if (!context->ended) {
            handle.resume();
        }
    });
}

void TaskContext::end() noexcept {
    ended = true;
    if (root) {
        // root is cleared before the destroy, so the destructor does not destroy the same frame a
        // second time.
        std::exchange(root, {}).destroy();
    }
}

void TaskContext::finish(const std::exception_ptr& error) noexcept {
    // Set before any logging and for failed tasks too, so isFinished turns true however the task
    // ended.
    finished.store(true);
    if (!error) {
        return;
    }
    try {
        // Rethrowing is how the message is read out of an exception_ptr; anything that is not a
        // std::exception goes to the second handler.
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        taskLog().error("task %{public}s ended with an error: %{public}s", name, thrown.what());
    } catch (...) {
        taskLog().error("task %{public}s ended with an unknown error", name);
    }
}

void reportRepeatedAnswer([[maybe_unused]] const std::string& name) {
#ifndef NDEBUG
    taskLog().fault("%{public}s answered more than once; the later answer was ignored", name);
#endif
}

} // namespace detail

void TaskHandle::cancel() const noexcept {
    if (m_context) {
        m_context->stop.request_stop();
    }
}

bool TaskHandle::isCancelled() const noexcept {
    return m_context && m_context->stop.stop_requested();
}

bool TaskHandle::isFinished() const noexcept {
    return m_context && m_context->finished.load();
}

TaskHandle spawn(Executor& executor, Task<void> task, std::string name) {
    auto context = std::make_shared<detail::TaskContext>(executor, std::move(name));
    const auto handle = task.release();
    // From here the context owns the frame, not the Task, and the promise points back at the
    // context without owning it.
    handle.promise().context = context.get();
    context->root = handle;
    // Enrolled before the first resumption is posted, so an executor that closes first still ends
    // the task.
    executor.enroll(context);
    TaskHandle started(context);
    detail::TaskContext::resumeLater(std::move(context), handle);
    return started;
}

/// What a sleep shares with its timer and its stop callback, whichever comes first.
struct SleepAwaiter::State {
    std::atomic<bool> done{false};
    // Set only on the timer path; a stop leaves it false, which await_resume reports as a
    // cancelled sleep.
    bool completed = false;
    Executor::TimerID timer = 0; // read and written on the executor's thread only
    std::coroutine_handle<> handle;
    std::optional<platform::Clock::WallTime> until;
};

namespace {

void armTimer(const std::shared_ptr<detail::TaskContext>& context,
              const std::shared_ptr<SleepAwaiter::State>& state, platform::Clock::Duration duration) {
    auto& executor = context->executor;
    const auto deadline = executor.clock().deadlineAfter(duration);
    state->timer = executor.postAt(deadline, [context, state] {
        if (context->ended || state->done.load()) {
            return;
        }
        // A wall clock set back since the timer was armed: the date is still ahead.
        if (state->until) {
            // For example, a sleepUntil ten seconds ahead with the wall clock set back five
            // seconds fires after ten seconds of continuous time, finds five seconds left and arms
            // again for five.
            const auto left = *state->until - context->executor.clock().wallNow();
            if (left > platform::Clock::WallTime::duration::zero()) {
                armTimer(context, state, std::chrono::duration_cast<platform::Clock::Duration>(left));
                return;
            }
        }
        // The timer and the stop callback race on this flag, and whichever sets it first resumes.
        if (!state->done.exchange(true)) {
            state->completed = true;
            state->handle.resume();
        }
    });
}

} // namespace

SleepAwaiter::SleepAwaiter(SleepAwaiter&&) noexcept = default;
SleepAwaiter::~SleepAwaiter() = default;

bool SleepAwaiter::suspend(detail::TaskContext& context, std::coroutine_handle<> handle) {
    if (context.stop.stop_requested()) {
        // Already cancelled: returning false resumes the coroutine at once, without a timer.
        return false; // await_resume answers false: no state, nothing completed
    }
    auto shared = context.shared_from_this();
    m_state = std::make_shared<State>();
    m_state->handle = handle;
    m_state->until = m_until;
    auto duration = m_duration;
    if (m_until) {
        const auto left = *m_until - context.executor.clock().wallNow();
        // A date already past gives a negative remainder, which is clamped to a zero duration.
        duration = std::max(std::chrono::duration_cast<platform::Clock::Duration>(left),
                            platform::Clock::Duration::zero());
    }
    armTimer(shared, m_state, duration);
    // The callback lives in the frame, so it holds the task weakly; the resumption it posts holds it.
    std::weak_ptr<detail::TaskContext> weak = shared;
    m_onStop = std::make_unique<std::stop_callback<std::function<void()>>>(
        context.stop.get_token(), std::function<void()>([weak, state = m_state] {
            auto context = weak.lock();
            if (!context) {
                return;
            }
            const auto gate = context->gate;
            gate->post([context = std::move(context), state] {
                if (!context->ended && !state->done.exchange(true)) {
                    // Runs on the executor's thread, the only place where timer is read.
                    context->executor.cancelTimer(state->timer);
                    state->handle.resume();
                }
            });
        }));
    return true;
}

bool SleepAwaiter::await_resume() noexcept {
    // Dropping the callback here means a later cancel posts nothing for this sleep.
    m_onStop.reset();
    return m_state && m_state->completed;
}

} // namespace tandalo::app
