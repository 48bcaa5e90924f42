// Launch at login: when the service is asked to change, and the desktop's autostart entry it becomes.
#include "Tandalo/core/LoginItem.h"
#include "Tandalo/core/XDGAutostart.h"

#include "tests/Tandalo/core/AppFakes.h"
#include "tests/platform/foundation/TemporaryFolder.h"
#include "tests/support/Concat.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tandalo::app {
namespace {

namespace fs = std::filesystem;
using State = LoginItem::State;

// The service is asked to change only when its current registration differs from the wish. A
// refusal text on the fake makes that call fail. setEnabled then reports State::failed with the
// refusal text, while a case with no call ignores the refusal.
TEST(LoginItemTests, ChangesTheRegistrationOnlyWhereTheWishDiffers) {
    // This selects which of the two entry points the case drives.
    enum class Call { setEnabled, sync };
    struct Case {
        Call call;
        bool registered;
        bool wanted;
        // When this is set, the fake service refuses register or unregister with this text. No
        // call happens when registered already equals wanted, so then it has no effect.
        std::optional<std::string> refusal;
        State state;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {Call::setEnabled, false, true, {}, State::enabled(), {"login: register"}},
        {Call::setEnabled, true, true, {}, State::enabled(), {}},
        {Call::setEnabled, true, false, {}, State::disabled(), {"login: unregister"}},
        {Call::setEnabled, false, false, {}, State::disabled(), {}},
        {Call::setEnabled, false, true, "No room.", State::failed("No room."), {"login: register"}},
        {Call::setEnabled, true, false, "Read-only.", State::failed("Read-only."), {"login: unregister"}},
        {Call::sync, false, true, {}, State::enabled(), {"login: register"}},
        {Call::sync, true, true, "No room.", State::enabled(), {}},
        {Call::sync, true, false, {}, State::disabled(), {"login: unregister"}},
        {Call::sync, false, false, "Read-only.", State::disabled(), {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::Message() << (each.call == Call::sync ? "sync" : "setEnabled")
                                          << " registered " << each.registered << " wanted " << each.wanted);
        // The log, service and item are new for each case, so the recorded calls belong to that
        // case alone.
        testing::CallLog log;
        testing::FakeLoginService service(log);
        service.registered = each.registered;
        service.refusal = each.refusal;
        LoginItem item(service);
        EXPECT_EQ(each.call == Call::sync ? item.sync(each.wanted) : item.setEnabled(each.wanted),
                  each.state);
        EXPECT_EQ(log.entries(), each.calls);
    }
}

// The program path given to the entry must match the Exec line for an existing entry to count as
// registered.
class XDGAutostartTests : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is set here, after m_autostart has been built. The tests therefore rely on
    // the entry path being worked out from the environment when it is asked for.
    XDGAutostartTests() { m_environment.set("XDG_CONFIG_HOME", (m_folder.path() / "config").string()); }

    // This creates the autostart folder and writes the given text as an entry that is already
    // there.
    void write(const std::string& text) {
        fs::create_directories(m_entryPath.parent_path());
        std::ofstream(m_entryPath) << text;
    }
    std::string read() const {
        std::ifstream file(m_entryPath);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    platform::testing::TemporaryFolder m_folder;
    platform::MemoryEnvironment m_environment;
    XDGAutostart m_autostart{{"com.brenwick.Tandalo", "Tandalo", "/opt/Tandalo/bin/Tandalo"}, m_environment};
    fs::path m_entryPath = m_folder.path() / "config" / "autostart" / "com.brenwick.Tandalo.desktop";
};

// Exec holds the quoted program path while TryExec holds it bare.
TEST_F(XDGAutostartTests, RegisteringWritesTheEntryAndUnregisteringRemovesIt) {
    EXPECT_EQ(m_autostart.entryPath(), m_entryPath);
    EXPECT_FALSE(m_autostart.isRegistered());
    m_autostart.registerService();
    EXPECT_TRUE(m_autostart.isRegistered());
    EXPECT_EQ(read(), "[Desktop Entry]\nType=Application\nName=Tandalo\nExec=\"/opt/Tandalo/bin/Tandalo\"\n"
                      "TryExec=/opt/Tandalo/bin/Tandalo\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // No file with ".new" appended may remain after registering.
    EXPECT_FALSE(fs::exists(m_entryPath.string() + ".new"));
    m_autostart.unregisterService();
    EXPECT_FALSE(fs::exists(m_entryPath));
    m_autostart.unregisterService(); // nothing left to remove
    EXPECT_FALSE(m_autostart.isRegistered());

    // Without XDG_CONFIG_HOME (or with a relative one) the entry goes under the home folder.
    platform::MemoryEnvironment home{{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", "config"}};
    // The entry's file name is the first constructor value followed by ".desktop".
    EXPECT_EQ(XDGAutostart({"tandalo", "Tandalo", "/t"}, home).entryPath(),
              "/home/me/.config/autostart/tandalo.desktop");
}

// Only keys in the [Desktop Entry] group count, and Hidden=true or X-GNOME-Autostart-enabled=false
// switches an entry off even with spaces around "=". An Exec that names the program bare counts,
// but an Exec naming any other full path does not.
TEST_F(XDGAutostartTests, AnEntryTheUserSwitchedOffIsNotRegisteredAndRegisteringReplacesIt) {
    const std::pair<const char*, bool> entries[] = {
        {"[Desktop Entry]\nType=Application\nExec=tandalo\n", true},
        {"[Desktop Entry]\nExec=tandalo\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=tandalo\nX-GNOME-Autostart-enabled = false\n", false},
        {"[Desktop Entry]\nExec=tandalo\n[Desktop Action quit]\nHidden=true\n", true},
        {"Exec=tandalo\n", false},
        // Another copy of the program, by its path: a build tried once, or an earlier install.
        {"[Desktop Entry]\nExec=\"/home/me/tandalo/build/release/tools/tandalo\"\n", false},
        {"[Desktop Entry]\nExec=/usr/local/bin/tandalo\n", false},
        {"[Desktop Entry]\nExec = \"/opt/Tandalo/bin/Tandalo\"\n", true},
    };
    for (const auto& [text, registered] : entries) {
        SCOPED_TRACE(text);
        write(text);
        EXPECT_EQ(m_autostart.isRegistered(), registered);
    }
    // Registering over a switched-off entry replaces it, so it counts as registered again.
    write("[Desktop Entry]\nHidden=true\n");
    m_autostart.registerService();
    EXPECT_TRUE(m_autostart.isRegistered());
}

// Registration failures are thrown as exceptions whose text is a full sentence for the user.
TEST_F(XDGAutostartTests, AnEntryThatCannotBeWrittenIsASentenceForTheUser) {
    // With a file at the config folder, the autostart folder cannot be made, so the system's "Not
    // a directory" text ends the message.
    std::ofstream(m_folder.path() / "config") << "a file where the folder should be";
    // An empty program path gives its own message, separate from any file error.
    XDGAutostart unknownProgram({"com.brenwick.Tandalo", "Tandalo", ""}, m_environment);
    const std::pair<XDGAutostart*, std::string> cases[] = {
        {&m_autostart, testsupport::concat("The autostart entry ", m_entryPath.string(),
                                           " could not be written: Not a directory.")},
        {&unknownProgram, "The program to start at login is not known."},
    };
    for (const auto& [autostart, message] : cases) {
        try {
            autostart->registerService();
            ADD_FAILURE() << "registered";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

// buildFolderOf looks at the folders above the program, not below them, for one that holds
// CMakeCache.txt. For example, src/tandalo finds nothing even though src/build/release holds the
// cache. A bare name has no folders to look at.
TEST(XDGAutostartBuildFolderTests, APathBelowAFolderWithACMakeCacheIsInABuildFolder) {
    platform::testing::TemporaryFolder folder;
    const auto build = folder.path() / "src" / "build" / "release";
    fs::create_directories(build / "tools");
    std::ofstream(build / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=Release\n";
    fs::create_directories(folder.path() / "usr" / "local" / "bin");
    const std::pair<fs::path, std::optional<fs::path>> programs[] = {
        {build / "tools" / "tandalo", build},
        {build / "tandalo", build},
        {folder.path() / "usr" / "local" / "bin" / "tandalo", std::nullopt},
        {folder.path() / "src" / "tandalo", std::nullopt},
        {"tandalo", std::nullopt},
    };
    for (const auto& [program, buildFolder] : programs) {
        EXPECT_EQ(XDGAutostart::buildFolderOf(program), buildFolder) << program;
    }
}

TEST(XDGAutostartExecTests, QuotesTheProgramAndEscapesWhatTheEntryRulesReserve) {
    const std::pair<const char*, const char*> paths[] = {
        {"/usr/bin/tandalo", R"("/usr/bin/tandalo")"},
        {"/home/me/My Apps/Tandalo", R"("/home/me/My Apps/Tandalo")"},
        {R"(/opt/"quoted"/$HOME/`run`)", R"("/opt/\\"quoted\\"/\\$HOME/\\`run\\`")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/100%/tandalo", R"("/opt/100%%/tandalo")"},
        {"/opt/new\nline", R"("/opt/new\nline")"},
    };
    for (const auto& [path, exec] : paths) {
        EXPECT_EQ(XDGAutostart::execValue(path), exec) << path;
    }
}

} // namespace
} // namespace tandalo::app
