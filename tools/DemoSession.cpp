/*
 * Sets up and drives a sandboxed run of the desktop application for self-tests. A Session makes a
 * temporary folder holding a mount root, a log file and a simulated device bus served over a
 * socket, and startDesktop adds a private session bus on which a NotificationRecorder answers
 * notification calls. startApplication launches the program with an environment that points it at
 * these folders and at its test channel, and the query methods (rows, row, mountedFolder,
 * waitForMount, press, ask) talk to it through that channel until stopApplication ends it with
 * SIGTERM. Free helpers read files, the mount table and /proc, and Steps runs named actions,
 * reporting each as ok or FAIL with the log's tail.
 */
#include "tools/DemoSession.h"

#include "Tandalo/ui/TestControl.h"
#include "platform/busservice/BusProtocol.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/MountInfo.h"
#include "platform/foundation/Preferences.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tandalo::demo {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 20 ms. The deadline is checked only after a failed try, so the condition always runs
// at least once and may run once past the limit. The message gives the limit in seconds, so 1500
// ms reads as 1.5 s.
void waitFor(const std::string& what, std::chrono::milliseconds limit,
             const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            throw Failure(joined(what, " did not happen within ", limit.count() / 1000.0, " s"));
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Reads the whole file as bytes. The errno in the message is whatever the failed open left behind.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw Failure(joined("cannot open ", path, ": ", std::strerror(errno)));
    }
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing before the check makes a failed flush count as a failure too, not only a failed open
    // or write.
    stream.close();
    if (!stream) {
        throw Failure(joined("cannot write ", path));
    }
}

// Only fuse.tandalo mounts count, and the mount point must equal the folder as a path, so a
// differently spelled path such as one with a trailing separator does not match.
bool isMountedOn(const fs::path& folder) {
    for (const auto& mount : platform::MountInfo::read()) {
        if (mount.fileSystemType == "fuse.tandalo" && mount.mountPoint == folder) {
            return true;
        }
    }
    return false;
}

// Only mount points whose direct parent is root are returned. Mounts nested deeper are not, and
// the order follows MountInfo::read.
std::vector<fs::path> mountsInside(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& mount : platform::MountInfo::read()) {
        if (mount.fileSystemType == "fuse.tandalo" && mount.mountPoint.parent_path() == root) {
            found.push_back(mount.mountPoint);
        }
    }
    return found;
}

// Looks for DCIM at the top of the mount and then in each first-level folder, in
// directory-iteration order. The first match is returned, and the call throws if neither level has
// it.
fs::path topOfStorage(const fs::path& mounted) {
    if (fs::exists(mounted / "DCIM")) {
        return mounted;
    }
    for (const auto& entry : fs::directory_iterator(mounted)) {
        if (entry.is_directory() && fs::exists(entry.path() / "DCIM")) {
            return entry.path();
        }
    }
    throw Failure("DCIM is not on the mount");
}

// unshare gives this process its own copy of the mount table, and the recursive private remount of
// / keeps later unmounts here from spreading to the parent namespace. Returns false if either call
// fails, for example without the needed privilege.
bool isolateMounts() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Only this namespace's view goes: the volumes and their owners are not touched.
    for (const auto& mount : platform::MountInfo::read()) {
        if (mount.fileSystemType == "fuse.tandalo") {
            ::umount2(mount.mountPoint.c_str(), MNT_DETACH);
        }
    }
    return true;
}

// Tries each PATH folder in order and skips empty entries. With PATH unset, /usr/bin and /bin are
// searched. If nothing executable is found, the bare name is returned.
std::string program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) {
            return (fs::path(folder) / name).string();
        }
    }
    return name;
}

namespace {

// Parses the number after the first line that starts with field, and stol skips the tab and spaces
// before it. For example, "VmRSS:\t 12345 kB" gives 12345. A missing process or field gives 0.
long statusKiB(pid_t pid, std::string_view field) {
    std::ifstream status(joined("/proc/", pid, "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return 0;
}

} // namespace

// VmRSS is the current resident size.
long residentKiB(pid_t pid) {
    return statusKiB(pid, "VmRSS:");
}

// VmHWM is the highest resident size the process has reached.
long peakResidentKiB(pid_t pid) {
    return statusKiB(pid, "VmHWM:");
}

// Reads the NUL-separated command line of every all-digit /proc entry. A process counts when its
// first argument is named mount-tandalo and its last argument lies directly in root. A command
// line that cannot be read yields no arguments, so that process is skipped.
std::vector<pid_t> mountHelpersIn(const fs::path& root) {
    std::vector<pid_t> helpers;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream commandLine(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(commandLine, argument, '\0');) {
            arguments.push_back(argument);
        }
        // A helper serves on in the background, so it is known by its program and its folder, not its parent.
        if (arguments.empty() || fs::path(arguments.front()).filename() != "mount-tandalo" ||
            fs::path(arguments.back()).parent_path() != root) {
            continue;
        }
        // The entry's name was checked to be all digits, so it parses as the pid.
        helpers.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return helpers;
}

// Returns a copy made under the lock, so the caller keeps a snapshot while handleMessage may still
// append.
std::vector<std::string> NotificationRecorder::summaries() const {
    std::lock_guard lock(m_mutex);
    return m_summaries;
}

// Gives the same notification interface for any path, since the path argument is ignored.
QString NotificationRecorder::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.Notifications\">"
        "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
        "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
        "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/>"
        "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
        "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
        "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/>"
        "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
        "<arg type=\"s\" direction=\"out\"/></method></interface>");
}

