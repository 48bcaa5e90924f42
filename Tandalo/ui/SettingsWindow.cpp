/*
 * Builds the settings window as a fixed-width column of rounded sections, each wired to the model:
 * general toggles and the mount folder, the extension's status, the last error and the version.
 * The constructor lays out every row once and keeps pointers to the widgets whose text, check
 * state or visibility follow the model. Model announcements and clicks only queue a refresh. The
 * refresh reads the model's state once, turns it into settings content and writes it into those
 * widgets. It then refits the window's height to what is visible, so a toggle ends up showing what
 * the model kept, not merely what was clicked.
 */
#include "Tandalo/ui/SettingsWindow.h"

#include "Tandalo/core/BundleInformation.h"
#include "Tandalo/ui/Controls.h"
#include "Tandalo/ui/Style.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tandalo::ui {

namespace {

// Logical-pixel measures shared by every section and row built below.
constexpr int windowMargin = 20;
constexpr int sectionSpacing = 18;
constexpr int sectionHeaderSpacing = 6; // between a section's header and its group
constexpr int groupRadius = 8;
constexpr int rowSideMargin = 12;
constexpr int rowEndMargin = 8;
constexpr int rowSpacing = 8;
constexpr int statusSymbolSize = 16;

// Plain text, so paths and error messages from the model show literally and never parse as rich
// text; the parent owns the label through Qt's object tree.
QLabel* label(const QString& text, TextStyle style, Tone tone, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    setTextStyle(*result, style, tone);
    return result;
}

/// Makes the label's text selectable and copyable, as a value the user may want to paste elsewhere.
void makeSelectable(QLabel& label) {
    // Both mouse and keyboard selection are allowed, and the I-beam cursor tells the user the text
    // can be selected.
    label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label.setCursor(Qt::IBeamCursor);
}

/// One section of the form: an optional header above a rounded group whose rows stand apart by thin lines.
class Section {
public:
    // Adds its widget to the form at once, so sections appear in the order they are constructed.
    // The Section object is only a builder holding raw pointers into widgets the parent owns, so a
    // stack Section can go out of scope and leave everything in place.
    Section(QVBoxLayout& form, const QString& header, QWidget* parent) {
        m_widget = new QWidget(parent);
        auto* column = new QVBoxLayout(m_widget);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(sectionHeaderSpacing);
        // The general and version sections pass an empty header: no title label is made and the
        // group starts at the section's top.
        if (!header.isEmpty()) {
            auto* title = label(header, TextStyle::callout, Tone::secondary, m_widget);
            title->setFont(font(TextStyle::callout, QFont::DemiBold));
            column->addWidget(title);
        }
        auto* group = new QFrame(m_widget);
        group->setObjectName(QStringLiteral("group"));
        // Fill and border come from the palette's Base colour and the tertiary tone, written as
        // #AARRGGBB to keep alpha. The object-name selector keeps the rule from cascading into the
        // widgets inside the group.
        const QPalette palette = group->palette();
        group->setStyleSheet(QStringLiteral("#group { background-color: %1; border: 1px solid %2;"
                                            " border-radius: %3px; }")
                                 .arg(palette.color(QPalette::Base).name(QColor::HexArgb),
                                      colour(Tone::tertiary, palette).name(QColor::HexArgb))
                                 .arg(groupRadius));
        // Rows touch: separation comes only from the divider lines and each line's own margins.
        m_rows = new QVBoxLayout(group);
        m_rows->setContentsMargins(0, 0, 0, 0);
        m_rows->setSpacing(0);
        column->addWidget(group);
        form.addWidget(m_widget);
    }

    QWidget* widget() const { return m_widget; }

    /// A new row, below a line when rows stand above it; the returned row hides with its line.
    QWidget* addRow() {
        auto* row = new QWidget(m_widget);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The first row gets no divider. Each later one carries its line at its own top, inset on
        // the leading side only, so hiding a row (as refresh does with the login failure row)
        // takes its line with it and leaves no dangling divider.
        if (m_rows->count() > 0) {
            auto* line = new QWidget(row);
            auto* inset = new QHBoxLayout(line);
            inset->setContentsMargins(rowSideMargin, 0, 0, 0);
            inset->addWidget(divider(line));
            column->addWidget(line);
        }
        m_rows->addWidget(row);
        return row;
    }

