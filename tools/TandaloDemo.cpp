// The demo: the bus service with the demo's phone in this process, and the application, tandalo, in
// another, which mounts the phone through mount-tandalo as it would a phone plugged into the computer.
//   tandalo-demo [<folder>]            until Ctrl-C: the application mounts the phone in <folder>
//                                      (~/Tandalo by default); Ctrl-C quits it, which unmounts
//   tandalo-demo --smoke               headless: the application starts, shows the phone and quits
//   tandalo-demo --selftest [<folder>] headless: a person's afternoon with two phones, step by step
//   tandalo-demo --measure [<folder>]  headless: plug to folder, memory at rest and while copying, cp
//   tandalo-demo --updates             headless: update checks against a feed server of its own, friendly
//                                      and hostile
//   tandalo-demo --desktop             headless: statfs as df, stat -f and gio read it, unmounts by
//                                      fusermount3 and the Eject button that last, a quit while busy
//   --programs <folder>                runs the application (and the tools it names) from the folder, such
//                                      as an installed bin, rather than from beside this program
//   tandalo-demo --quits <count>       headless: the application quits at random moments, <count> times,
//                                      with the phone mounted or mounting and its feed being fetched
// Headless runs give the application a private session bus whose notification server is this program,
// and see and press the application's window through its test channel (TANDALO_TEST_CONTROL).
#include "tools/DemoSession.h"
#include "tools/StopSignals.h"

#include "platform/busservice/BusProtocol.h"
#include "platform/foundation/MountInfo.h"
#include "simulation/DemoPhone.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tandalo::demo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How soon a phone whose mount helper died must be mounted again.
constexpr auto deadMountLimit = 2s;

void showsThePhone(Steps& steps, const Session& session, const std::string& serial,
                   std::chrono::milliseconds limit = 20s) {
    // Waits up to the limit for the phone's row, by default 20 s and 10 s after a restart, then
    // refuses a row whose state, field 2, is "hidden". The step's text quotes field 1, the name
    // shown, followed by that state.
    steps.run("the application shows the phone", [&] {
        waitFor("the phone's row", limit, [&] { return session.row(serial).has_value(); });
        const auto fields = *session.row(serial);
        if (fields[2] == "hidden") {
            throw Failure("the model lists the phone, the window does not show it");
        }
        return joined("\"", fields[1], "\", ", fields[2]);
    });
}

/// Throws when a token file of the phone is left beside the folders once its mount is gone.
void refuseTokensLeft(const Session& session, const std::string& serial) {
    // Token files live under the mount root's ".tandalo" folder at any depth; a file counts as
    // left when its lowercased name begins with the lowercased serial, so for serial "CaseX" a
    // file "CASEX1" counts too.
    const auto tokens = session.mountRoot() / ".tandalo";
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
        return text;
    };
    // With no token folder nothing can be left, and returning here also keeps the recursive
    // iterator below from being built on a missing path, which would throw.
    if (!fs::exists(tokens)) {
        return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(tokens)) {
        if (entry.is_regular_file() && lower(entry.path().filename().string()).starts_with(lower(serial))) {
            throw Failure(joined(entry.path().string(), " is left"));
        }
    }
}

// Quitting passes only when three things hold: the application exits with status 0, the bus
// service is left with no clients, and no mount remains under the run's mount root. An empty
// status means the application did not end at all.
void quits(Steps& steps, Session& session) {
    steps.run("quit", [&] {
        const auto status = session.stopApplication();
        if (!status || *status != 0) {
            throw Failure(status ? joined("the application ended with ", *status)
                                 : "the application did not end");
        }
        // A mount still under way when the application quit ends with its helper, which then lets go.
        if (!session.service().waitForClients(0)) {
            throw Failure("a process still holds a device");
        }
        // Only the first leftover mount is named in the failure, which is enough to point at it.
        if (const auto left = mountsInside(session.mountRoot()); !left.empty()) {
            throw Failure(joined("mounts are left, on ", left.front()));
        }
        return std::string("the application ended, nothing is mounted and no process holds a device");
    });
}

} // namespace

