/*
 * Builds the set-up guide's numbered steps from the model. setupGuideContent calls one builder per
 * step in display order, adds the folder step only for a sandboxed process and the all-set step
 * only once ready, then numbers the steps in the order they were added. Each builder fills a
 * GuideStep's texts, button, spinner and device id from the model alone. The text helpers keep
 * names in runs of their own.
 */
#include "Tandalo/view/SetupGuideContent.h"

#include "platform/foundation/ShownText.h"

#include "Tandalo/view/DeviceRowState.h"

#include <algorithm>

namespace tandalo::view {

namespace {

using app::NotificationAuthorizationStatus;

// Wraps the words in a single plain run with the given role.
GuideText text(std::string words, GuideTextRole role = GuideTextRole::explanation) {
    return {{{std::move(words)}}, role};
}

/// A name in bold between two fixed texts.
GuideText named(std::string before, std::string name, std::string after,
                GuideTextRole role = GuideTextRole::explanation) {
    // An empty before adds no run, so named("", name, after) starts with the bold name; after
    // always gets a run, even when it is empty.
    GuideText result{{}, role};
    if (!before.empty()) {
        result.runs.push_back({std::move(before)});
    }
    result.runs.push_back({std::move(name), true});
    result.runs.push_back({std::move(after)});
    return result;
}

GuideStep extensionStep(const ModelState& model, const std::string& appName) {
    // Only an explicit true counts as done, and a done step returns with no text or button.
    GuideStep step{.step = SetupStep::extension, .done = model.extensionEnabled == true};
    if (step.done) {
        return step;
    }
    // On Linux the extension is this user's right to make FUSE mounts; the FUSE requirements say how.
    step.above = {
        named("Linux must let you make FUSE mounts once. Open the FUSE requirements to see what this "
              "computer still lacks for ",
              appName, " and how to add it.")};
    step.button = GuideButton::openSystemSettings;
    // The spinner turns while the state is still unknown; after an explicit false it stops, but
    // the button and waiting caption remain.
    step.spinner = !model.extensionEnabled.has_value();
    step.besideButton = text("Waiting for you to switch it on…", GuideTextRole::waitingCaption);
    return step;
}

GuideStep notificationsStep(const ModelState& model, const std::string& appName) {
    // Any answer but notDetermined counts as done, so denied is done yet still explains itself and
    // may offer its button; authorized leaves text and button empty.
    GuideStep step{.step = SetupStep::notifications,
                   .done = model.notificationStatus != NotificationAuthorizationStatus::notDetermined};
    switch (model.notificationStatus) {
    case NotificationAuthorizationStatus::notDetermined:
        step.above = {text(appName + " tells you when a device is plugged in but set to charge only, so you "
                                     "know to switch it to File Transfer.")};
        step.button = GuideButton::allowNotifications;
        break;
    case NotificationAuthorizationStatus::denied:
        step.above = {text("Notifications are off. You can turn them on any time in the desktop's "
                           "notification settings.")};
        // Where the desktop has no known way to open them, a button would do nothing.
        if (model.canOpenNotificationSettings) {
            step.button = GuideButton::openNotificationSettings;
        }
        break;
    case NotificationAuthorizationStatus::authorized:
        break;
    }
    return step;
}

GuideStep folderStep(const ModelState& model) {
    // Done once the model holds a mount folder; otherwise the step asks for one.
    GuideStep step{.step = SetupStep::folder, .done = model.mountFolder.has_value()};
    if (!step.done) {
        step.above = {text("Pick a folder and each connected device gets its own folder inside it.")};
        step.button = GuideButton::chooseFolder;
    }
    return step;
}

GuideStep deviceStep(const ModelState& model, bool sandboxed) {
    GuideStep step{.step = SetupStep::device, .done = model.hasMountedDevices()};
    if (step.done) {
        return step;
    }
    // The cases are checked in order and the first match fills the step: a device waiting for File
    // Transfer, then a sandboxed process without a folder, then no device at all, then the first
    // device's state.
    if (!model.waitingForFileTransfer.empty()) {
        // Only the first waiting candidate is named, and its own hint follows as a second text.
        const auto& candidate = model.waitingForFileTransfer.front();
        step.above = {named("", platform::shown::name(candidate.displayName()),
                            " is connected but set to charge only.", GuideTextRole::warning),
                      text(candidate.fileTransferHint())};
        return step;
    }
    if (sandboxed && !model.mountFolder) {
        step.above = {text("Choose a folder above first.")};
        return step;
    }
    if (model.devices.empty()) {
        step.above = {text("Connect a phone, tablet or e-reader with a USB cable and unlock it. On Android, "
                           "choose File Transfer. Use a cable that carries data, not a charge-only one.")};
        return step;
    }
    // From here the step speaks of the first device only, and its id goes to whichever button the
    // step offers.
    const auto& first = model.devices.front();
    step.deviceId = first.id();
    // A failure message wins over the unmounted check; it is bounded to the line limit over
    // several lines and shows in the failure role.
    if (const auto* message = first.state.failureMessage()) {
        step.above = {text(
            platform::shown::bounded(*message, platform::shown::lineLimit, platform::shown::Lines::several),
            GuideTextRole::failure)};
        step.button = GuideButton::tryAgain;
    } else if (first.state.isUnmounted()) {
        step.above = {named("", deviceName(first), " is connected but not mounted yet.")};
        step.button = GuideButton::mount;
    } else {
        step.spinner = true;
        step.besideButton = text("Mounting " + deviceName(first) + "…");
        step.below = {text("Unlock the device. If it asks “Allow access to phone data?”, tap Allow.",
                           GuideTextRole::caption)};
    }
    return step;
}

GuideStep allSetStep(const ModelState& model, const std::string& appName, AppPlace place) {
    GuideStep step{.step = SetupStep::allSet, .done = true};
    step.above = {text(place == AppPlace::statusArea
                           ? appName + " lives in the panel's status area: look for its eject icon. Devices "
                                       "mount by themselves when you plug them in."
                           : appName +
                                 " lives in its own window, as this desktop has no status area. Closing "
                                 "the window keeps it running: start " +
                                 appName +
                                 " again to bring the window back. Devices mount by themselves when you plug "
                                 "them in.")};
    // The button goes to the first mounted device in the model's order; with none, the step shows
    // its text only.
    const auto mounted = std::find_if(model.devices.begin(), model.devices.end(),
                                      [](const app::DeviceEntry& entry) { return entry.state.isMounted(); });
    if (mounted != model.devices.end()) {
        step.button = GuideButton::showInFinder;
        step.deviceId = mounted->id();
    }
    return step;
}

} // namespace

SetupGuideContent setupGuideContent(const ModelState& model, bool sandboxed, const std::string& appName,
                                    AppPlace place) {
    const bool extensionOn = model.extensionEnabled == true;
    const bool mounted = model.hasMountedDevices();
    SetupGuideContent content;
    // ready needs the extension on and at least one mounted device, and isSetUp also needs
    // notifications answered and a folder. For example, with the extension on, a device mounted
    // and notifications notDetermined, the guide is ready and shows the all-set step, yet its
    // header still welcomes.
    content.ready = extensionOn && mounted;
    // The folder counts whether or not the process is sandboxed: outside a sandbox the model always has one.
    content.isSetUp = content.ready &&
                      model.notificationStatus != NotificationAuthorizationStatus::notDetermined &&
                      model.mountFolder.has_value();

    content.steps.push_back(extensionStep(model, appName));
    content.steps.push_back(notificationsStep(model, appName));
    if (sandboxed) {
        content.steps.push_back(folderStep(model));
    }
    content.steps.push_back(deviceStep(model, sandboxed));
    if (content.ready) {
        content.steps.push_back(allSetStep(model, appName, place));
    }
    // Numbers follow the steps present. Unsandboxed and ready gives extension 1, notifications 2,
    // device 3 and allSet 4; when sandboxed, the folder step takes 3 and the others shift up by
    // one.
    int number = 0;
    for (auto& step : content.steps) {
        step.number = ++number;
    }
    return content;
}

// Only openNotificationSettings and showInFinder are plain; every other button is prominent.
bool isProminent(GuideButton button) {
    return button != GuideButton::openNotificationSettings && button != GuideButton::showInFinder;
}

} // namespace tandalo::view