    /// The row's content: a horizontal line of items.
    static QHBoxLayout* line(QWidget* row) {
        // Appends below any divider; a row may take several lines, as the folder row does. The
        // cast holds only for rows made by addRow, whose layout is a QVBoxLayout.
        auto* items = new QHBoxLayout;
        items->setContentsMargins(rowSideMargin, rowEndMargin, rowSideMargin, rowEndMargin);
        items->setSpacing(rowSpacing);
        static_cast<QVBoxLayout*>(row->layout())->addLayout(items);
        return items;
    }

private:
    QWidget* m_widget;
    QVBoxLayout* m_rows;
};

/// A toggle at the trailing end of its row, named by the row's label.
QCheckBox* toggleRow(Section& section, const QString& title) {
    QWidget* row = section.addRow();
    auto* items = Section::line(row);
    items->addWidget(label(title, TextStyle::body, Tone::primary, row));
    items->addStretch(1);
    // The checkbox has no text of its own, so the row's title becomes its accessible name;
    // button() below cannot find it by title.
    auto* toggle = new QCheckBox(row);
    toggle->setAccessibleName(title);
    items->addWidget(toggle);
    return toggle;
}

} // namespace

SettingsWindow::SettingsWindow(ApplicationModel& model, std::function<void()> showSetupGuide, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_model(model), m_showSetupGuide(std::move(showSetupGuide)) {
    const QString name = QString::fromStdString(app::appDisplayName());
    setWindowTitle(tr("%1 Settings").arg(name));
    // Only the height changes after this, in fitHeight.
    setFixedWidth(fixedWidth);

    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(windowMargin, windowMargin, windowMargin, windowMargin);
    form->setSpacing(sectionSpacing);

    Section general(*form, {}, this);
    m_autoMount = toggleRow(general, tr("Mount devices automatically"));
    // Bound to clicked rather than toggled: refresh's setChecked emits no clicked, so writing the
    // model's value back never calls the model again.
    connect(m_autoMount, &QAbstractButton::clicked, this, [this](bool on) {
        m_model.setAutoMount(on);
        // The toggle shows what the model kept, which a preference that failed to store may not be.
        scheduleRefresh();
    });

    // The path has a line of its own, the row's whole width: between the label and the button it had a
    // third of it, and an ordinary home folder's path was cut in the middle.
    QWidget* folderRow = general.addRow();
    // The folder row has two lines: the label with the Change button, then the path on the full
    // width below.
    auto* folder = Section::line(folderRow);
    folder->addWidget(label(tr("Devices appear in"), TextStyle::body, Tone::primary, folderRow));
    folder->addStretch(1);
    auto* change = textButton(tr("Change…"), ButtonProminence::small, folderRow);
    connect(change, &QAbstractButton::clicked, this, [this] { m_model.chooseFolder(); });
    folder->addWidget(change);
    auto* path = Section::line(folderRow);
    // No top margin, so the path sits directly under its label.
    path->setContentsMargins(rowSideMargin, 0, rowSideMargin, rowEndMargin);
    // Middle elision keeps both the start and the file name end of a long path; refresh hands it
    // the unshortened text through setFullText.
    m_folder = new ElidedLabel(folderRow, Qt::ElideMiddle);
    m_folder->setTextFormat(Qt::PlainText);
    m_folder->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTextStyle(*m_folder, TextStyle::body, Tone::secondary);
    path->addWidget(m_folder, 1);

    m_launchAtLogin = toggleRow(general, tr("Launch at login"));
    connect(m_launchAtLogin, &QAbstractButton::clicked, this, [this](bool on) {
        m_model.setLaunchAtLogin(on);
        scheduleRefresh();
    });
    // Holds only the login-item failure; refresh shows the row just when the content has one.
    m_loginItemRow = general.addRow();
    m_loginItemFailure = label({}, TextStyle::caption, Tone::red, m_loginItemRow);
    m_loginItemFailure->setWordWrap(true);
    Section::line(m_loginItemRow)->addWidget(m_loginItemFailure);

    Section extension(*form, tr("File system extension"), this);
    QWidget* statusRow = extension.addRow();
    auto* status = Section::line(statusRow);
    m_extensionSymbol = new SymbolLabel(statusSymbolSize, statusRow);
    m_extensionText = label({}, TextStyle::body, Tone::primary, statusRow);
    status->addWidget(m_extensionSymbol);
    status->addWidget(m_extensionText);
    status->addStretch(1);
    auto* systemSettings = textButton(tr("FUSE Requirements…"), ButtonProminence::small, statusRow);
    connect(systemSettings, &QAbstractButton::clicked, this, [this] { m_model.turnOnExtension(); });
    auto* recheck = textButton(tr("Recheck"), ButtonProminence::small, statusRow);
    // Recheck only asks the model; the new status arrives through the subscription like any other
    // change.
    connect(recheck, &QAbstractButton::clicked, this, [this] { m_model.refreshExtensionStatus(); });
    status->addWidget(systemSettings);
    status->addWidget(recheck);

    QWidget* guideRow = extension.addRow();
    auto* guide = Section::line(guideRow);
    auto* showGuide = textButton(tr("Setup Guide…"), ButtonProminence::small, guideRow);
    connect(showGuide, &QAbstractButton::clicked, this, [this] {
        // The callback may be empty, in which case the button does nothing.
        if (m_showSetupGuide) {
            m_showSetupGuide();
        }
    });
    guide->addWidget(showGuide);
    guide->addStretch(1);

    QWidget* explanationRow = extension.addRow();
    // On Linux the extension is this user's right to make FUSE mounts; "FUSE Requirements…" opens the page
    // that lists what this computer still lacks.
    m_explanation =
        label(tr("%1 mounts devices through FUSE. Your computer must let you make FUSE mounts once: "
                 "FUSE Requirements… shows what it still lacks and how to add it.")
                  .arg(name),
              TextStyle::caption, Tone::secondary, explanationRow);
    // The label's parent is its row, which refresh shows or hides through parentWidget().
    m_explanation->setWordWrap(true);
    Section::line(explanationRow)->addWidget(m_explanation);

    Section lastError(*form, tr("Last error"), this);
    // The whole section is kept, so refresh hides header and group together when there is no
    // error.
    m_lastErrorSection = lastError.widget();
    QWidget* errorRow = lastError.addRow();
    m_lastError = label({}, TextStyle::caption, Tone::primary, errorRow);
    m_lastError->setWordWrap(true);
    makeSelectable(*m_lastError);
    Section::line(errorRow)->addWidget(m_lastError);

    Section version(*form, {}, this);
    QWidget* versionRow = version.addRow();
    auto* versionItems = Section::line(versionRow);
    versionItems->addWidget(label(tr("Version"), TextStyle::body, Tone::primary, versionRow));
    versionItems->addStretch(1);
    m_version = label(QStringLiteral("%1 %2").arg(name, QString::fromStdString(app::appVersionString())),
                      TextStyle::body, Tone::secondary, versionRow);
    makeSelectable(*m_version);
    versionItems->addWidget(m_version);
    m_checkForUpdates = textButton(tr("Check for Updates…"), ButtonProminence::small, versionRow);
    connect(m_checkForUpdates, &QAbstractButton::clicked, this, [this] { m_model.checkForUpdates(); });
    versionItems->addWidget(m_checkForUpdates);

    // The model announces before it stores, so the subscription only queues a refresh. The first
    // refresh runs now so the window never shows empty controls.
    m_modelChanges = m_model.objectWillChange().subscribe([this] { scheduleRefresh(); });
    refresh();
}

void SettingsWindow::open() {
    // The same call serves a hidden window and one already shown.
    bringToFront(*this);
}

// Finds the first button whose visible text equals the title, translated text and ellipsis
// included; returns nullptr when none matches.
QAbstractButton* SettingsWindow::button(const QString& title) const {
    for (auto* each : findChildren<QAbstractButton*>()) {
        if (each->text() == title) {
            return each;
        }
    }
    return nullptr;
}

void SettingsWindow::scheduleRefresh() {
    // The model announces before it stores, and often several changes in a row: read once, afterwards.
    if (m_refreshQueued) {
        return;
    }
    m_refreshQueued = true;
    QMetaObject::invokeMethod(this, &SettingsWindow::refresh, Qt::QueuedConnection);
}

void SettingsWindow::refresh() {
    m_refreshQueued = false;
    // The content is kept as a member, the last state the window showed.
    m_content = view::settingsContent(m_model.state());

    m_autoMount->setChecked(m_content.autoMount);
    m_folder->setFullText(QString::fromStdString(m_content.folderText));
    m_launchAtLogin->setChecked(m_content.launchAtLogin);
    // An empty optional clears the previous failure text as well as hiding the row.
    m_loginItemFailure->setText(QString::fromStdString(m_content.loginItemFailure.value_or("")));
    m_loginItemRow->setVisible(m_content.loginItemFailure.has_value());

    // The defaults are the checking case, which the switch leaves as they are.
    Tone tone = Tone::primary;
    QString text = tr("Checking…");
    switch (m_content.extensionLabel) {
    case view::ExtensionLabel::checking:
        break;
    case view::ExtensionLabel::enabled:
        tone = Tone::green;
        text = tr("Enabled");
        break;
    case view::ExtensionLabel::notEnabled:
        tone = Tone::red;
        text = tr("Not enabled");
        break;
    }
    m_extensionSymbol->setSymbol(std::string(view::extensionLabelSymbol(m_content.extensionLabel)),
                                 colour(tone));
    m_extensionText->setText(text);
    setTextStyle(*m_extensionText, TextStyle::body, tone);
    // Hides the explanation's whole row, its divider included.
    m_explanation->parentWidget()->setVisible(m_content.showsExplanation);

    m_lastError->setText(QString::fromStdString(m_content.lastError.value_or("")));
    m_lastErrorSection->setVisible(m_content.lastError.has_value());
    m_checkForUpdates->setEnabled(m_content.canCheckForUpdates);
    // Last, because the visibility changes above alter the height.
    fitHeight();
}

void SettingsWindow::fitHeight() {
    // The height follows what shows: rows and sections come and go, and wrapping texts depend on the width.
    setFixedHeight(fittedHeight(*this, fixedWidth));
}

} // namespace tandalo::ui