// Plugs one phone, starts the application, checks the phone's row and the autostart entry, and
// quits. It then starts the application again on unreadable preferences and checks that the row
// still appears and that quitting still works.
void smokeTest(Session& session) {
    Steps steps(session);
    const auto serial = session.devices().plug({"phone", session.serial("SMOKE")});
    session.startApplication();
    showsThePhone(steps, session, serial);
    steps.run("launch at login starts this application", [&] {
        const auto program = (session.tools() / "tandalo").string();
        waitFor("the autostart entry", 10s, [&] {
            // The program must sit on a whole line of its own, with a newline on both sides, so a
            // TryExec naming a longer path that merely begins with this one does not pass.
            return session.autostartEntry().find("\nTryExec=" + program + "\n") != std::string::npos;
        });
        return joined("the autostart entry starts ", program);
    });
    quits(steps, session);
    // Preferences that cannot be read (FIFOs that nobody writes) are defaults: the start neither hangs on
    // them nor keeps the application from quitting.
    steps.run("FIFOs in place of the preferences", [&] {
        session.replacePreferencesByFIFOs();
        return std::string("the application starts again on them");
    });
    // The preferences are left as they are so the FIFOs placed by the previous step are what this
    // start reads, with the shorter 10 s limit for the row.
    session.startApplication({}, Session::Settings::leftAsTheyAre);
    showsThePhone(steps, session, serial, 10s);
    quits(steps, session);
    std::cout << "smoke test passed" << std::endl;
}

