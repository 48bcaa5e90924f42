// The headless run of what a desktop's own programs do to the application's phones: the sizes every
// reader of statfs computes, unmounts made by another program or by the window's Eject button that last
// while other phones come and go, and a quit while a process still works inside a phone's folder.
#include "platform/foundation/ChildProcess.h"
#include "tools/DemoSession.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a desktop session through what desktop programs do to two mounted phones. Both get the same
// set capacity and free space, and df, stat -f and gio must each report those figures. Then one
// phone is unmounted with fusermount3 -u and the other ejected from the window, and both must stay
// unmounted while a third phone mounts. Last, the application quits while cat sits inside the
// remounted first folder. Each check is a Steps step that returns a line of what it saw or throws
// Failure, and later steps rely on the folders the first step finds.
extern char** environ;

namespace tandalo::demo {

namespace {

using namespace std::chrono_literals;

// Not a whole number of megabytes: a reader that counts in another block size than the mount's is seen.
constexpr std::uint64_t capacity = 64ull << 30;
// The capacity is a whole 64 GiB, but the free space adds 12288 bytes: a multiple of 4096 yet not
// of 1 MiB, so a reader that rounds to megabytes prints a figure the comparison below rejects.
constexpr std::uint64_t freeSpace = (20ull << 30) + 3 * 4096;

/// What a program printed on standard output and whether it ended with status 0.
struct Ran {
    bool succeeded = false;
    std::string output;
};

// A negative status from runToEnd means the program never started, and that throws. Any other
// non-zero status comes back as a failed run, with its output kept for the message.
Ran runProgram(const std::vector<std::string>& arguments) {
    auto ran = platform::runToEnd(arguments);
    if (ran.status < 0) {
        throw Failure(joined(arguments.front(), " cannot be started"));
    }
    return {ran.status == 0, std::move(ran.output)};
}

/// The numbers in the text, in order.
std::vector<std::uint64_t> numbersIn(const std::string& text) {
    std::vector<std::uint64_t> numbers;
    std::string digits;
    // The appended newline flushes a number that ends the text. For example, "64 20" yields {64,
    // 20}.
    for (const char character : text + "\n") {
        if (std::isdigit(static_cast<unsigned char>(character)) != 0) {
            digits += character;
        } else if (!digits.empty()) {
            numbers.push_back(std::stoull(digits));
            digits.clear();
        }
    }
    return numbers;
}

// command -v succeeds only when the shell can resolve the name, so a missing reader can be skipped
// rather than failing the step.
bool hasProgram(const std::string& name) {
    return runProgram({"sh", "-c", "command -v " + name}).succeeded;
}

/// Throws unless the row shows the phone unmounted, offering Mount.
void expectUnmounted(const Session& session, const std::string& id, std::string_view how) {
    const auto fields = session.row(id);
    // Field 2 must read unmounted and field 4 must contain mount, the action the row offers.
    // Without a row, the message says "no row".
    if (!fields || (*fields)[2] != "unmounted" || (*fields)[4].find("mount") == std::string::npos) {
        throw Failure(joined("the phone ", how, " shows \"", fields ? (*fields)[2] : "no row", "\""));
    }
}

std::size_t count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

/// A process that works inside the folder until told to stop: cat, reading a pipe, with the folder as its
/// working folder, as a shell left there would.
class ProcessInside {
public:
    explicit ProcessInside(const fs::path& folder) {
        // O_CLOEXEC keeps the write end out of cat, so closing m_input in this process is enough
        // for cat to see the end of its input and exit.
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            throw Failure(joined("pipe: ", std::strerror(errno)));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // cat's working folder is the phone's folder, which is what keeps the mount busy while it
        // runs.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char program[] = "cat";
        char* argv[] = {program, nullptr};
        const int spawned = ::posix_spawnp(&m_pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[0]);
        m_input = pipe[1];
        // On a failed spawn there is no child to wait for, so only the write end is closed before
        // throwing.
        if (spawned != 0) {
            ::close(m_input);
            throw Failure(joined("cat cannot be started in ", folder.string(), ": ", std::strerror(spawned)));
        }
    }
    ~ProcessInside() { stop(); }
    ProcessInside(const ProcessInside&) = delete;
    ProcessInside& operator=(const ProcessInside&) = delete;

