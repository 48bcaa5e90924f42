// Whether this user can mount through FUSE, told from real files in a temporary folder, and the page
// that explains how to get there.
#include "Tandalo/core/ExtensionStatus.h"

#include "platform/foundation/LogStore.h"
#include "tests/Tandalo/core/AppFakes.h"
#include "tests/Tandalo/core/CoreFakes.h"
#include "tests/Tandalo/core/CoreTestSupport.h"
#include "tests/platform/foundation/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace tandalo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = FuseExtensionStatus::Finding::Outcome;

class ExtensionStatusTests : public ::testing::Test {
protected:
    ExtensionStatusTests() {
        program(m_folder.path() / "mount-tandalo");
        program(m_folder.path() / "fusermount3");
        m_environment.set("XDG_CACHE_HOME", (m_folder.path() / "cache").string());
    }

    // Writes a one-line shell script and sets its permissions. The default owner_all lets this
    // user run it. The case "a helper nobody may run" passes owner_read instead, and the case loop
    // calls this again afterwards to make the helper runnable once more.
    static void program(const fs::path& path, fs::perms permissions = fs::perms::owner_all) {
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, permissions);
    }

    // A fresh status object is built on each call from the current m_requirements, so any case's
    // change to them takes effect.
    FuseExtensionStatus status() {
        return FuseExtensionStatus(m_requirements, m_workspace, m_environment, m_bundle);
    }

    /// The log's lines of the category "extension" written since the test began.
    std::vector<std::string> logged() const {
        // The shared log store holds entries from every earlier test in the process. Skipping the
        // first m_logged of them leaves only this test's lines, and the min keeps the start from
        // going past the end.
        const auto entries = oslog::LogStore::shared().recentEntries("com.brenwick.Tandalo", 1h);
        std::vector<std::string> lines;
        for (auto entry = entries.begin() + static_cast<std::ptrdiff_t>(std::min(m_logged, entries.size()));
             entry != entries.end(); ++entry) {
            if (entry->category == "extension") {
                lines.push_back(entry->message);
            }
        }
        return lines;
    }

    platform::testing::TemporaryFolder m_folder;
    platform::VirtualClock m_clock;
    ManualExecutor m_executor{m_clock};
    testing::CallLog m_log;
    testing::FakeWorkspace m_workspace{m_log, m_executor};
    testing::FakeBundleInformation m_bundle;
    platform::MemoryEnvironment m_environment;
    // The four requirements are the mount helper, the FUSE device, fusermount3 and the user ID.
    // /dev/null stands as the FUSE device because it is a real device file. With user ID 0 a
    // fusermount3 that is not set-user-ID root still counts as met; the case that sets 1000
    // expects the opposite finding.
    FuseExtensionStatus::Requirements m_requirements{m_folder.path() / "mount-tandalo", "/dev/null",
                                                     m_folder.path() / "fusermount3", 0};
    // This is counted when the fixture is built, before the test logs anything, and it marks where
    // logged() begins.
    const std::size_t m_logged = oslog::LogStore::shared().recentEntries("com.brenwick.Tandalo", 1h).size();
};

// Each case changes the requirements, then checks both the answer of isEnabled and the log lines
// that one check writes. An empty expected answer means the check itself could not be made.
TEST_F(ExtensionStatusTests, IsEnabledWhenThisUserCanRunTheHelperAndMakeFuseMounts) {
    struct Case {
        const char* what;
        std::function<void(FuseExtensionStatus::Requirements&, const fs::path& folder)> change;
        std::optional<bool> enabled;
        std::vector<std::string> logged;
    };
    // When the mount helper is missing or cannot be run, the expected line has nothing after the
    // "=". Every other case ends the line with the enabled flag.
    const std::string installed = "installed file system modules: com.brenwick.Tandalo.fsext=";
    const auto fail = [](std::string problem) { return "the file system cannot be mounted: " + problem; };
    const std::vector<Case> cases{
        {"everything in place", [](auto&, auto&) {}, true, {installed + "true"}},
        {"no mount helper",
         [](auto& requirements, auto& folder) { requirements.mountTool = folder / "gone"; },
         false,
         {"installed file system modules: ", fail((m_folder.path() / "gone").string() + " is missing.")}},
        {"a helper nobody may run",
         [](auto& requirements, auto&) { program(requirements.mountTool, fs::perms::owner_read); },
         false,
         {"installed file system modules: ",
          fail((m_folder.path() / "mount-tandalo").string() + " may not be run by this user.")}},
        {"no FUSE device",
         [](auto& requirements, auto& folder) { requirements.fuseDevice = folder / "fuse"; },
         false,
         {installed + "false", fail((m_folder.path() / "fuse").string() +
                                    " is missing: the kernel's FUSE module is not loaded.")}},
        {"a FUSE device that is a file",
         [](auto& requirements, auto&) { requirements.fuseDevice = requirements.mountTool; },
         false,
         {installed + "false", fail((m_folder.path() / "mount-tandalo").string() + " is not a device.")}},
        {"fusermount3 that only root can mount with",
         [](auto& requirements, auto&) { requirements.userID = 1000; },
         false,
         {installed + "false", fail((m_folder.path() / "fusermount3").string() +
                                    " is not set-user-ID root, so only root can mount with it.")}},
        {"a loop of links where the FUSE device should be",
         [](auto& requirements, auto& folder) {
             // A link that points at itself cannot be resolved. The check then ends without an
             // answer and logs the filesystem error text instead of a finding.
             fs::create_symlink(folder / "loop", folder / "loop");
             requirements.fuseDevice = folder / "loop";
         },
         std::nullopt,
         {"fetchInstalledExtensions failed: " + (m_folder.path() / "loop").string() +
          ": Too many levels of symbolic links"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // The fixture's requirements are saved here and restored at the end, so each case changes
        // only its own copy of the settings.
        const auto saved = m_requirements;
        each.change(m_requirements, m_folder.path());
        // Only the lines written after this point belong to the current case.
        const auto before = logged().size();
        auto extension = status();
        // runToEnd drives the manual executor until the task finishes. Its value is empty if the
        // task never produced a result, which the assertion rules out; the result itself is the
        // optional answer.
        const auto answer = testing::runToEnd(m_executor, extension.isEnabled()).value;
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, each.enabled);
        const auto lines = logged();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  each.logged);
        // Asked again, as the model does every few seconds, with nothing changed: the log says nothing more.
        EXPECT_EQ(testing::runToEnd(m_executor, extension.isEnabled()).value, answer);
        // The same line count before and after shows that unchanged findings are logged once, not
        // on every check.
        EXPECT_EQ(logged().size(), lines.size());
        m_requirements = saved;
        // The "a helper nobody may run" case rewrote the helper as owner_read, so it is written
        // again with owner_all.
        program(m_requirements.mountTool);
    }
}