// Notify is accepted only with its eight arguments, and argument 3 is the summary. Other unknown
// members, or Notify with another argument count, return false so the connection treats them as
// unhandled. CloseNotification gets an empty reply.
bool NotificationRecorder::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const auto member = message.member();
    QVariantList reply;
    if (member == QLatin1String("GetCapabilities")) {
        reply << QStringList{QStringLiteral("body"), QStringLiteral("actions")};
    } else if (member == QLatin1String("GetServerInformation")) {
        reply << QStringLiteral("tandalo-demo") << QStringLiteral("tandalo") << QStringLiteral("1")
              << QStringLiteral("1.2");
    } else if (member == QLatin1String("Notify") && message.arguments().size() == 8) {
        std::lock_guard lock(m_mutex);
        m_summaries.push_back(message.arguments().at(3).toString().toStdString());
        // The reply id is the number of summaries recorded so far, so the first Notify gets 1, the
        // second gets 2, and so on.
        reply << static_cast<uint>(m_summaries.size());
    } else if (member != QLatin1String("CloseNotification")) {
        return false;
    }
    connection.send(message.createReply(reply));
    return true;
}

// mkdtemp replaces XXXXXX in place in folder's buffer, which gives a unique folder. The mount root
// defaults to Tandalo inside it, and programs defaults to the folder of the running executable. If
// open fails, m_log stays negative and the destructor skips closing it.
Session::Session(Mode mode, std::optional<fs::path> mountRoot, NotificationRecorder& notifications,
                 std::optional<fs::path> programs)
    : m_mode(mode), m_notifications(notifications) {
    std::string folder = (fs::temp_directory_path() / "tandalo-demo-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        throw Failure(joined("mkdtemp: ", std::strerror(errno)));
    }
    m_folder = folder;
    m_mountRoot = mountRoot ? *mountRoot : m_folder / "Tandalo";
    fs::create_directories(m_folder / "run");
    // XDG_RUNTIME_DIR must be owned by the user and reachable by no one else.
    fs::permissions(m_folder / "run", fs::perms::owner_all);
    fs::create_directories(m_mountRoot);
    m_tools = programs ? *programs : fs::read_symlink("/proc/self/exe").parent_path();
    // The terminal of an interactive run is the person's: the programs' log goes to a file there too.
    m_logPath =
        m_mode == Mode::interactive ? fs::path(m_folder.string() + ".log") : m_folder / "programs.log";
    m_log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The service's handler holds a raw pointer to the devices, so the devices are made before the
    // service and the destructor resets the service first.
    m_bus = std::make_shared<simulation::SimulatedBus>();
    m_devices = std::make_unique<simulation::ServiceDevices>(m_bus);
    m_service = simulation::BusService::start(
        m_bus, m_folder / "usb-bus.sock",
        [devices = m_devices.get()](const busservice::CommandWords& words) { return devices->run(words); });
}

// Teardown runs in order: the application, then the session bus daemon, then the service before
// the devices whose pointer its handler holds.
Session::~Session() {
    stopApplication();
    if (m_dbus > 0) {
        ::kill(m_dbus, SIGTERM);
        platform::waitForChild(m_dbus);
    }
    m_service.reset();
    m_devices.reset();
    if (m_log >= 0) {
        ::close(m_log);
    }
    // What the application left mounted goes first: removing the folder must not reach into a phone.
    for (const auto& left : mountsInside(m_mountRoot)) {
        ::umount2(left.c_str(), MNT_DETACH);
    }
    // If anything is still mounted, the folder is left in place rather than removed through it.
    if (mountsInside(m_mountRoot).empty()) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
}

// The process id is appended to the name, so runs in different processes do not share a serial.
std::string Session::serial(std::string_view name) const {
    return joined("serial=", name, ::getpid());
}

