#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A randomized check of one file in a mounted folder against a model of its bytes: writes, reads,
// truncates up and down, reads and stores through a shared mapping, copy_file_range inside the file, and
// closing and opening it again, with the file now and then grown past 16 MiB, where the volume sends a new
// file's buffer and goes on in an edit session. Every byte read is compared with the model.
namespace tandalo::tools {

struct FileModelOptions {
    /// The same seed makes the same operations.
    std::uint64_t seed = 1;
    int operations = 2000;
    /// How often, out of 1000 operations, the file is taken past 16 MiB (and back below it now and then).
    int largeJumpsPerThousand = 4;
};

struct FileModelResult {
    int operationsRun = 0;
    /// Empty when every operation matched the model; else what went wrong, at operationsRun.
    std::string failure;
    /// Every operation run, one line each, for a failing seed to be replayed and read.
    std::vector<std::string> log;

    bool passed() const { return failure.empty(); }
    /// The failure and the log's last lines.
    std::string describe(std::size_t lastLines = 40) const;
};

/// Runs the operations on the file at path (created, or truncated, first). Never throws for what the
/// file does; a mapping fault (SIGBUS) is caught and reported as a failure.
FileModelResult runFileModel(const std::string& path, const FileModelOptions& options);

} // namespace tandalo::tools
