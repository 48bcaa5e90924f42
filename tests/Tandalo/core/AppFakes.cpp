/*
 * Implements the recording fakes declared in the header. Each fake adds its entry to the shared
 * CallLog before it acts, so the log keeps the order of calls even when a call then throws or
 * refuses. Asynchronous answers are posted to the executor, with the fake's settings copied into
 * the task at the time of the call. FakeUSBInterfaceEvents ties arming to a token: the token owns
 * the shared Target and the fake holds only a weak pointer, so destroying the token disarms it.
 */
#include "tests/Tandalo/core/AppFakes.h"

#include "Tandalo/core/Executor.h"

#include <chrono>
#include <stdexcept>

namespace tandalo::app::testing {

// Copies the matching entries in log order and leaves the log itself unchanged.
std::vector<std::string> CallLog::entries(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : m_entries) {
        if (entry.starts_with(prefix)) {
            found.push_back(entry);
        }
    }
    return found;
}

namespace {

// Logs each call and then forwards it to the shared MemoryPreferences, so a read is logged even
// when the key has no value.
class RecordingStore final : public PreferenceStore {
public:
    RecordingStore(CallLog& log, std::shared_ptr<MemoryPreferences> values)
        : m_log(log), m_values(std::move(values)) {}

    std::optional<Value> value(std::string_view key) const override {
        m_log.add("preferences: read " + std::string(key));
        return m_values->value(key);
    }
    void set(std::string_view key, const Value& value) override {
        m_log.add("preferences: write " + std::string(key));
        m_values->set(key, value);
    }
    void remove(std::string_view key) override {
        m_log.add("preferences: remove " + std::string(key));
        m_values->remove(key);
    }

private:
    CallLog& m_log;
    std::shared_ptr<MemoryPreferences> m_values;
};

} // namespace

// m_values is declared before m_standard, so it already holds its MemoryPreferences when it is
// passed here; reordering those fields would hand the store a null pointer.
RecordingPreferenceSuites::RecordingPreferenceSuites(CallLog& log)
    : m_standard(std::make_shared<RecordingStore>(log, m_values)) {}

std::vector<corvane::USBDeviceDescriptor> FakeUSBDiscovery::findMTPInterfaces() {
    m_log.add("usb: list");
    return devices;
}

// A device with no holder set by the test gets nullopt.
std::optional<corvane::USBDeviceDiscovery::Holder>
FakeUSBDiscovery::holder(const corvane::USBDeviceDescriptor& device) {
    const auto found = holders.find(device.registryEntryID);
    return found == holders.end() ? std::nullopt : std::optional(found->second);
}

struct FakeUSBInterfaceEvents::Target {
    Executor& executor;
    std::function<void()> report;
};

// "usb: arm" is logged even when the fake refuses and gives no token.
std::unique_ptr<USBInterfaceEvents::Armed> FakeUSBInterfaceEvents::arm(Executor& executor,
                                                                       std::function<void()> report) {
    m_log.add("usb: arm");
    if (refuses) {
        return nullptr;
    }
    struct Token : Armed {
        std::shared_ptr<Target> target;
    };
    auto token = std::make_unique<Token>();
    // The Target holds a reference to the executor, so that executor must outlive the token.
    token->target = std::make_shared<Target>(Target{executor, std::move(report)});
    // Only a weak reference is kept, so isArmed() turns false as soon as the caller drops the
    // token.
    m_armed = token->target;
    return token;
}

// Does nothing when unarmed at the time of the call; the posted task checks the weak pointer again
// when it runs.
void FakeUSBInterfaceEvents::report() {
    const auto target = m_armed.lock();
    if (!target) {
        return;
    }
    // Posted, as the notification port's dispatch queue does; dropped if the reports end before it runs.
    target->executor.post([weak = m_armed] {
        if (const auto armed = weak.lock()) {
            armed->report();
        }
    });
}

void FakeNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
    m_log.add("notifications: settings");
    // status and supportsActions are copied now, so if the test changes them afterwards, an answer
    // that is already posted is not affected.
    m_executor.post([completion = std::move(completion),
                     settings = NotificationSettings{status, supportsActions}] { completion(settings); });
}

void FakeNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    m_log.add("notifications: request");
    m_executor.post(
        [completion = std::move(completion),
         granted = status == NotificationAuthorizationStatus::authorized] { completion(granted); });
}

void FakeNotificationCenter::add(NotificationRequest request) {
    m_log.add("notifications: add " + request.identifier);
    added.push_back(std::move(request));
}

// Only logs, one entry per identifier; nothing is removed from added.
void FakeNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
        m_log.add("notifications: remove " + identifier);
    }
}

// A response that arrives before any handler is set is dropped.
void FakeNotificationCenter::respond(const NotificationResponse& response) const {
    if (m_handler) {
        m_handler(response);
    }
}

void FakeWorkspace::open(const std::string& url, Completion completion) {
    m_log.add("workspace: open " + url);
    m_executor.post([completion = std::move(completion), opened = opens] { completion(opened); });
}

void FakeWorkspace::showFolder(const std::filesystem::path& folder, Completion completion) {
    m_log.add("workspace: show " + folder.string());
    m_executor.post([completion = std::move(completion), shown = showsFolders] { completion(shown); });
}

// The scripted answers are used first, in order, and each is taken off the front; once none are
// left, every call gives answer.
Task<std::optional<bool>> FakeExtensionStatus::isEnabled() {
    m_log.add("extension: isEnabled");
    if (script.empty()) {
        co_return answer;
    }
    const auto next = script.front();
    script.pop_front();
    co_return next;
}

// When refusal is set, the call is logged and then throws, and registered keeps its value.
void FakeLoginService::registerService() {
    m_log.add("login: register");
    if (refusal) {
        throw std::runtime_error(*refusal);
    }
    registered = true;
}

void FakeLoginService::unregisterService() {
    m_log.add("login: unregister");
    if (refusal) {
        throw std::runtime_error(*refusal);
    }
    registered = false;
}

// duration_cast truncates the time, so the log shows whole milliseconds since the clock's epoch.
void FakeOnboarding::show(AppModel&) {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now().time_since_epoch());
    m_log.add("onboarding: show at " + std::to_string(since.count()) + " ms");
}

} // namespace tandalo::app::testing