// Each step builds on the state the previous one left: one phone, then its helper killed, a second
// phone, phones with awkward names and serials, twins, and an unplug during a copy. The run ends
// with a quit and a check of the log. The first phone's storage id is the one every later lookup
// on that phone uses.
void selfTest(Session& session) {
    Steps steps(session);
    const auto first = session.devices().plug({"phone", session.serial("FIRST"), "video-size=48M"});
    const auto phone = session.devices().phone(first);
    const auto storage = phone->storages().front().id;
    fs::path folder;
    session.startDesktop();
    session.startApplication();
    showsThePhone(steps, session, first);
    steps.run("its folder appears", [&] {
        folder = session.waitForMount(first);
        return joined(folder.string(), " is a mount of mount-tandalo");
    });
    // The name shown in the row is read while the row exists, because the notification checked
    // after the unplug is matched against it.
    const fs::path top = topOfStorage(folder);
    const auto firstName = session.row(first)->at(1);
    steps.run("ls", [&] {
        std::string names;
        for (const auto& entry : fs::directory_iterator(top)) {
            names += entry.path().filename().string() + (entry.is_directory() ? "/ " : " ");
        }
        return names;
    });
    steps.run("read a photo", [&] {
        // The file read through the mount must equal the demo phone's first photo, byte for byte.
        const auto bytes = readFile(top / "DCIM/Camera/IMG_20261201.jpg");
        if (bytes != simulation::DemoPhone::photoBytes(1)) {
            throw Failure("the bytes differ from the phone's");
        }
        return joined(bytes.size(), " bytes, identical to the phone's");
    });
    steps.run("copy a file in", [&] {
        // 26 bytes of text plus 300000 'x' bytes makes 300026 bytes, large enough to need several
        // writes through the kernel.
        const std::string copied = "copied through the kernel\n" + std::string(300000, 'x');
        writeFile(top / "Download/copied.txt", copied);
        const auto handle = phone->find(storage, "Download/copied.txt");
        if (!handle || phone->contentsText(*handle) != copied) {
            throw Failure("the phone does not hold the same bytes");
        }
        return joined(copied.size(), " bytes now on the phone");
    });
    steps.run("df", [&] {
        struct statvfs figures {};
        if (::statvfs(folder.c_str(), &figures) != 0) {
            throw Failure(joined("statvfs: ", std::strerror(errno)));
        }
        // The free block count is widened before it is multiplied by the fragment size, so large
        // volumes do not overflow; 1000000 blocks of 4096 bytes shift down by 20 to 3906 MiB.
        return joined((static_cast<unsigned long long>(figures.f_bavail) * figures.f_frsize) >> 20,
                      " MiB free");
    });
    steps.run("its mount-tandalo is killed", [&] {
        // The one helper of this run's own folder, and no other process.
        const auto helpers = mountHelpersIn(session.mountRoot());
        // Only the first phone is mounted at this point, so exactly one helper serves the run's
        // mount root; any other count means the wrong process could be killed.
        if (helpers.size() != 1) {
            throw Failure(joined(helpers.size(), " mount helpers serve the phones of this run"));
        }
        const auto killed = helpers.front();
        if (::kill(killed, SIGKILL) != 0) {
            throw Failure(joined("kill ", killed, ": ", std::strerror(errno)));
        }
        const auto started = Clock::now();
        // The wait ends only when the row names the same folder again and exactly one helper
        // serves it. That helper must have a pid other than the killed one, and stat must succeed
        // on the folder, so a folder whose server is gone does not pass.
        waitFor("the dead mount taken down and the phone mounted again", deadMountLimit, [&] {
            const auto shown = session.mountedFolder(first);
            const auto serving = mountHelpersIn(session.mountRoot());
            struct stat status {};
            return shown && *shown == folder && serving.size() == 1 && serving.front() != killed &&
                   ::stat(folder.c_str(), &status) == 0;
        });
        const auto took = std::chrono::duration<double>(Clock::now() - started).count();
        // The same storage top is read through the new helper, which shows the path did not change
        // across the remount.
        if (readFile(top / "DCIM/Camera/IMG_20261201.jpg") != simulation::DemoPhone::photoBytes(1)) {
            throw Failure("the photo reads differently through the new mount");
        }
        return joined("process ", killed, " killed; mounted again on ", folder.filename().string(), " ",
                      std::fixed, std::setprecision(2), took, " s later");
    });
    const auto second =
        session.devices().plug({"phone", session.serial("SECOND"), "product=Pixel 7", "vendor=Google"});
    fs::path secondFolder;
    steps.run("a second phone is plugged in", [&] {
        secondFolder = session.waitForMount(second);
        if (secondFolder == folder) {
            throw Failure("both phones share a folder");
        }
        return joined(secondFolder.string(), " beside ", folder.filename().string());
    });
    steps.run("eject it with the window's eject button", [&] {
        session.press(second, "eject");
        // Ejecting must both unmount the folder and remove it; the row then shows "unmounted" in
        // field 2 and offers a mount action in field 4.
        waitFor("the unmount", 20s, [&] { return !isMountedOn(secondFolder) && !fs::exists(secondFolder); });
        waitFor("the row offering Mount", 10s, [&] {
            const auto fields = session.row(second);
            return fields && (*fields)[2] == "unmounted" && (*fields)[4].find("mount") != std::string::npos;
        });
        refuseTokensLeft(session, second);
        return joined(secondFolder.filename().string(),
                      " unmounted and its folder and token file removed; the row offers Mount");
    });
    // Phones are plugged at once, without waiting between them: two serials that differ only in
    // letter case, one whose name is too long for a folder, and one whose name carries an escape
    // sequence and a bell.
    steps.run("phones whose serials differ in letter case, and phones with any name", [&] {
        const auto upper = session.devices().plug({"phone", session.serial("CaseX"), "product=Case Phone"});
        const auto lower = session.devices().plug({"phone", session.serial("casex"), "product=Case Phone"});
        std::string longName;
        for (int character = 0; character < 300; ++character) {
            // After the loop the name holds 300 characters of three UTF-8 bytes each.
            longName += "\u540D"; // three bytes: 900 in all, where a folder's name may have 255
        }
        const auto named = session.devices().plug({"phone", session.serial("LONG"), "product=" + longName});
        const auto noisy =
            session.devices().plug({"phone", session.serial("NOISY"), "product=Bell\x1B[31m\x07 Phone"});
        std::map<std::string, fs::path> folders;
        for (const auto& serial : {upper, lower, named, noisy}) {
            folders[serial] = session.waitForMount(serial);
        }
        // The two serials differ only in case, so sharing a folder would mix their files.
        if (folders[upper] == folders[lower]) {
            throw Failure("two phones share the folder " + folders[upper].string());
        }
        // Each phone's files land on that phone.
        for (const auto& serial : {upper, lower}) {
            // Each folder gets a file holding its own serial, and each phone is then checked for
            // that exact text, so a write that lands on the wrong phone fails here.
            writeFile(topOfStorage(folders[serial]) / "Download/owner.txt", serial);
        }
        for (const auto& serial : {upper, lower}) {
            const auto owned = session.devices().phone(serial);
            const auto handle = owned->find(owned->storages().front().id, "Download/owner.txt");
            if (!handle || owned->contentsText(*handle) != serial) {
                throw Failure(serial + " does not hold the file written into its folder");
            }
        }
        std::string shortened;
        // 85 characters of three bytes make 255 bytes, so the expected folder name is the long
        // product name cut to whole characters that fit.
        for (int character = 0; character < 85; ++character) {
            shortened += "\u540D";
        }
        if (folders[named].filename() != shortened) {
            throw Failure("the long name's folder is " + folders[named].filename().string());
        }
        // The expected name keeps the printable "[31m" and leaves single spaces where the escape
        // and the bell were; the row and the folder must both show it.
        const std::string clean = "Bell [31m Phone";
        if (folders[noisy].filename() != clean || session.row(noisy)->at(1) != clean) {
            throw Failure("the name with control characters is shown as " + session.row(noisy)->at(1) +
                          " in " + folders[noisy].filename().string());
        }
        // The other one of the pair stays, mounted and serving its own files.
        const auto unplugged = session.devices().run({"unplug", upper});
        if (!unplugged.succeeded) {
            throw Failure(unplugged.text);
        }
        waitFor("the row's removal", 10s, [&] { return !session.row(upper).has_value(); });
        if (session.mountedFolder(lower) != folders[lower] ||
            readFile(topOfStorage(folders[lower]) / "Download/owner.txt") != lower) {
            throw Failure(lower + " lost its mount when " + upper + " was unplugged");
        }
        return joined(folders[upper].filename().string(), " and ", folders[lower].filename().string(),
                      ", each with its own files; a folder of ", folders[named].filename().string().size(),
                      " bytes; \"", clean, "\"");
    });
    steps.run("two phones with one serial number", [&] {
        const auto serialSetting = session.serial("TWIN");
        // The plug argument is a setting; the text after its first '=' is the serial number the
        // rows are keyed by.
        const auto serial = serialSetting.substr(serialSetting.find('=') + 1);
        // The second comes while the first is mounted, which keeps its row and folder.
        const auto one = session.devices().plug({"phone", serialSetting, "product=Twin Phone"});
        // The first twin is waited for by the plain serial, since it comes alone and its row takes
        // that id.
        const auto firstFolder = session.waitForMount(serial);
        const auto two = session.devices().plug({"phone", serialSetting, "product=Twin Phone"});
        // The pair's rows by id: the serial number, with "@<place on the bus>" for a phone told apart so.
        const auto mountedTwins = [&] {
            std::map<std::string, fs::path> mounted;
            for (const auto& fields : session.rowFields()) {
                if ((fields[0] == serial || fields[0].starts_with(serial + "@")) &&
                    fields[2].starts_with("mounted ")) {
                    mounted[fields[0]] = fields[2].substr(8);
                }
            }
            return mounted;
        };
        std::map<std::string, fs::path> folders;
        // Both rows must report a folder, and each folder must really be mounted, before the pair
        // is compared.
        waitFor("both phones mounted", 20s, [&] {
            folders = mountedTwins();
            return folders.size() == 2 &&
                   std::ranges::all_of(folders, [](const auto& each) { return isMountedOn(each.second); });
        });
        // The map holds exactly two ids here, so begin and rbegin are the two different rows.
        if (folders.begin()->second == folders.rbegin()->second) {
            throw Failure("the two phones share the folder " + folders.begin()->second.string());
        }
        // The plain serial must still be the first phone's row with the folder it had before the
        // twin came.
        if (folders[serial] != firstFolder) {
            throw Failure("the first phone left its folder when the second came");
        }
        const auto shown =
            joined(folders.begin()->first, " in ", folders.begin()->second.filename().string(), " and ",
                   folders.rbegin()->first, " in ", folders.rbegin()->second.filename().string());
        // A folder keeps its phone's files when its owner.txt still reads as the row id written
        // into it below.
        const auto ownFiles = [&](std::string_view when) {
            for (const auto& [id, folder] : folders) {
                if (readFile(topOfStorage(folder) / "Download/owner.txt") != id) {
                    throw Failure(joined(folder.string(), " no longer shows its phone's files ", when));
                }
            }
        };
        // What is written into a row's folder lands on one phone, a different one for each row.
        for (const auto& [id, folder] : folders) {
            writeFile(topOfStorage(folder) / "Download/owner.txt", id);
        }
        // Maps each phone's plug name to the row id whose folder wrote its file. This is how a row
        // is tied to a physical phone when the twins share a serial, and a phone holding no file
        // means both folders wrote to the other one.
        std::map<std::string, std::string> rowOf;
        for (const auto& name : {one, two}) {
            const auto owned = session.devices().phone(name);
            const auto handle = owned->find(owned->storages().front().id, "Download/owner.txt");
            if (!handle) {
                throw Failure(name + " holds none of the files written into the two folders");
            }
            rowOf[name] = owned->contentsText(*handle);
        }
        // Another change of the bus: a third phone comes and goes.
        const auto third = session.devices().plug({"phone", session.serial("THIRD")});
        session.waitForMount(third);
        const auto thirdGone = session.devices().run({"unplug", third});
        if (!thirdGone.succeeded) {
            throw Failure(thirdGone.text);
        }
        waitFor("the third phone's row removal", 10s, [&] { return !session.row(third).has_value(); });
        // A third phone coming and going changes the bus; the twins' ids and folders must stay
        // exactly as they were.
        if (mountedTwins() != folders) {
            throw Failure("the pair's rows changed when another phone came and went");
        }
        ownFiles("after another phone came and went");
        // The first goes: the second, told apart by its place, keeps that id and its folder while it stays.
        const auto unplugged = session.devices().run({"unplug", one});
        if (!unplugged.succeeded) {
            throw Failure(unplugged.text);
        }
        // The unplugged phone's row is found through rowOf, because which id it had depends on
        // which phone the application told apart by place.
        waitFor("the unplugged phone's row removal", 10s,
                [&] { return !session.row(rowOf[one]).has_value(); });
        const auto stays = rowOf[two];
        if (session.mountedFolder(stays) != folders[stays]) {
            throw Failure(stays + " lost its mount when the other phone of its serial number was unplugged");
        }
        // The removed row's folder is dropped, so ownFiles checks only the twin that stays.
        folders.erase(rowOf[one]);
        ownFiles("after the other phone was unplugged");
        return joined(shown, ", each with its own files; ", stays,
                      " stays mounted after another phone came and went and its twin was unplugged");
    });
    steps.run("unplug the first phone during a copy", [&] {
        // 256 blocks of 1 MiB make a 256 MiB copy. That is large enough for the unplug below to
        // come while it is still being written.
        constexpr std::size_t blocks = 256;
        std::atomic<bool> copying = true;
        std::atomic<std::size_t> written = 0;
        bool failed = false;
        {
            // Each block is flushed so the bytes go through the mount as they are written. The
            // loop stops at the first failed write, and the close's result decides whether the
            // copy failed.
            std::jthread writer([&] {
                std::ofstream stream(top / "Download/big.bin", std::ios::binary | std::ios::trunc);
                const std::string block(1 << 20, 'b');
                for (std::size_t index = 0; index < blocks && stream; ++index) {
                    stream.write(block.data(), static_cast<std::streamsize>(block.size()));
                    stream.flush();
                    written += block.size();
                }
                stream.close();
                failed = !stream;
                copying = false;
            });
            // 20U << 20 is 20971520 bytes; the wait also ends if the writer finished or failed
            // before reaching that.
            waitFor("20 MiB written", 30s, [&] { return written >= (20U << 20) || !copying; });
            std::this_thread::sleep_for(300ms); // the data reaches the phone, whose last write is then recent
            const auto unplugged = session.devices().run({"unplug", first});
            if (!unplugged.succeeded) {
                throw Failure(unplugged.text);
            }
        } // the copy has ended
        if (failed) {
            return joined("the copy failed after ", written >> 20, " MiB, as it must");
        }
        // A copy that says it succeeded must be whole on the phone.
        const auto handle = phone->find(storage, "Download/big.bin");
        if (!handle || phone->contents(*handle).size() != blocks << 20) {
            throw Failure("the copy reported success, but the phone does not hold the whole file");
        }
        return std::string("the copy had ended, whole, before the phone was pulled out");
    });
    steps.run("a warning says so", [&] {
        std::string warning;
        waitFor("the notification", 10s, [&] {
            for (const auto& summary : session.notifications().summaries()) {
                // The summary must match exactly, built from the name read before the phone's row
                // went away.
                if (summary == firstName + " was unplugged during a copy") {
                    warning = summary;
                    return true;
                }
            }
            return false;
        });
        return joined("\"", warning, "\"");
    });
    steps.run("its folder is clean", [&] {
        // The unplugged phone's folder must be unmounted and removed, its row gone, and no token
        // file of its serial left.
        waitFor("the folder's removal", 20s, [&] { return !isMountedOn(folder) && !fs::exists(folder); });
        waitFor("the row's removal", 10s, [&] { return !session.row(first).has_value(); });
        refuseTokensLeft(session, first);
        return joined(folder.filename().string(),
                      " unmounted and removed with its token file; the window lists it no more");
    });
    quits(steps, session);
    steps.run("the programs' log reads plainly", [&] {
        std::ifstream log(session.logPath());
        std::string previous;
        std::size_t lines = 0;
        // Each line is compared with the one just before it, because previous is updated in the
        // loop's increment, so only consecutive repeats fail.
        for (std::string line; std::getline(log, line); previous = line, ++lines) {
            if (line.starts_with("This plugin does not support")) {
                throw Failure(joined("the log holds the platform plugin's \"", line, "\""));
            }
            // A line ending in the two characters backslash and n means a newline was written out
            // as text rather than ending the line.
            if (line.ends_with("\\n")) {
                throw Failure(joined("a log line ends in a written-out newline: ", line));
            }
            if (line == previous) {
                throw Failure(joined("the same log line twice: ", line));
            }
        }
        return joined(lines, " lines, each said once, none of them noise");
    });
    std::cout << "self-test passed" << std::endl;
}

