#include "Tandalo/core/Executor.h"

#include <algorithm>
#include <vector>

namespace tandalo::app {

void Executor::Gate::post(Work work) {
    {
        std::lock_guard guard(m_mutex);
        if (m_executor != nullptr) {
            m_executor->post(std::move(work));
            return;
        }
    }
    work = nullptr; // destroyed outside the lock: it may own a task whose frames answer others
}

void Executor::Gate::close() noexcept {
    std::lock_guard guard(m_mutex);
    m_executor = nullptr;
}

void Executor::enroll(const std::shared_ptr<Endable>& task) {
    std::lock_guard guard(m_enrolledMutex);
    // Pruned whenever the list has doubled: it stays within twice the tasks alive, at a constant cost.
    if (m_enrolled.size() >= 2 * std::max<std::size_t>(m_enrolledPruned, 32)) {
        std::erase_if(m_enrolled, [](const auto& each) { return each.expired(); });
        m_enrolledPruned = m_enrolled.size();
    }
    m_enrolled.push_back(task);
}

void Executor::endEnrolled() noexcept {
    while (true) {
        std::vector<std::weak_ptr<Endable>> enrolled;
        {
            std::lock_guard guard(m_enrolledMutex);
            if (m_enrolled.empty()) {
                return;
            }
            enrolled.swap(m_enrolled);
            m_enrolledPruned = 0;
        }
        for (const auto& each : enrolled) {
            if (const auto task = each.lock()) {
                task->end();
            }
        }
    }
}

void QueuedExecutor::post(Work work) {
    Work dropped; // destroyed after the lock is released: it may own a task whose frames answer others
    {
        std::lock_guard guard(m_mutex);
        if (m_closed) {
            dropped = std::move(work);
            return;
        }
        m_ready.push_back(std::move(work));
    }
    workArrived();
}

Executor::TimerID QueuedExecutor::postAt(platform::Clock::TimePoint deadline, Work work) {
    TimerID id = 0;
    Work dropped; // as in post()
    {
        std::lock_guard guard(m_mutex);
        if (m_closed) {
            dropped = std::move(work);
            return 0;
        }
        id = m_nextTimer++;
        m_timers.emplace(deadline, std::pair(id, std::move(work)));
        m_timerDeadlines.emplace(id, deadline);
    }
    workArrived();
    return id;
}

void QueuedExecutor::cancelTimer(TimerID timer) noexcept {
    Work dropped; // destroyed after the lock is released: it may own a task whose frame goes with it
    std::lock_guard guard(m_mutex);
    const auto found = m_timerDeadlines.find(timer);
    if (found == m_timerDeadlines.end()) {
        return;
    }
    auto [begin, end] = m_timers.equal_range(found->second);
    for (auto entry = begin; entry != end; ++entry) {
        if (entry->second.first == timer) {
            dropped = std::move(entry->second.second);
            m_timers.erase(entry);
            break;
        }
    }
    m_timerDeadlines.erase(found);
}

bool QueuedExecutor::hasReadyWorkLocked() const {
    return !m_ready.empty() || (!m_timers.empty() && m_timers.begin()->first <= m_clock.now());
}

std::optional<Executor::Work> QueuedExecutor::takeNext() {
    std::lock_guard guard(m_mutex);
    if (!m_ready.empty()) {
        auto work = std::move(m_ready.front());
        m_ready.pop_front();
        return work;
    }
    if (!m_timers.empty() && m_timers.begin()->first <= m_clock.now()) {
        auto work = std::move(m_timers.begin()->second.second);
        m_timerDeadlines.erase(m_timers.begin()->second.first);
        m_timers.erase(m_timers.begin());
        return work;
    }
    return std::nullopt;
}

std::optional<platform::Clock::TimePoint> QueuedExecutor::nextDeadline() const {
    std::lock_guard guard(m_mutex);
    if (m_timers.empty()) {
        return std::nullopt;
    }
    return m_timers.begin()->first;
}

void QueuedExecutor::close() noexcept {
    // The gate first: it waits for a post under way, and once closed drops what comes outside its lock.
    closeGate();
    {
        std::lock_guard guard(m_mutex);
        m_closed = true;
    }
    // The tasks first: a task's frames may hold what a queued item's destruction would otherwise end
    // later, and ending a frame may cancel a timer or post, which is dropped now.
    endEnrolled();
    discardAll();
}

void QueuedExecutor::discardAll() noexcept {
    while (true) {
        std::deque<Work> ready;
        std::multimap<platform::Clock::TimePoint, std::pair<TimerID, Work>> timers;
        {
            std::lock_guard guard(m_mutex);
            if (m_ready.empty() && m_timers.empty()) {
                return;
            }
            ready.swap(m_ready);
            timers.swap(m_timers);
            m_timerDeadlines.clear();
        }
    }
}

} // namespace tandalo::app