// Must run before a non-interactive startApplication, because it sets the session bus address
// passed to the program.
void Session::startDesktop() {
    const auto socket = m_folder / "session-bus.sock";
    m_dbus = platform::spawnProgram(
        program("dbus-daemon"),
        {"--session", "--nofork", "--nopidfile", joined("--address=unix:path=", socket.string())}, {}, m_log);
    m_sessionAddress = joined("unix:path=", socket.string());
    const auto name = QStringLiteral("notifications");
    // The socket's file appears when the daemon binds it, a moment before it listens; on a busy machine
    // that moment is long enough for a connection to be refused, so connecting is tried until it holds.
    waitFor("the private session bus", 10s, [&] {
        if (!fs::exists(socket)) {
            return false;
        }
        if (QDBusConnection::connectToBus(QString::fromStdString(m_sessionAddress), name).isConnected()) {
            return true;
        }
        // connectToBus returns the existing connection for a name that is already in use, so a
        // refused one is dropped to let the next try connect afresh.
        QDBusConnection::disconnectFromBus(name);
        return false;
    });
    auto connection = QDBusConnection(name);
    // Serving the object and owning the well-known name both have to succeed, or the notifications
    // would not reach the recorder.
    if (!connection.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                          &m_notifications) ||
        !connection.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        throw Failure("cannot serve notifications on the private session bus");
    }
}

// Each call opens the tandalo suite in the session's preferences folder, and the returned pointer
// is dereferenced unchecked.
platform::Preferences Session::preferences() const {
    return *platform::Preferences::suite("tandalo", m_folder / "preferences");
}

void Session::startApplication(const std::vector<std::string>& further, Settings settings) {
    // Writing the mount root and completed onboarding beforehand lets the program start past
    // onboarding on this session's mount root.
    if (settings == Settings::written) {
        auto standard = preferences();
        standard.setString("mountRootBookmark", m_mountRoot.string());
        standard.setBool("hasCompletedOnboarding", true);
    }
    std::vector<std::string> environment{
        joined(busservice::socketVariable, "=", m_service->socketPath().string()),
        joined("TANDALO_PREFERENCES_DIR=", (m_folder / "preferences").string()),
        joined("XDG_RUNTIME_DIR=", (m_folder / "run").string()),
        joined("XDG_CONFIG_HOME=", (m_folder / "config").string()),
    };
    // Non-interactive runs get their own home, no display, the private session bus and a test
    // channel. Interactive runs fall back to offscreen only when there is no display at all.
    if (m_mode != Mode::interactive) {
        fs::create_directories(m_folder / "home");
        environment.push_back(joined("HOME=", (m_folder / "home").string()));
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        environment.push_back(joined("DBUS_SESSION_BUS_ADDRESS=", m_sessionAddress));
        environment.push_back(joined(ui::TestControl::variable, "=", control().string()));
    } else if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        environment.push_back("QT_QPA_PLATFORM=offscreen");
    }
    environment.insert(environment.end(), further.begin(), further.end());
    std::error_code ignored;
    fs::remove(control(), ignored); // an earlier run's, which would pass for this one's
    m_application = platform::spawnProgram((m_tools / "tandalo").string(), {}, environment, m_log);
}