namespace {

/// What happens to the phones, in plain lines for the person at the terminal: told from the bus (plugged,
/// unplugged), the mount table (mounted at, unmounted) and the application's log (a copy cut short).
class PhoneReport {
public:
    // All three records start empty, so the first look reports every plugged phone and every mount
    // already present as new.
    explicit PhoneReport(Session& session) : m_session(session) {}

    void look() {
        lookAtTheBus();
        lookAtTheMounts();
        lookAtTheLog();
    }

private:
    void lookAtTheBus() {
        // Each line of the bus list starts with the phone's name up to the first space, and an
        // unplugged phone's line ends in " unplugged".
        std::istringstream list(m_session.devices().run({"list"}).text);
        for (std::string line; std::getline(list, line);) {
            const auto name = line.substr(0, line.find(' '));
            const bool plugged = !line.ends_with(" unplugged");
            const auto known = m_plugged.find(name);
            // A phone seen for the first time is reported only when plugged; a known one is
            // reported only when its state changed.
            if (known == m_plugged.end() ? plugged : known->second != plugged) {
                std::cout << "phone " << name << (plugged ? " plugged in" : " unplugged") << std::endl;
            }
            m_plugged[name] = plugged;
        }
    }

    void lookAtTheMounts() {
        // Comparing the mount sets both ways gives the folders newly mounted and those gone since
        // the last look.
        const auto now = mountsInside(m_session.mountRoot());
        const std::set<fs::path> mounted(now.begin(), now.end());
        for (const auto& folder : mounted) {
            if (!m_mounted.contains(folder)) {
                std::cout << "mounted at " << folder.string() << std::endl;
            }
        }
        for (const auto& folder : m_mounted) {
            if (!mounted.contains(folder)) {
                std::cout << "unmounted " << folder.string() << std::endl;
            }
        }
        m_mounted = mounted;
    }

