// What the model tells the user through the desktop's notifications.
#include "Tandalo/core/AppModel.h"

#include "Corvane/usb/DeviceName.h"
#include "platform/foundation/ShownText.h"

namespace tandalo::app {

namespace {

// Only an authorized status lets a notification through; every other status drops it, so each
// caller that passes settings here skips posting unless the user has allowed notifications.
bool mayShow(const NotificationSettings& settings) {
    return settings.authorizationStatus == NotificationAuthorizationStatus::authorized;
}

// Bounded as in the windows: the desktop shows a notification's summary as it is.
std::string nameOf(const DeviceEntry& entry) {
    // The summary uses the device's name cleaned from its product name, vendor name and serial
    // number, then bounded by platform::shown::name as in the windows.
    const auto& device = entry.descriptor;
    return platform::shown::name(
        corvane::DeviceName::clean(device.productName, device.vendorName, device.serialNumber));
}

} // namespace

void AppModel::postMountedNotification(const DeviceEntry& entry) {
    // The devices mounted again after a wake come back by themselves: no news for the user.
    if (m_lastWake && m_services.executor.clock().now() - *m_lastWake < quietAfterWake) {
        return;
    }
    // The body starts empty and the click does nothing special; both are filled in only once the
    // settings show that actions are supported.
    NotificationRequest request{"tandalo.mounted." + entry.id(), nameOf(entry) + " is in your file manager",
                                "", NotificationSound::none};
    auto& center = m_services.notifications;
    // The settings arrive later through a callback, so the request is copied into it and changed
    // there (hence mutable); the center is captured by reference and must outlive the answer.
    center.getNotificationSettings([&center, request](NotificationSettings settings) mutable {
        if (!mayShow(settings)) {
            return;
        }
        // Where a click only closes the notification, it must not promise to open anything.
        if (settings.supportsActions) {
            request.body = "Click to open it.";
            request.click = NotificationClick::respondsWithDefaultAction;
        }
        center.add(request);
    });
}

void AppModel::postCandidateNotification(const corvane::AndroidCandidate& candidate, bool granted) {
    // Unlike the other posts, this one does not ask for the settings: the caller's granted flag
    // alone decides.
    if (!granted) {
        return;
    }
    m_services.notifications.add({"tandalo.candidate." + std::to_string(candidate.registryEntryID),
                                  platform::shown::name(candidate.displayName()) + " is in charge-only mode",
                                  candidate.fileTransferHint(), NotificationSound::defaultSound});
}

// The settings come from the caller, so nothing is asked here; the warning is critical and a click
// only closes it.
void AppModel::postUnpluggedNotification(const DeviceEntry& entry, NotificationSettings settings) {
    if (!mayShow(settings)) {
        return;
    }
    m_services.notifications.add(
        {"tandalo.unplugged." + entry.id(), nameOf(entry) + " was unplugged during a copy",
         "The file being copied onto it may be incomplete. Plug it back in and copy it again.",
         NotificationSound::warning, NotificationUrgency::critical, NotificationClick::closes});
}

void AppModel::postRunningNotification(NotificationSettings settings) {
    if (mayShow(settings)) {
        m_services.notifications.add(
            {"tandalo.running", appDisplayName(m_services.bundle) + " is already running",
             "Look for its eject icon in the panel's status area.", NotificationSound::none});
        return;
    }
    // Without notifications, the set-up guide says what is missing.
    m_services.executor.post([weak = weak_from_this()] {
        if (const auto model = weak.lock()) {
            model->m_services.onboarding.show(*model);
        }
    });
}

Task<void> AppModel::requestNotificationAuthorization() {
    // The shared pointer keeps the model alive across the coroutine's suspensions, so the model
    // must already be owned by a shared_ptr.
    return requestNotificationAuthorizationOf(shared_from_this());
}

Task<void> AppModel::requestNotificationAuthorizationOf(std::shared_ptr<AppModel> model) {
    auto& center = model->m_services.notifications;
    auto ask = [&center](Resumer<bool> resumer) {
        center.requestAuthorization([resumer](bool granted) { resumer.resume(granted); });
    };
    // The user's answer itself is dropped: refreshNotificationStatus reads the status afresh,
    // whatever was granted.
    static_cast<void>(co_await callback<bool>(std::move(ask), "notification authorization"));
    co_await model->refreshNotificationStatus();
}

void AppModel::openNotificationSettings() {
    if (!m_services.notificationSettings) {
        return;
    }
    const auto& command = *m_services.notificationSettings;
    // A failure to start is caught and logged below, while a program that starts but ends with a
    // nonzero status is logged from the callback with its output; the log is copied into the
    // callback so it does not depend on this object.
    try {
        m_services.processes.start(
            command, [log = m_log, program = command.executable](ProcessResult result) {
                if (result.status != 0) {
                    log.error("the notification settings did not open: %{public}s ended with %d: %{public}s",
                              program.string(), result.status, result.output);
                }
            });
    } catch (const std::exception& error) {
        m_log.error("the notification settings did not open: %{public}s", error.what());
    }
}

} // namespace tandalo::app