    /// Its input ends, and with it the process.
    void stop() {
        // Resetting m_input to -1 makes a second call, such as the destructor's after an explicit
        // stop(), do nothing. waitpid is retried on EINTR so cat is always reaped.
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

private:
    pid_t m_pid = 0;
    int m_input = -1;
};

/// Throws when a token file of the phone is left beside the folders.
void refuseTokenOf(const Session& session, const std::string& serial) {
    const auto tokens = session.mountRoot() / ".tandalo";
    // Without the token folder, no token can be left.
    if (!fs::exists(tokens)) {
        return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(tokens)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(serial)) {
            throw Failure(joined(entry.path().string(), " is left"));
        }
    }
}

} // namespace

void desktopChecks(Session& session) {
    Steps steps(session);
    const auto first = session.devices().plug({"phone", session.serial("FUSER")});
    const auto second =
        session.devices().plug({"phone", session.serial("EJECTED"), "product=Pixel 7", "vendor=Google"});
    for (const auto& serial : {first, second}) {
        const auto phone = session.devices().phone(serial);
        // The figures are set before the application starts, so the mount reports them from its
        // first statfs.
        phone->updateStorage(phone->storages().front().id, [](simulation::PhoneStorage& storage) {
            storage.maxCapacity = capacity;
            storage.freeSpace = freeSpace;
        });
    }
    session.startDesktop();
    session.startApplication();
    fs::path firstFolder;
    fs::path secondFolder;
    steps.run("both phones are mounted", [&] {
        firstFolder = session.waitForMount(first);
        secondFolder = session.waitForMount(second);
        return joined(firstFolder.filename().string(), " and ", secondFolder.filename().string());
    });

    steps.run("every reader of statfs finds the phone's storage", [&] {
        const auto folder = firstFolder.string();
        struct Reader {
            std::string name;
            std::vector<std::string> command;
            // Where the figures are among the numbers printed, and the block size they are counted in.
            std::function<std::pair<std::uint64_t, std::uint64_t>(const std::vector<std::uint64_t>&)> figures;
        };
        // df -B1 prints the header "1B-blocks Avail", whose "1" is number 0, so size and available
        // are numbers 1 and 2. stat -f prints block and available counts, which are multiplied by
        // the block size %S. gio prints bytes.
        const std::vector<Reader> readers{
            {"df",
             {"df", "-B1", "--output=size,avail", folder},
             [](const auto& numbers) { return std::pair(numbers.at(1), numbers.at(2)); }},
            {"stat -f",
             {"stat", "-f", "-c", "%b %a %S", folder},
             [](const auto& numbers) {
                 return std::pair(numbers.at(0) * numbers.at(2), numbers.at(1) * numbers.at(2));
             }},
            {"gio info -f",
             {"gio", "info", "-f", "-a", "filesystem::size,filesystem::free", folder},
             [](const auto& numbers) { return std::pair(numbers.at(0), numbers.at(1)); }},
        };
        std::string said;
        for (const auto& reader : readers) {
            // A missing program is noted in the step's line rather than failing it.
            if (!hasProgram(reader.command.front())) {
                said += joined(reader.name, " skipped (", reader.command.front(),
                               " is not installed; gio comes with libglib2.0-bin); ");
                continue;
            }
            const auto ran = runProgram(reader.command);
            if (!ran.succeeded) {
                throw Failure(joined(reader.name, " failed: ", ran.output));
            }
            const auto numbers = numbersIn(ran.output);
            const auto [total, available] = reader.figures(numbers);
            if (total != capacity || available != freeSpace) {
                throw Failure(joined(reader.name, " says ", total, " bytes with ", available,
                                     " free, where the ", "phone has ", capacity, " with ", freeSpace));
            }
            // total >> 30 prints 64 for the capacity above.
            said += joined(reader.name, " ", total >> 30, " GiB, ", available, " bytes free; ");
        }
        return said;
    });

    // Field 1 of a row is the phone's name, which the notification summaries quote.
    const auto firstName = session.row(first)->at(1);
    const auto secondName = session.row(second)->at(1);
    const auto mountedNotices = [&] {
        const auto summaries = session.notifications().summaries();
        return count(summaries, firstName + " is in your file manager") +
               count(summaries, secondName + " is in your file manager");
    };
    steps.run("fusermount3 -u unmounts the first phone", [&] {
        const auto ran = runProgram({"fusermount3", "-u", firstFolder.string()});
        if (!ran.succeeded) {
            throw Failure("fusermount3 -u failed: " + ran.output);
        }
        // The row's state and the folder's removal are waited for separately, and then no token of
        // the phone may be left.
        waitFor("the row offering Mount", 10s, [&] {
            const auto fields = session.row(first);
            return fields && (*fields)[2] == "unmounted";
        });
        waitFor("the folder's removal", 10s, [&] { return !fs::exists(firstFolder); });
        refuseTokenOf(session, first);
        return joined(firstFolder.filename().string(), " unmounted, its folder and token file removed");
    });
    steps.run("the window's Eject button ejects the second", [&] {
        session.press(second, "eject");
        // Eject counts only once the row reads unmounted and the folder is no longer a mount
        // point.
        waitFor("the row offering Mount", 20s, [&] {
            const auto fields = session.row(second);
            return fields && (*fields)[2] == "unmounted" && !isMountedOn(secondFolder);
        });
        return joined(secondFolder.filename().string(), " unmounted");
    });
    // Counted after both unmounts, so the notices of the first mounts do not count against the
    // next step.
    const auto noticesBefore = mountedNotices();
    steps.run("both stay unmounted while another phone comes and 5 s pass", [&] {
        // Plugging a third phone fires the same device change that mounts phones. Waiting for its
        // mount means the watch below starts after that change has been handled.
        const auto third = session.devices().plug({"phone", session.serial("THIRD"), "product=Third Phone"});
        // The change that mounts the third phone is the one that would have mounted the other two again.
        session.waitForMount(third);
        const auto watched = std::chrono::steady_clock::now();
        // Both rows are checked every 20 ms over 5 s of real time, so a remount that briefly
        // appears is still caught.
        while (std::chrono::steady_clock::now() - watched < 5s) {
            expectUnmounted(session, first, "unmounted with fusermount3 -u");
            expectUnmounted(session, second, "ejected with the window's button");
            std::this_thread::sleep_for(20ms);
        }
        if (isMountedOn(firstFolder) || isMountedOn(secondFolder)) {
            throw Failure("a phone the user unmounted is mounted again");
        }
        if (mountedNotices() != noticesBefore) {
            throw Failure("a phone the user unmounted was announced as mounted again");
        }
        const auto log = session.logTail(400);
        // Either text in the log would mean the application took a user's unmount for a failure.
        for (const auto* error : {"lost its server", "not mounted"}) {
            if (log.find(error) != std::string::npos) {
                throw Failure(joined("the log says \"", error, "\" of an unmount the user made"));
            }
        }
        return std::string("their rows offer Mount, no notification came and the log holds no error");
    });
    steps.run("the user mounts the first phone again", [&] {
        session.press(first, "mount");
        firstFolder = session.waitForMount(first);
        return joined("mounted on ", firstFolder.filename().string());
    });

    steps.run("a quit while a process works inside a phone's folder", [&] {
        // While cat is inside, the unmount is busy. The application must still end with status 0
        // and log that busy state.
        std::optional<ProcessInside> inside(std::in_place, firstFolder);
        const auto status = session.stopApplication();
        if (!status || *status != 0) {
            throw Failure(status ? joined("the application ended with ", *status)
                                 : "the application did not end");
        }
        const auto log = session.logTail(400);
        std::string busyLine;
        // Each line is scanned, and the last one naming both the serial and "busy" is kept. min()
        // covers a last line with no newline, where find returns npos.
        for (std::size_t start = 0; start < log.size();) {
            const auto end = std::min(log.find('\n', start), log.size());
            const auto line = log.substr(start, end - start);
            if (line.find(first) != std::string::npos && line.find("busy") != std::string::npos) {
                busyLine = line;
            }
            start = end + 1;
        }
        if (busyLine.empty()) {
            throw Failure("the log does not say that " + first + " was busy");
        }
        // Once cat leaves, the helpers must end, the folder and token go, and no mount may remain
        // under the mount root.
        inside->stop();
        waitFor("the helpers' end", 20s, [&] { return mountHelpersIn(session.mountRoot()).empty(); });
        waitFor("the folder's removal", 10s, [&] { return !fs::exists(firstFolder); });
        refuseTokenOf(session, first);
        if (const auto left = mountsInside(session.mountRoot()); !left.empty()) {
            throw Failure(joined("mounts are left, on ", left.front()));
        }
        return joined("once the process left, no helper serves, and ", firstFolder.filename().string(),
                      " and its token file are gone");
    });
    // Reached only when no step threw.
    std::cout << "desktop checks passed" << std::endl;
}

} // namespace tandalo::demo
