#include "Tandalo/ui/Scene.h"

#include "Tandalo/ui/Controls.h"
#include "Tandalo/ui/MenuWindow.h"
#include "Tandalo/ui/SettingsWindow.h"
#include "Tandalo/ui/SetupGuide.h"
#include "Tandalo/ui/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QMetaObject>
#include <QSystemTrayIcon>

namespace tandalo::ui {

namespace {

SceneActions withOwnWindows(SceneActions actions, Scene& scene) {
    if (!actions.showSetupGuide) {
        actions.showSetupGuide = [&scene] { scene.showSetupGuide(); };
    }
    if (!actions.openSettings) {
        actions.openSettings = [&scene] { scene.openSettings(); };
    }
    return actions;
}

} // namespace

Scene::Scene(ApplicationModel& model, desktop::ClockTimers& timers, SceneActions actions,
             StatusArea statusArea)
    : m_model(model), m_statusArea(statusArea),
      m_setupGuide(std::make_unique<SetupGuide>(
          model, timers, platform::Environment::process(),
          statusArea == StatusArea::available ? view::AppPlace::statusArea : view::AppPlace::window,
          [this] { setupGuideHidden(); })),
      m_settings(std::make_unique<SettingsWindow>(model, [this] { showSetupGuide(); })),
      m_window(std::make_unique<MenuWindow>(model, timers, withOwnWindows(actions, *this),
                                            statusArea == StatusArea::available
                                                ? MenuWindow::Presentation::popup
                                                : MenuWindow::Presentation::window)),
      m_statusItem(std::make_unique<StatusItem>(model, *m_window, withOwnWindows(actions, *this))) {}

Scene::~Scene() {
    m_ending = true; // the guide's window may leave the screen as it goes, after the window it would raise
}

void Scene::setupGuideHidden() {
    if (m_ending || m_statusArea == StatusArea::available) {
        return;
    }
    // On the next turn of the event loop: a quit closes every window, the guide among them, and then
    // ends the loop, so that nothing comes up again on the way out.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_window->isVisible()) {
                bringToFront(*m_window);
            } else {
                m_window->open(QRect(QCursor::pos(), QSize(1, 1)));
            }
        },
        Qt::QueuedConnection);
}

void Scene::showSetupGuide() {
    m_setupGuide->show();
}

void Scene::openSettings() {
    m_settings->open();
}

Scene::StatusArea Scene::desktopStatusArea() {
    return QSystemTrayIcon::isSystemTrayAvailable() ? StatusArea::available : StatusArea::missing;
}

void Scene::start() {
    // The application lives in the status area: closing the guide, the settings or the window keeps it.
    QApplication::setQuitOnLastWindowClosed(false);
    if (m_statusArea == StatusArea::available) {
        m_statusItem->show();
    } else {
        m_window->open(QRect(QCursor::pos(), QSize(1, 1)));
    }
}

void Scene::reopen() {
    if (m_statusArea == StatusArea::available) {
        m_model.handleReopen();
    } else if (!m_window->isVisible()) {
        m_window->open(QRect(QCursor::pos(), QSize(1, 1)));
    } else {
        bringToFront(*m_window);
    }
}

} // namespace tandalo::ui
