/*
 * Drives ordinary file work against a folder: shell tools, plain system calls, a forked child
 * using mmap and copy_file_range, rename-over and mkstemp saves, rsync and git, each checking what
 * it reads back. Each sequence loops over its rounds, turns a wrong round into a gtest failure
 * that carries what it saw, and counts the rounds that held. everydaySequences pairs each sequence
 * with the round count it passes in, so a test can compare the returned number with that count.
 * The byte helpers, run and installed come from MountedFolder.
 */
#include "tests/tools/EverydaySequences.h"

#include "tests/platform/foundation/TemporaryFolder.h"
#include "tests/tools/MountedFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tandalo::tools::testing {

namespace {

// Sizes shared by the grow sequences: a file starts at grownFrom bytes and is grown to grownTo, so
// every offset from 1000 up to 99999 must read as zero unless a step stored something there.
constexpr std::size_t grownFrom = 1000;
constexpr std::size_t grownTo = 100000;

// Wraps a path in single quotes for sh -c, ending the quote around each embedded quote: a'b
// becomes 'a'\''b', so spaces or quotes in the folder name stay one word.
std::string quoted(const std::string& path) {
    std::string text = "'";
    for (const char each : path) {
        text += each == '\'' ? std::string("'\\''") : std::string(1, each);
    }
    return text + "'";
}

/// The whole file through read(2); nothing when it cannot be opened or read.
std::optional<std::string> contentsOf(const std::string& path) {
    // Any failure becomes an empty optional, which compares unequal to every expected string, so
    // the callers' equality checks fail without an extra branch.
    try {
        return readThrough(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Must be called before any other call that may set errno, which is why the messages build it last
// or right after the failing call.
std::string errnoText() {
    return std::strerror(errno);
}

// The steps of growAndMapAndCopy's child: only system calls and stack memory after the fork, for the
// process that forked serves the mount on other threads. Returns 0 when every step held, else the step.
int mapAndCopySteps(const char* path, const char* copy) {
    // O_TRUNC makes each round start from an empty file even if the name was left behind by an
    // earlier run.
    const int file = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        return 1;
    }
    // Static so that the 100000-byte buffer needs neither a large stack frame nor a heap
    // allocation after the fork; only the child touches it.
    static char block[grownTo];
    std::memset(block, 'a', grownFrom);
    // The second pwrite reuses the first 500 'a' bytes at offset 2000, leaving 1000 to 2000 as a
    // hole that must read as zero.
    if (::pwrite(file, block, grownFrom, 0) != static_cast<ssize_t>(grownFrom) ||
        ::pwrite(file, block, 500, 2000) != 500) {
        return 2;
    }
    // A copy inside the file: 500 bytes from 2000 to 3000.
    loff_t from = 2000;
    // Copies 2000..2500 to 3000..3500, so before the truncation the file ends at 3500.
    loff_t to = 3000;
    if (::copy_file_range(file, &from, file, &to, 500, 0) != 500) {
        return 3;
    }
    // Shrinking to 1500 discards everything written past 1500, both pwrites' tail and the copy;
    // growing back must then give zeros there, not the old bytes.
    if (::ftruncate(file, 1500) != 0 || ::ftruncate(file, grownTo) != 0) {
        return 4;
    }
    // A store through a mapping past where the file ended before it grew.
    auto* mapped = static_cast<char*>(::mmap(nullptr, grownTo, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    if (mapped == MAP_FAILED) {
        return 5;
    }
    // Offset 60000 was past the 1500-byte end before the second ftruncate; a mapping that still
    // sees the old size would raise SIGBUS here, which kills the child and shows as a signal in
    // the parent.
    mapped[60000] = 'z';
    // Traced: byte 0 is from the first pwrite, 1499 was a hole, 2500 held copied data before the
    // cut, and 99999 is the last byte of the grown file; all but the first must be zero.
    const bool mappedRight = mapped[0] == 'a' && mapped[1499] == 0 && mapped[2500] == 0 && mapped[99999] == 0;
    if (::msync(mapped, grownTo, MS_SYNC) != 0 || ::munmap(mapped, grownTo) != 0 || !mappedRight) {
        return 6;
    }
    if (::close(file) != 0) {
        return 7;
    }
    // The whole file copied with copy_file_range into another file of the folder (across file systems
    // the kernel refuses it), which must never answer 0 inside the file.
    const int source = ::open(path, O_RDONLY | O_CLOEXEC);
    // The copy lands in the same folder, so both files are on the mounted file system.
    const int target = ::open(copy, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (source < 0 || target < 0) {
        return 8;
    }
    std::size_t copied = 0;
    while (copied < grownTo) {
        // Null offsets make the kernel advance both file positions, so each pass continues where
        // the last one stopped; a 0 before grownTo bytes counts as a failure, not an end.
        const auto got = ::copy_file_range(source, nullptr, target, nullptr, grownTo - copied, 0);
        if (got <= 0) {
            return 9;
        }
        copied += static_cast<std::size_t>(got);
    }
    // Reuses the static block to read the copy back; the expected bytes are recomputed per index,
    // so nothing from the first phase needs to stay in it.
    if (::pread(target, block, grownTo, 0) != static_cast<ssize_t>(grownTo)) {
        return 10;
    }
    for (std::size_t index = 0; index < grownTo; ++index) {
        // Expected layout: 1000 'a' bytes, the single 'z' at 60000, zeros everywhere else.
        const char expected = index < grownFrom ? 'a' : index == 60000 ? 'z' : 0;
        if (block[index] != expected) {
            return 11;
        }
    }
    ::close(source);
    ::close(target);
    // Every step number above is distinct, so the parent's "failed at step N" names the failing
    // call.
    return 0;
}

} // namespace

// Each round uses a file name of its own, so a failure in one round leaves the next round's file
// untouched.
int growWithTruncateAndCat(const std::string& folder, int rounds) {
    int passed = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto file = quoted(folder + "/grown" + std::to_string(round));
        // tr turns head's zero bytes into 'a'; the && chain stops at the first failing tool, which
        // makes the exit status nonzero.
        const auto result = run({"sh", "-c",
                                 "head -c 1000 /dev/zero | tr '\\0' a > " + file + " && truncate -s 100000 " +
                                     file + " && stat -c %s " + file + " && cat " + file + " | wc -c"});
        // The first 100000 is stat's size and the second is wc counting what cat read, so both the
        // reported size and the bytes delivered must match.
        const bool right = result.status == 0 && result.output == "100000\n100000\n";
        EXPECT_TRUE(right) << "round " << round << ": " << result.output;
        passed += right ? 1 : 0;
    }
    return passed;
}

// The file is written through writeThrough and then reopened, so the growth happens on a file that
// already exists with 1000 bytes.
int growWithFtruncateAndPread(const std::string& folder, int rounds) {
    int passed = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto path = folder + "/pread" + std::to_string(round);
        writeThrough(path, std::string(grownFrom, 'a'));
        const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) {
            ADD_FAILURE() << "round " << round << ": open: " << errnoText();
            continue;
        }
        // Prefilled with 'x' so a pread that leaves bytes untouched or returns short cannot pass
        // as zeros.
        char bytes[100];
        std::memset(bytes, 'x', sizeof bytes);
        // Zero-initialised so the failure message prints size 0 rather than garbage when fstat
        // fails.
        struct stat status {};
        const bool grown = ::ftruncate(file, grownTo) == 0;
        // Offset 50000 lies past the old 1000-byte end but inside the new size, where the grown
        // file must read as zeros.
        const auto got = ::pread(file, bytes, sizeof bytes, 50000);
        const bool stated = ::fstat(file, &status) == 0 && status.st_size == static_cast<off_t>(grownTo);
        ::close(file);
        const bool zeros =
            std::all_of(std::begin(bytes), std::end(bytes), [](char each) { return each == 0; });
        const bool right = grown && got == static_cast<ssize_t>(sizeof bytes) && zeros && stated;
        EXPECT_TRUE(right) << "round " << round << ": ftruncate " << grown << ", pread " << got << " ("
                           << errnoText() << "), zeros " << zeros << ", fstat " << status.st_size;
        passed += right ? 1 : 0;
    }
    return passed;
}

// The sequence runs in a forked child, so a crash there fails only that round and leaves the test
// process alive.
int growAndMapAndCopy(const std::string& folder, int rounds) {
    int passed = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto path = folder + "/mapped" + std::to_string(round);
        const auto copy = folder + "/copied" + std::to_string(round);
        // _exit skips atexit handlers and stdio flushing inherited from the test process, so the
        // child ends with just the step number as its status.
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(mapAndCopySteps(path.c_str(), copy.c_str()));
        }
        int status = 0;
        // When fork fails child is -1, reaped stays false, and the message says "no child" instead
        // of decoding an unset status.
        const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
        const bool right = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(right) << "round " << round << ": "
                           << (!reaped ? "no child"
                               : WIFSIGNALED(status)
                                   ? std::string("signal ") + ::strsignal(WTERMSIG(status))
                                   : "failed at step " + std::to_string(WEXITSTATUS(status)));
        passed += right ? 1 : 0;
    }
    return passed;
}