    // Reading resumes at the offset reached last time, so each log line is handled once.
    void lookAtTheLog() {
        std::ifstream log(m_session.logPath());
        log.seekg(m_logRead);
        constexpr std::string_view cutShort = " was unplugged during a copy onto it";
        // A last line without its newline may still be being written; getline then hits end of
        // file, the line is not counted, and it is read whole next time.
        for (std::string line; std::getline(log, line) && !log.eof();) {
            // The offset advances by the line plus its newline, so the next seek lands at the
            // start of the following line.
            m_logRead += static_cast<std::streamoff>(line.size() + 1);
            if (const auto at = line.find(cutShort); at != std::string::npos && line.ends_with(cutShort)) {
                // The phone's name is the word just before the matched text: for "copy: Pixel was
                // unplugged during a copy onto it" it reports "Pixel".
                const auto start = line.rfind(' ', at - 1) + 1;
                std::cout << "a copy onto " << line.substr(start, at - start)
                          << " was cut short: the phone was unplugged while a file was written to it"
                          << std::endl;
            }
        }
    }

    Session& m_session;
    std::map<std::string, bool> m_plugged;
    std::set<fs::path> m_mounted;
    std::streamoff m_logRead = 0;
};

void interactive(Session& session, tandalo::tools::StopSignals& stopSignals) {
    // One phone with the default settings is plugged in before the application starts, so it finds
    // the phone when it first looks.
    const auto serial = session.devices().plug({"phone"});
    session.startApplication();
    const auto busctl = (session.tools() / "tandalo-busctl").string();
    std::cout << "The application runs with a simulated phone (" << serial << "); it mounts it in "
              << session.mountRoot().string() << ".\nTry, in another terminal:\n"
              << "  ls -la '" << session.mountRoot().string() << "'/*\n"
              << "and change the bus while it runs:\n"
              << "  export " << busservice::socketVariable << "=" << session.service().socketPath().string()
              << "\n"
              << "  " << busctl << " add " << serial << " DCIM/Camera/IMG_0001.jpg size=2M\n"
              << "  (a photo taken on the phone: it shows in its folder within seconds)\n"
              << "  " << busctl << " plug phone serial=SECOND\n"
              << "  " << busctl << " unplug " << serial << "\n"
              << "Press Ctrl-C to quit the application (which unmounts) and stop the bus service.\n"
              << "What the programs log goes to " << session.logPath().string() << "." << std::endl;
    PhoneReport report(session);
    // Every 200 ms until a stop signal, the report is brought up to date and the application is
    // checked for having ended on its own.
    while (!stopSignals.waitForStop(200ms)) {
        report.look();
        int status = 0;
        // A non-blocking wait that returns the application's pid means it has ended and has now
        // been reaped, so the function returns without stopping it again.
        if (::waitpid(session.application(), &status, WNOHANG) == session.application()) {
            std::cout << "the application ended" << std::endl;
            return;
        }
    }
    // On a stop signal the application is stopped, and a last look reports the unmounts its
    // quitting caused.
    const auto status = session.stopApplication();
    report.look();
    std::cout << (status && *status == 0 ? "the application quit and unmounted\n"
                                         : "the application did not quit\n");
}

// Returns 2, which main hands on as the exit status for bad arguments and for help.
int usage(const char* problem) {
    std::cerr << "tandalo-demo: " << problem
              << "\nusage: tandalo-demo [--smoke | --selftest | --measure | --updates | --desktop | --quits "
                 "<count>] "
                 "[--programs <folder>] [<folder>]\n"
              << "  runs the application with a simulated phone, mounted in <folder> (by default ~/Tandalo,\n"
              << "  and a temporary folder for the headless runs)\n";
    return 2;
}

} // namespace
} // namespace tandalo::demo

