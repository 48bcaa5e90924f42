/*
 * Gives the mount tests plain system-call helpers that throw runtime_error carrying strerror text,
 * a seeded byte pattern with its SHA-256 in hex, a way to run programs and check that they exist,
 * and bounds on time. withinLimit runs work on a thread of its own and, after 60 s of real time,
 * calls a caller-supplied action that ends the mount, so the blocked work fails and the thread can
 * be joined. The two virtual-clock helpers run their work inside passTimeWhile, so the clock's
 * time-outs fire without real waiting and the virtual time taken can be checked.
 */
#include "tests/tools/MountedFolder.h"

#include "platform/foundation/ChildProcess.h"
#include "tests/support/PassingTime.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iomanip>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tandalo::tools::testing {

namespace {
// Each piece of work on a mount gets this long, in real time, before the mount is forced away.
constexpr std::chrono::seconds workLimit{60};
} // namespace

// Empty means FUSE is usable; callers can use the returned text as a skip reason.
std::string fuseUnavailableReason() {
    const int descriptor = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        return std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")";
    }
    ::close(descriptor);
    return {};
}

std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest length comes back through length, 32 bytes for SHA-256, which gives 64 lowercase
    // hex characters.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::ostringstream hex;
    for (unsigned int index = 0; index < length; ++index) {
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[index]);
    }
    return hex.str();
}

std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // uint32_t arithmetic wraps modulo 2^32, so the same seed always yields the same bytes; each
    // byte is taken from bits 16 to 23 of the state after each step.
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::string readThrough(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    std::string bytes;
    // 128 << 10 is 131072 bytes per read; the loop ends only on a read returning 0, so short reads
    // are simply followed by another read.
    std::vector<char> buffer(128 << 10);
    while (true) {
        const auto got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0) {
            const int error = errno;
            ::close(descriptor);
            throw std::runtime_error("read " + path + ": " + std::strerror(error));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return bytes;
}

void writeThrough(const std::string& path, const std::string& bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writes at most 1 << 20 bytes per call and continues after short writes; a return of 0 is
        // treated as an error so the loop cannot spin forever.
        const auto written =
            ::write(descriptor, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (written <= 0) {
            const int error = errno;
            ::close(descriptor);
            throw std::runtime_error("write " + path + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(descriptor) != 0) {
        throw std::runtime_error("close " + path + ": " + std::strerror(errno));
    }
}

void patchThrough(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    const auto written = ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // errno is saved before close, which could overwrite it; a close failure is reported ahead of
    // a failed or short pwrite.
    const int writeError = errno;
    if (::close(descriptor) != 0) {
        throw std::runtime_error("close " + path + ": " + std::strerror(errno));
    }
    if (written != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("pwrite " + path + ": " +
                                 (written < 0 ? std::strerror(writeError) : "short write"));
    }
}

std::set<std::string> namesIn(const std::string& path) {
    std::set<std::string> names;
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        throw std::runtime_error("opendir " + path + ": " + std::strerror(errno));
    }
    // readdir returns null at the end of the folder, which ends the loop.
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    ::closedir(folder);
    return names;
}

CommandResult run(const std::vector<std::string>& arguments) {
    auto ran = platform::runToEnd(arguments);
    return {ran.status, std::move(ran.output)};
}

bool installed(const std::string& program) {
    // sh's command -v exits 0 only when it finds the program, so the status alone answers the
    // question.
    return run({"sh", "-c", "command -v " + program}).status == 0;
}

bool rsyncTwiceKeepsTimes(const std::string& tree, const std::string& folder) {
    // The tree is dated a day ago, folders too: a date that lies within a moment of now is taken for
    // "now", which any phone gives what it has just received, so a quick enough copy of a tree written
    // just before would keep every date on a phone that keeps none.
    const auto dayAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        std::filesystem::last_write_time(entry.path(), dayAgo);
    }
    std::filesystem::last_write_time(tree, dayAgo);
    // A first run that fails must fail with status 23, and its output must say the times could not
    // be set; any other failure is reported as a test failure.
    const auto first = run({"rsync", "-a", tree + "/", folder + "/"});
    if (first.status != 0) {
        EXPECT_EQ(first.status, 23) << first.output;
        EXPECT_NE(first.output.find("failed to set times"), std::string::npos) << first.output;
        return false;
    }
    // rsync's default check compares size and time, so when the times were kept the second run
    // transfers no regular file.
    const auto second = run({"rsync", "-a", "--stats", tree + "/", folder + "/"});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Number of regular files transferred: 0"), std::string::npos)
        << second.output;
    return true;
}

int errnoOf(int result) {
    return result < 0 ? errno : 0;
}

void withinLimit(fusehost::FuseMount& mount, const std::function<void()>& work) {
    withinLimit([&] { mount.unmount(fusehost::UnmountMode::force); }, work);
}

void withinLimit(const std::function<void()>& forceAway, const std::function<void()>& work) {
    std::packaged_task<void()> task(work);
    auto done = task.get_future();
    std::thread worker(std::move(task));
    // A packaged_task stores the work's exception in the future, so it is reported here on the
    // calling thread instead of ending the program on the worker.
    if (done.wait_for(workLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the work on the mount took longer than " << workLimit.count() << " s";
        // forceAway must make the blocked work return, because join below waits for it without any
        // limit.
        forceAway();
    }
    worker.join();
    try {
        done.get();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
}

platform::Clock::Duration readOnUntilItEnds(int file, platform::VirtualClock& clock, int& error) {
    std::vector<char> buffer(128 << 10);
    return testsupport::passTimeWhile(clock, [&] {
        while (true) {
            // Reads until a read returns 0 or fails; errno is read right after the failing read,
            // before any other call can change it.
            const auto got = ::read(file, buffer.data(), buffer.size());
            if (got <= 0) {
                error = got < 0 ? errno : 0;
                return;
            }
        }
    });
}

void expectEverythingFailsAtOnceAndUnmounts(fusehost::FuseMount& mount, platform::VirtualClock& clock,
                                            const std::filesystem::path& folderNeverListed,
                                            const std::filesystem::path& newFile) {
    using RealClock = std::chrono::steady_clock;
    const auto started = RealClock::now();
    // Every step must fail or finish without the clock reaching a deadline, so the virtual time
    // must stay at zero.
    const auto laterTook = testsupport::passTimeWhile(clock, [&] {
        struct stat status {};
        EXPECT_EQ(errnoOf(::stat((folderNeverListed / "song.mp3").c_str(), &status)), EIO);
        const int created = ::open(newFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(created, 0) << std::strerror(errno);
        // The write succeeds because the data is still held in memory; the loss only shows at
        // close, which must fail with EIO.
        EXPECT_EQ(::write(created, "lost", 4), 4) << "a new file starts in memory";
        EXPECT_EQ(errnoOf(::close(created)), EIO);
    });
    EXPECT_EQ(laterTook, platform::Clock::Duration::zero());
    // The real-time bound catches waits that do not go through the virtual clock, which the zero
    // virtual time above would not show.
    EXPECT_LT(RealClock::now() - started, std::chrono::seconds(5));

    const auto unmounting = RealClock::now();
    // Unmounting waits for work still ending a second at a time on the clock, which the rig may move on
    // while that work waits for a processor on a loaded machine; a wait for the phone would take 5 s.
    EXPECT_LT(testsupport::passTimeWhile(clock, [&] { EXPECT_NO_THROW(mount.shutdown()); }),
              std::chrono::seconds(5));
    EXPECT_LT(RealClock::now() - unmounting, std::chrono::seconds(5));
}

} // namespace tandalo::tools::testing