// Seeds the target with "v0" so the first rename already replaces an existing file.
int renameOverInRounds(const std::string& folder, int rounds) {
    const auto target = folder + "/doc.txt";
    writeThrough(target, "v0\n");
    int passed = 0;
    // Rounds count from 1 so every text ("version 1" and onwards) differs from the seed.
    for (int round = 1; round <= rounds; ++round) {
        const auto temporary = folder + "/.tmp" + std::to_string(round);
        const auto text = "version " + std::to_string(round) + "\n";
        writeThrough(temporary, text);
        const bool renamed = ::rename(temporary.c_str(), target.c_str()) == 0;
        const auto read = contentsOf(target);
        const bool right = renamed && read == text;
        EXPECT_TRUE(right) << "round " << round << ": rename " << renamed << ", read "
                           << (read ? *read : "failed: " + errnoText());
        passed += right ? 1 : 0;
    }
    // After the renames, the name must still behave as a normal file: it can be appended to,
    // removed, and then disappears from the listing.
    const int file = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(file, 0) << "the name listed opens for writing: " << errnoText();
    if (file >= 0) {
        EXPECT_EQ(::write(file, "more\n", 5), 5);
        EXPECT_EQ(::close(file), 0) << errnoText();
    }
    EXPECT_EQ(::unlink(target.c_str()), 0) << "the name listed can be removed: " << errnoText();
    EXPECT_EQ(namesIn(folder).count("doc.txt"), 0u);
    return passed;
}