// Parses the mode and folders, skips with status 77 when mounting is impossible or a headless run
// could disturb real mounts, then runs the chosen mode on a driver thread while the Qt event loop
// runs on this one.
int main(int argc, char** argv) {
    using namespace tandalo::demo;
    Mode mode = Mode::interactive;
    int quits = 0;
    std::optional<fs::path> root;
    std::optional<fs::path> programs;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // A "--programs" given as the last argument has no folder after it, so it falls through to
        // the unknown-option case.
        if (argument == "--programs" && index + 1 < argc) {
            programs = fs::absolute(argv[++index]);
        } else if (argument == "--smoke") {
            mode = Mode::smokeTest;
        } else if (argument == "--selftest") {
            mode = Mode::selfTest;
        } else if (argument == "--measure") {
            mode = Mode::measure;
        } else if (argument == "--updates") {
            mode = Mode::updateChecks;
        } else if (argument == "--desktop") {
            mode = Mode::desktopChecks;
        } else if (argument == "--quits") {
            mode = Mode::quitStress;
            // The count must parse as a positive number, so "--quits 0" or "--quits x" is refused;
            // the count is then consumed by the extra increment.
            if (index + 1 >= argc || (quits = std::atoi(argv[index + 1])) <= 0) {
                return usage("--quits needs a count");
            }
            ++index;
        } else if (argument == "-h" || argument == "--help") {
            return usage("runs the application with a simulated phone");
        } else if (!argument.empty() && argument[0] == '-') {
            return usage(("unknown option \"" + argument + "\"").c_str());
        } else if (root) {
            return usage("more than one folder given");
        } else {
            root = fs::absolute(argument);
        }
    }
    // Only the interactive mode gets ~/Tandalo by default; the headless modes leave the root empty
    // for the session to choose.
    if (!root && mode == Mode::interactive) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return usage("HOME is not set; give a folder");
        }
        root = fs::path(home) / "Tandalo";
    }
    // These modes mount phones and need /dev/fuse opened for reading and writing; 77 is the
    // conventional "skipped" exit status for test runners.
    if ((mode == Mode::selfTest || mode == Mode::measure || mode == Mode::desktopChecks ||
         mode == Mode::quitStress) &&
        ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::cout << "skipped: /dev/fuse cannot be opened, so nothing can be mounted here" << std::endl;
        return 77;
    }
    // Without a mount namespace of its own, any "fuse.tandalo" mount already on the system makes a
    // headless run skip.
    if (mode != Mode::interactive && !isolateMounts()) {
        // The application unmounts every phone of its user when it quits: without a namespace of its own,
        // a headless run must not start where someone's phones are mounted.
        for (const auto& mount : platform::MountInfo::read()) {
            if (mount.fileSystemType == "fuse.tandalo") {
                std::cout << "skipped: " << mount.mountPoint.string()
                          << " is mounted, and the test's application "
                          << "would unmount it when it quits (run as root to keep it apart)" << std::endl;
                return 77;
            }
        }
    }
    QCoreApplication application(argc, argv);
    // The recorder lives on this thread, whose event loop answers notification calls on the bus
    // while the driver thread waits for them.
    NotificationRecorder notifications; // on the event loop's thread, which answers the bus
    // Stop signals are installed only for the interactive mode; the headless modes end by
    // themselves.
    std::optional<tandalo::tools::StopSignals> stopSignals;
    if (mode == Mode::interactive) {
        stopSignals.emplace();
    }
    int result = 1;
    // The session and the chosen mode run here, so the Qt event loop stays free on the main
    // thread; result becomes 0 only when the mode returns without throwing.
    std::thread driver([&] {
        try {
            Session session(mode, root, notifications, programs);
            if (mode == Mode::smokeTest) {
                smokeTest(session);
            } else if (mode == Mode::selfTest) {
                selfTest(session);
            } else if (mode == Mode::measure) {
                measure(session);
            } else if (mode == Mode::updateChecks) {
                updateChecks(session);
            } else if (mode == Mode::desktopChecks) {
                desktopChecks(session);
            } else if (mode == Mode::quitStress) {
                quitStress(session, quits);
            } else {
                interactive(session, *stopSignals);
            }
            result = 0;
        } catch (const std::exception& error) {
            std::cerr << "tandalo-demo: " << error.what() << std::endl;
        }
        // The quit is queued to the event loop's thread; if it is posted before exec starts, it
        // still runs once the loop begins, so a quick failure does not leave the program waiting.
        QMetaObject::invokeMethod(
            &application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    // exec returns only after the driver queued the quit, so this join waits at most for the
    // driver to finish unwinding.
    driver.join();
    return result;
}