// helpPage takes findings as given rather than checking the files, so each outcome can be chosen
// freely. The findings go, in order, to the rows for the mount helper, the FUSE device and
// fusermount3.
TEST_F(ExtensionStatusTests, TheHelpPageSaysWhatIsInPlaceAndHowToGetTheRest) {
    // The angle brackets test HTML escaping: they must appear on the page as &lt; and &gt;.
    m_requirements.mountTool = "/opt/<tandalo>/mount-tandalo";
    const FuseExtensionStatus::Findings findings{
        {Outcome::met, ""},
        {Outcome::unmet, "/dev/fuse is missing: the kernel's FUSE module is not loaded."},
        {Outcome::unknown, "/usr/bin/fusermount3: Input/output error"},
    };
    const auto page = status().helpPage(findings);
    // Each expectation is searched for anywhere in the page, so their order on the page is not
    // checked.
    const std::vector<std::string> expectations{
        "<title>How Tandalo shows devices as folders</title>",
        "<li class=\"met\"><strong>The mount helper</strong>, "
        "<code>/opt/&lt;tandalo&gt;/mount-tandalo</code>: "
        "in place.</li>",
        "<li class=\"unmet\"><strong>The FUSE device</strong>, <code>/dev/null</code>: /dev/fuse is missing: "
        "the "
        "kernel's FUSE module is not loaded. Load the kernel's FUSE module, for example with <code>sudo "
        "modprobe fuse</code>.",
        "<code>" + (m_folder.path() / "fusermount3").string() +
            "</code>: it could not be checked (/usr/bin/fusermount3: Input/output error).</li>"};
    for (const auto& expected : expectations) {
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\nin\n" << page;
    }
}

TEST_F(ExtensionStatusTests, OpeningTheSettingsOpensThePageOrElseShowsItsFolder) {
    auto extension = status();
    const auto page = m_folder.path() / "cache" / "tandalo" / "enable-tandalo-folders.html";
    ASSERT_EQ(extension.helpPagePath(), page);
    extension.openSettings();
    // This lets any work openSettings left on the executor finish before the calls are checked.
    m_executor.runUntilIdle();
    EXPECT_EQ(m_log.entries(), std::vector<std::string>{"workspace: open file://" + page.string()});
    std::ifstream written(page);
    // The written page must match the page built from a fresh check, so it reflects the findings
    // at the moment it was opened.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              extension.helpPage(extension.check()));

    m_log.clear();
    // When the fake workspace refuses to open the page, the expected log holds the open attempt
    // and then a request to show the page's folder.
    m_workspace.opens = false;
    extension.openSettings();
    m_executor.runUntilIdle();
    EXPECT_EQ(m_log.entries(), (std::vector<std::string>{"workspace: open file://" + page.string(),
                                                         "workspace: show " + page.parent_path().string()}));

    m_log.clear();
    // A plain file used as the cache home cannot have folders made under it. The page is therefore
    // not written, nothing is opened or shown, and the failure is only logged.
    std::ofstream(m_folder.path() / "file") << "in the way";
    m_environment.set("XDG_CACHE_HOME", (m_folder.path() / "file").string());
    extension.openSettings();
    m_executor.runUntilIdle();
    EXPECT_TRUE(m_log.entries().empty());
    EXPECT_TRUE(logged().back().starts_with("the page on switching the file system on was not written: "));
}

} // namespace
} // namespace tandalo::app