// Round r writes r+1 lines "save r", so the saved file grows each round and a stale or truncated
// read fails the comparison.
int atomicSavesInRounds(const std::string& folder, int rounds) {
    const auto target = folder + "/saved.txt";
    int passed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string text;
        for (int line = 0; line <= round; ++line) {
            text += "save " + std::to_string(round) + "\n";
        }
        std::string pattern = folder + "/.saved.txt.XXXXXX";
        // mkstemp rewrites the XXXXXX in pattern in place, so pattern then holds the real
        // temporary name that rename moves.
        const int file = ::mkstemp(pattern.data());
        bool saved = file >= 0 &&
                     ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                     ::fsync(file) == 0;
        // close is attempted whenever the descriptor opened, even after a failed write or fsync,
        // and only then is the earlier result taken into account.
        saved = file >= 0 && ::close(file) == 0 && saved;
        saved = saved && ::rename(pattern.c_str(), target.c_str()) == 0;
        const auto read = contentsOf(target);
        const bool right = saved && read == text;
        EXPECT_TRUE(right) << "save " << round << ": saved " << saved << " (" << errnoText() << "), read "
                           << (read ? *read : "failed: " + errnoText());
        passed += right ? 1 : 0;
    }
    return passed;
}

// Without rsync the sequence reports one failure and returns 0 runs, so the caller's comparison
// with 2 fails as well.
int rsyncTwiceReplacing(const std::string& folder) {
    if (!installed("rsync")) {
        ADD_FAILURE() << "rsync is not installed";
        return 0;
    }
    platform::testing::TemporaryFolder tree;
    std::vector<std::pair<std::string, std::string>> files;
    // Files 0, 3, 6 and 9 go under Sub/, so rsync also has to create a subfolder; sizes run from
    // 100 up to 100 + 997 * 11 = 11067 bytes, each with its own seed.
    for (int index = 0; index < 12; ++index) {
        const auto name =
            (index % 3 == 0 ? "Sub/" : "") + std::string("file") + std::to_string(index) + ".txt";
        files.emplace_back(name, patterned(100 + 997 * static_cast<std::size_t>(index), index + 1));
        std::filesystem::create_directories((tree.path() / name).parent_path());
        std::ofstream(tree.path() / name, std::ios::binary) << files.back().second;
    }
    int passed = 0;
    for (int run = 0; run < 2; ++run) {
        // The loop variable named run hides the helper, hence testing::run; -I makes rsync send
        // every file on both runs, so the second run replaces existing files.
        const auto result = testing::run({"rsync", "-r", "-I", tree.path().string() + "/", folder + "/"});
        bool right = result.status == 0;
        EXPECT_EQ(result.status, 0) << "run " << run << ": " << result.output;
        for (const auto& [name, bytes] : files) {
            const auto read = contentsOf(folder + "/" + name);
            const bool same = read == bytes;
            EXPECT_TRUE(same) << "run " << run << ": " << name << " "
                              << (read ? "differs" : "cannot be read: " + errnoText());
            // A run counts only when rsync exited 0 and all twelve files match; each mismatch
            // still raises its own failure.
            right = right && same;
        }
        passed += right ? 1 : 0;
    }
    for (const auto& [name, bytes] : files) {
        const auto path = folder + "/" + name;
        // Overwrites the first byte of each replaced file in place, then removes it, showing that
        // files rsync put there can be written and removed.
        patchThrough(path, 0, "x");
        EXPECT_EQ(::unlink(path.c_str()), 0) << name << ": " << errnoText();
    }
    return passed;
}

