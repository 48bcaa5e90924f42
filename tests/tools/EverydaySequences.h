#pragma once

#include <functional>
#include <string>
#include <vector>

// What everyday programs do to files in a mounted folder, repeated in rounds: growing a file and reading it
// back in every way a program reads, and replacing a file by renaming a new one over it. Each function
// works in the folder given (which must exist), reports every round that goes wrong as a test failure with
// what it saw, and returns the number of rounds that went right.
namespace tandalo::tools::testing {

/// The shell's way: a 1000-byte file made with a redirection, grown with truncate(1), then stat(1) and
/// cat(1) must both say 100000 bytes.
int growWithTruncateAndCat(const std::string& folder, int rounds);
/// A file reopened, grown with ftruncate, then read with pread inside the new size: zeros, never a short
/// read, while fstat says the new size.
int growWithFtruncateAndPread(const std::string& folder, int rounds);
/// Two pwrites, copy_file_range inside the file, ftruncate down and up, a read of the whole file with
/// copy_file_range into a local file, and a store through a shared mapping past the size the file had
/// before it grew; in a child process, so that a SIGBUS is a failed round. Every byte is checked.
int growAndMapAndCopy(const std::string& folder, int rounds);

/// `echo v0 > doc.txt`, then in each round a new file renamed over it, which must read back whole.
int renameOverInRounds(const std::string& folder, int rounds);
/// An atomic save, as editors and Python's os.replace make it: mkstemp in the folder, write, fsync,
/// close, rename over the file, then read back.
int atomicSavesInRounds(const std::string& folder, int rounds);
/// rsync -r -I of a local tree into the folder, twice (every file replaced by rename the second time);
/// after each run every file reads back as in the tree; after both, each can be written and removed.
/// Returns the runs that went right (2); fails without rsync.
int rsyncTwiceReplacing(const std::string& folder);
/// git init in the folder and ten commits of a growing file: git fsck must pass and the branch must hold
/// ten commits. Returns the commits found (10).
int gitTenCommits(const std::string& folder);

/// One of the sequences above with the rounds it runs: what a test runs in a folder of its own.
struct EverydaySequence {
    const char* name;
    std::function<int(const std::string& folder)> run;
    int rounds;
};
/// Every sequence above, with its rounds.
std::vector<EverydaySequence> everydaySequences();

} // namespace tandalo::tools::testing
