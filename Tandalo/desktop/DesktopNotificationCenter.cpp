/*
 * Adapts the application's notification interface to desktop::UserNotificationCenter on the
 * session bus. Each method forwards at once to the owned centre, translating requests, settings,
 * authorization results and responses between the two sets of types. Completions and the response
 * handler are wrapped, so callers receive only the application's own types.
 */
#include "Tandalo/desktop/DesktopNotificationCenter.h"

#include <QDBusConnection>

namespace tandalo::app {

namespace {

// Anything other than authorized or denied falls through to notDetermined, including a value
// outside the three enumerators.
NotificationAuthorizationStatus statusOf(desktop::AuthorizationStatus status) {
    switch (status) {
    case desktop::AuthorizationStatus::authorized:
        return NotificationAuthorizationStatus::authorized;
    case desktop::AuthorizationStatus::denied:
        return NotificationAuthorizationStatus::denied;
    case desktop::AuthorizationStatus::notDetermined:
        break;
    }
    return NotificationAuthorizationStatus::notDetermined;
}

} // namespace

// The session bus, clock, options and log are passed on to the centre unchanged; this object only
// owns it.
DesktopNotificationCenter::DesktopNotificationCenter(const QDBusConnection& sessionBus,
                                                     platform::Clock& clock,
                                                     desktop::NotificationCenterOptions options,
                                                     oslog::Logger log)
    : m_center(std::make_unique<desktop::UserNotificationCenter>(sessionBus, clock, std::move(options),
                                                                 std::move(log))) {}

DesktopNotificationCenter::~DesktopNotificationCenter() = default;

void DesktopNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
    m_center->getNotificationSettings([completion =
                                           std::move(completion)](desktop::NotificationSettings settings) {
        // Only the status and whether actions are supported are carried over.
        completion(NotificationSettings{statusOf(settings.authorizationStatus), settings.supportsActions});
    });
}

void DesktopNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    m_center->requestAuthorization([completion = std::move(completion)](desktop::AuthorizationResult result) {
        // Only the granted flag reaches the caller.
        completion(result.granted);
    });
}

void DesktopNotificationCenter::add(NotificationRequest request) {
    // The desktop centre logs a server that refuses; nobody here waits for the answer.
    const auto sound = request.sound == NotificationSound::defaultSound
                           ? desktop::NotificationSound::defaultSound
                       : request.sound == NotificationSound::warning ? desktop::NotificationSound::warning
                                                                     : desktop::NotificationSound::none;
    m_center->add(desktop::NotificationRequest{
        std::move(request.identifier), std::move(request.title), std::move(request.body), sound,
        request.urgency == NotificationUrgency::critical ? desktop::NotificationUrgency::critical
                                                         : desktop::NotificationUrgency::normal,
        request.click == NotificationClick::respondsWithDefaultAction
            ? desktop::NotificationClick::respondsWithDefaultAction
            : desktop::NotificationClick::closes});
}

void DesktopNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    m_center->removeDeliveredNotifications(identifiers);
}

void DesktopNotificationCenter::setResponseHandler(ResponseHandler handler) {
    // An empty handler clears the centre's handler. Wrapping it instead would install a callback
    // that throws std::bad_function_call on the first response.
    if (!handler) {
        m_center->setResponseHandler({});
        return;
    }
    m_center->setResponseHandler(
        [handler = std::move(handler)](const desktop::NotificationResponse& response) {
            // Only the notification's identifier and the chosen action's identifier are passed on.
            handler(NotificationResponse{response.identifier, response.actionIdentifier});
        });
}

} // namespace tandalo::app