int gitTenCommits(const std::string& folder) {
    // Each call prepends -C folder and the -c settings, so git needs no user identity or branch
    // setting from the environment; core.fsync=all asks git to fsync what it writes.
    const auto git = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"git", "-C", folder, "-c", "user.name=Tandalo", "-c",
                                             "user.email=tests@tandalo.invalid", "-c",
                                             "init.defaultBranch=main", "-c", "core.fsync=all"});
        return run(arguments);
    };
    const auto made = git({"init", "-q"});
    EXPECT_EQ(made.status, 0) << made.output;
    for (int commit = 1; commit <= 10; ++commit) {
        // Opened in append mode each time, so every commit adds one line and git always has a
        // change to record.
        std::ofstream(folder + "/notes.txt", std::ios::app) << "line " << commit << "\n";
        const auto added = git({"add", "notes.txt"});
        EXPECT_EQ(added.status, 0) << "commit " << commit << ": " << added.output;
        const auto committed = git({"commit", "-q", "-m", "commit " + std::to_string(commit)});
        EXPECT_EQ(committed.status, 0) << "commit " << commit << ": " << committed.output;
    }
    const auto checked = git({"fsck", "--strict"});
    EXPECT_EQ(checked.status, 0) << checked.output;
    const auto counted = git({"rev-list", "--count", "HEAD"});
    EXPECT_EQ(counted.status, 0) << counted.output;
    // atoi reads the leading count from rev-list's output and gives 0 when the output holds no
    // number, so a broken repository returns fewer than 10.
    return std::atoi(counted.output.c_str());
}

// The round count stored with each entry is the same number its lambda passes in, so a test passes
// when the returned count equals the stored rounds.
std::vector<EverydaySequence> everydaySequences() {
    return {
        {"truncate and cat", [](const std::string& folder) { return growWithTruncateAndCat(folder, 20); },
         20},
        {"ftruncate and pread",
         [](const std::string& folder) { return growWithFtruncateAndPread(folder, 20); }, 20},
        {"mmap and copy_file_range", [](const std::string& folder) { return growAndMapAndCopy(folder, 10); },
         10},
        {"rename over", [](const std::string& folder) { return renameOverInRounds(folder, 30); }, 30},
        {"atomic saves", [](const std::string& folder) { return atomicSavesInRounds(folder, 30); }, 30},
        {"rsync -r -I twice", rsyncTwiceReplacing, 2},
        {"git init and ten commits", gitTenCommits, 10},
    };
}

} // namespace tandalo::tools::testing