// Polls every 1 ms, finer than waitFor, so a caller timing from the channel's appearance, as the
// quit test does, gets a close start.
void Session::waitUntilListening(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (!fs::exists(control())) {
        if (Clock::now() > deadline) {
            throw Failure(
                joined("the application did not open its test channel within ", limit.count(), " ms"));
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Replaces the preference files of both suites with named pipes, so a program that opens one to
// read blocks until some writer opens it. A file that is absent is simply not removed.
void Session::replacePreferencesByFIFOs() const {
    for (const auto* name : {"tandalo", "K7QW3ZR2LD.group.com.brenwick.Tandalo"}) {
        const auto file = platform::Preferences::suite(name, m_folder / "preferences")->filePath();
        fs::create_directories(file.parent_path());
        fs::remove(file);
        if (::mkfifo(file.c_str(), 0600) != 0) {
            throw Failure(joined("mkfifo ", file.string(), ": ", std::strerror(errno)));
        }
    }
}

// After SIGTERM, the exit is polled every 20 ms for up to 20 s, and past that the process is
// killed and reaped. A death by signal gives 128 plus its number, so SIGSEGV gives 139.
// m_application is zeroed on both paths, so a later call returns nullopt.
std::optional<int> Session::stopApplication() {
    if (m_application <= 0) {
        return std::nullopt;
    }
    ::kill(m_application, SIGTERM);
    const auto deadline = Clock::now() + 20s;
    int status = 0;
    while (::waitpid(m_application, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(m_application, SIGKILL);
            ::waitpid(m_application, &status, 0);
            m_application = 0;
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    m_application = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Session::autostartEntry() const {
    const auto entry = m_folder / "config" / "autostart" / "com.brenwick.Tandalo.desktop";
    // Empty when the entry does not exist.
    return fs::exists(entry) ? readFile(entry) : std::string();
}

// Keeps a sliding window of the last lines, dropping the oldest as each new line comes, and
// prefixes each with "    | ". A missing log gives empty text.
std::string Session::logTail(std::size_t lines) const {
    std::ifstream log(m_logPath);
    std::vector<std::string> kept;
    for (std::string line; std::getline(log, line);) {
        kept.push_back(line);
        if (kept.size() > lines) {
            kept.erase(kept.begin());
        }
    }
    std::string text;
    for (const auto& line : kept) {
        text += "    | " + line + "\n";
    }
    return text;
}

// An unanswered request gives no rows.
std::vector<std::string> Session::rows() const {
    auto answer = ui::askApplication(control(), "rows");
    return answer ? *answer : std::vector<std::string>{};
}

// Each row is split on tabs and each field unescaped. Every row is then padded or cut to five
// fields, so row and mountedFolder can index [0] and [2] without checks; a three-field row gains
// two empty strings.
std::vector<std::vector<std::string>> Session::rowFields() const {
    std::vector<std::vector<std::string>> all;
    for (const auto& line : rows()) {
        auto& fields = all.emplace_back();
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(ui::unescapedField(field));
        }
        fields.resize(5);
    }
    return all;
}

// Returns the first row whose id field matches.
std::optional<std::vector<std::string>> Session::row(const std::string& id) const {
    for (auto& fields : rowFields()) {
        if (fields[0] == id) {
            return std::move(fields);
        }
    }
    return std::nullopt;
}

std::optional<fs::path> Session::mountedFolder(const std::string& id) const {
    const auto fields = row(id);
    // Field 2 holds the state. "mounted " is 8 characters, so "mounted /m/p" gives /m/p.
    if (!fields || !(*fields)[2].starts_with("mounted ")) {
        return std::nullopt;
    }
    return fs::path((*fields)[2].substr(8));
}

// Waits until the program shows the row as mounted and the system has a fuse.tandalo mount on
// exactly that folder, so a display that runs ahead of the kernel keeps it waiting.
fs::path Session::waitForMount(const std::string& id, std::chrono::milliseconds limit) const {
    fs::path folder;
    waitFor(joined(id, " mounted"), limit, [&] {
        const auto shown = mountedFolder(id);
        if (shown && isMountedOn(*shown)) {
            folder = *shown;
            return true;
        }
        return false;
    });
    return folder;
}

void Session::press(const std::string& id, const std::string& button) const {
    const auto answer = ui::askApplication(control(), joined("press ", ui::escapedField(id), " ", button));
    // An answer counts as success only if its first line is ok, and any other first line becomes
    // the failure reason.
    if (!answer || answer->empty() || answer->front() != "ok") {
        throw Failure(joined("pressing ", button, " of ", id, ": ",
                             answer && !answer->empty() ? answer->front() : "no answer"));
    }
}

// Throws when nothing comes within the limit or when the first line starts with "error: ".
// Otherwise all lines are returned.
std::vector<std::string> Session::ask(const std::string& request, std::chrono::milliseconds limit) const {
    auto answer = ui::askApplication(control(), request, limit);
    if (!answer) {
        throw Failure(
            joined("the application did not answer \"", request, "\" within ", limit.count(), " ms"));
    }
    if (!answer->empty() && answer->front().starts_with("error: ")) {
        throw Failure(joined("\"", request, "\": ", answer->front()));
    }
    return *answer;
}

// The action's text and its time to two decimals are printed on success. A std::exception instead
// prints FAIL, the reason and the log tail, then becomes a Failure naming the step. Anything not
// derived from std::exception passes through unreported.
void Steps::run(const std::string& name, const std::function<std::string()>& action) {
    const auto started = Clock::now();
    try {
        const auto said = action();
        const auto took = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "  ok    " << name << ": " << said << " (" << std::fixed << std::setprecision(2) << took
                  << " s)" << std::endl;
    } catch (const std::exception& error) {
        std::cout << "  FAIL  " << name << ": " << error.what() << "\n  what the programs said last:\n"
                  << m_session.logTail() << std::flush;
        throw Failure("self-test FAILED at \"" + name + "\"");
    }
}

} // namespace tandalo::demo
