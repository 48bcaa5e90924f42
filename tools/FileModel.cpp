/*
 * Drives one file through a seeded random sequence of pwrite, pread, ftruncate, shared mmap loads
 * and stores, copy_file_range within the file, close and reopen, and fstat. Every change is
 * mirrored in an in-memory string, and each read, mapped read and size is checked against that
 * string. Run owns the descriptor, the model and the result: run() opens the file truncated, calls
 * step() until the operation count is reached or a failure is recorded, then reads the whole file
 * once more. Each operation notes itself in the log before it acts, so describe() can show the
 * steps that led up to a failure. A SIGBUS during a mapped access becomes a failure by jumping
 * back through a thread-local buffer that is set only around that access.
 */
#include "tools/FileModel.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandalo::tools {

namespace {

// The size a large jump crosses: a file below it grows to between 16 and 17 MiB, and one at or
// above it shrinks to under 1 MiB.
constexpr std::uint64_t largeSize = 16ull << 20;
// mapped() rounds its mapping offset down to a multiple of this, because mmap takes only
// page-aligned offsets.
constexpr std::uint64_t pageSize = 4096;

// A fault in a mapping jumps back to the operation that made it, on the thread that made it.
thread_local sigjmp_buf* mappedFault = nullptr;

// With a buffer set, the handler jumps back to mapped()'s sigsetjmp. Otherwise it restores the
// default action and raises again, so the process ends as it would have without the handler.
void onBusError(int signal, siginfo_t*, void*) {
    if (mappedFault != nullptr) {
        siglongjmp(*mappedFault, 1);
    }
    // Not ours: what the signal would have done.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

/// Installs the handler for as long as it lives.
class BusErrorCatcher {
public:
    BusErrorCatcher() {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        // SA_NODEFER leaves SIGBUS unblocked inside the handler, so the re-raise with the default
        // action takes effect at once.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &m_previous);
    }
    // Restores the earlier handler, so SIGBUS is caught only while run() is running.
    ~BusErrorCatcher() { ::sigaction(SIGBUS, &m_previous, nullptr); }
    BusErrorCatcher(const BusErrorCatcher&) = delete;
    BusErrorCatcher& operator=(const BusErrorCatcher&) = delete;

private:
    struct sigaction m_previous {};
};

class Run {
public:
    Run(const std::string& path, const FileModelOptions& options)
        : m_path(path), m_options(options), m_random(options.seed) {}

    FileModelResult run() {
        BusErrorCatcher catcher;
        // O_TRUNC makes the file start empty, which matches the empty model.
        m_file = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_file < 0) {
            fail("open: " + errnoText());
            return std::move(m_result);
        }
        // fail() makes passed() false, so the loop ends at the first failure, and operationsRun
        // counts the failing step.
        for (int index = 0; index < m_options.operations && m_result.passed(); ++index) {
            step();
            ++m_result.operationsRun;
        }
        if (m_result.passed()) {
            note("final whole read");
            // Asks for one byte more than the model holds, which also checks that the file ends
            // where the model ends. For a 10-byte model it asks for 11 and expects 10.
            checkRange(0, m_model.size() + 1);
        }
        // reopen() may have left m_file at -1 after a failed close or open.
        if (m_file >= 0) {
            ::close(m_file);
        }
        return std::move(m_result);
    }

private:
    std::uint64_t below(std::uint64_t limit) {
        // With a limit of 0 the result is 0, because a distribution from 0 to limit - 1 would be
        // invalid.
        return limit == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, limit - 1)(m_random);
    }
    /// Mostly small lengths, now and then up to 2 MiB.
    std::uint64_t length() {
        // About 60% of lengths are up to 4 KiB, 35% up to 256 KiB and 5% up to 2 MiB.
        const auto kind = below(100);
        if (kind < 60) {
            return 1 + below(4096);
        }
        if (kind < 95) {
            return 1 + below(256u << 10);
        }
        return 1 + below(2u << 20);
    }
    /// An offset inside the file or a little past its end.
    std::uint64_t offset() { return below(m_model.size() + 65536); }

    static std::string errnoText() { return std::strerror(errno); }
    void note(const std::string& line) { m_result.log.push_back(line); }
    // Only the first failure is kept, because later failures usually follow from it.
    void fail(const std::string& what) {
        if (m_result.passed()) {
            m_result.failure = what;
        }
    }

    void step() {
        // On average largeJumpsPerThousand of every 1000 steps are large jumps.
        if (static_cast<int>(below(1000)) < m_options.largeJumpsPerThousand) {
            // Past 16 MiB and back: where a new file's buffer goes out and an edit session goes on.
            const auto size = m_model.size() < largeSize ? largeSize + below(1u << 20) : below(1u << 20);
            truncateTo(size);
            return;
        }
        // The weights are: write 3 in 10, read 2, truncate, mapped access, copy and reopen 1 each,
        // and fstat the rest.
        switch (below(10)) {
        case 0:
        case 1:
        case 2:
            write();
            break;
        case 3:
        case 4:
            read();
            break;
        case 5:
            // A file under 4096 bytes, and half of the others, grows by up to 256 KiB. Otherwise
            // the file shrinks to a random size below its current one.
            truncateTo(m_model.size() < 4096 || below(2) == 0 ? m_model.size() + below(256u << 10)
                                                              : below(m_model.size()));
            break;
        case 6:
            mapped(below(2) == 0);
            break;
        case 7:
            copyInside();
            break;
        case 8:
            reopen();
            break;
        default:
            stat();
            break;
        }
    }

    void write() {
        const auto at = offset();
        const auto count = length();
        std::string bytes(count, '\0');
        for (auto& each : bytes) {
            each = static_cast<char>(below(256));
        }
        note("pwrite " + std::to_string(count) + " at " + std::to_string(at));
        const auto written = ::pwrite(m_file, bytes.data(), count, static_cast<off_t>(at));
        if (written != static_cast<ssize_t>(count)) {
            fail("pwrite answered " + std::to_string(written) + ": " + errnoText());
            return;
        }
        // A write past the end leaves a hole that reads as zeros. With a 100-byte model, writing
        // 10 bytes at 150 resizes the model to 160, and bytes 100 to 149 stay zero.
        if (m_model.size() < at + count) {
            m_model.resize(at + count, '\0');
        }
        m_model.replace(at, count, bytes);
    }

    void read() {
        const auto at = offset();
        const auto count = length();
        note("pread " + std::to_string(count) + " at " + std::to_string(at));
        checkRange(at, count);
    }

    /// Reads the range with pread until it ends, and compares it with the model.
    void checkRange(std::uint64_t at, std::uint64_t count) {
        std::string bytes(count, '\0');
        std::uint64_t got = 0;
        // pread may return fewer bytes than asked for, so the loop goes on until the range is full
        // or pread returns 0 at the end of the file.
        while (got < count) {
            const auto answer =
                ::pread(m_file, bytes.data() + got, count - got, static_cast<off_t>(at + got));
            if (answer < 0) {
                fail("pread at " + std::to_string(at + got) + ": " + errnoText());
                return;
            }
            if (answer == 0) {
                break;
            }
            got += static_cast<std::uint64_t>(answer);
        }
        // With a 100-byte model, 20 bytes at 90 expect 10, and any read at 120 expects 0.
        const auto expected = at >= m_model.size() ? 0 : std::min<std::uint64_t>(count, m_model.size() - at);
        if (got != expected) {
            fail("read " + std::to_string(got) + " bytes at " + std::to_string(at) + ", the model holds " +
                 std::to_string(expected));
            return;
        }
        compare(bytes.data(), at, got);
    }

    void compare(const char* bytes, std::uint64_t at, std::uint64_t count) {
        for (std::uint64_t index = 0; index < count; ++index) {
            if (bytes[index] != m_model[at + index]) {
                fail("byte " + std::to_string(at + index) + " is " +
                     std::to_string(static_cast<unsigned char>(bytes[index])) + ", the model holds " +
                     std::to_string(static_cast<unsigned char>(m_model[at + index])));
                return;
            }
        }
    }

    void truncateTo(std::uint64_t size) {
        note("ftruncate " + std::to_string(size));
        if (::ftruncate(m_file, static_cast<off_t>(size)) != 0) {
            fail("ftruncate " + std::to_string(size) + ": " + errnoText());
            return;
        }
        // Zero fill matches what a file grown by ftruncate reads as.
        m_model.resize(size, '\0');
    }

    void mapped(bool store) {
        if (m_model.empty()) {
            return;
        }
        const auto at = below(m_model.size());
        // The count is clipped to the model, so the mapped range never goes past the file's end.
        const auto count = std::min<std::uint64_t>(1 + below(64u << 10), m_model.size() - at);
        // For at = 5000 and count = 100, start is 4096 and span is 1004, and the bytes begin 904
        // bytes into the mapping.
        const auto start = at - at % pageSize;
        const auto span = at + count - start;
        note(std::string(store ? "mapped store " : "mapped read ") + std::to_string(count) + " at " +
             std::to_string(at));
        void* mapping = ::mmap(nullptr, span, PROT_READ | (store ? PROT_WRITE : 0), MAP_SHARED, m_file,
                               static_cast<off_t>(start));
        if (mapping == MAP_FAILED) {
            fail("mmap: " + errnoText());
            return;
        }
        auto* bytes = static_cast<char*>(mapping) + (at - start);
        std::string stored(store ? count : 0, '\0');
        for (auto& each : stored) {
            each = static_cast<char>(below(256));
        }
        sigjmp_buf jump;
        // A savemask of 1 lets siglongjmp restore the signal mask. A nonzero return means the
        // handler jumped back from a fault.
        if (sigsetjmp(jump, 1) != 0) {
            mappedFault = nullptr;
            ::munmap(mapping, span);
            fail("SIGBUS in a mapping inside the file");
            return;
        }
        // The buffer is set only around the copy itself, so a SIGBUS anywhere else keeps its
        // default effect.
        mappedFault = &jump;
        if (store) {
            std::memcpy(bytes, stored.data(), count);
        } else {
            stored.assign(bytes, count);
        }
        mappedFault = nullptr;
        if (store) {
            // MS_SYNC waits until the stored pages are written to the file.
            if (::msync(mapping, span, MS_SYNC) != 0) {
                fail("msync: " + errnoText());
            }
            m_model.replace(at, count, stored);
        } else {
            compare(stored.data(), at, count);
        }
        ::munmap(mapping, span);
    }

    void copyInside() {
        if (m_model.empty()) {
            return;
        }
        const auto from = below(m_model.size());
        const auto count = std::min<std::uint64_t>(1 + below(256u << 10), m_model.size() - from);
        const auto to = offset();
        // The kernel refuses a copy onto the range it copies from.
        if (to < from + count && from < to + count) {
            return;
        }
        note("copy_file_range " + std::to_string(count) + " from " + std::to_string(from) + " to " +
             std::to_string(to));
        std::uint64_t copied = 0;
        // The offsets are passed by pointer, so the descriptor's position does not move. A short
        // copy is resumed from where it stopped, and an answer of 0 counts as a failure because
        // the source lies inside the file.
        while (copied < count) {
            loff_t source = static_cast<loff_t>(from + copied);
            loff_t target = static_cast<loff_t>(to + copied);
            const auto answer = ::copy_file_range(m_file, &source, m_file, &target, count - copied, 0);
            if (answer <= 0) {
                fail("copy_file_range answered " + std::to_string(answer) + " after " +
                     std::to_string(copied) + " bytes: " + errnoText());
                return;
            }
            copied += static_cast<std::uint64_t>(answer);
        }
        // The bytes are taken from the model before it is resized, because the target may reach
        // past the end, where the gap is filled with zeros.
        const std::string bytes = m_model.substr(from, count);
        if (m_model.size() < to + count) {
            m_model.resize(to + count, '\0');
        }
        m_model.replace(to, count, bytes);
    }

    void reopen() {
        note("close and open");
        if (::close(m_file) != 0) {
            // Set to -1 so that run() does not close the descriptor a second time.
            m_file = -1;
            fail("close: " + errnoText());
            return;
        }
        // There is no O_TRUNC here, because the file's contents must survive the reopen.
        m_file = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        if (m_file < 0) {
            fail("open: " + errnoText());
        }
    }

    void stat() {
        note("fstat");
        struct stat status {};
        if (::fstat(m_file, &status) != 0) {
            fail("fstat: " + errnoText());
            return;
        }
        if (static_cast<std::uint64_t>(status.st_size) != m_model.size()) {
            fail("fstat says " + std::to_string(status.st_size) + " bytes, the model holds " +
                 std::to_string(m_model.size()));
        }
    }

    const std::string m_path;
    const FileModelOptions m_options;
    std::mt19937_64 m_random;
    std::string m_model;
    int m_file = -1;
    FileModelResult m_result;
};

} // namespace

std::string FileModelResult::describe(std::size_t lastLines) const {
    std::ostringstream text;
    text << (passed() ? "passed" : "failed: " + failure) << " after " << operationsRun << " operations\n";
    const auto first = log.size() > lastLines ? log.size() - lastLines : 0;
    for (auto index = first; index < log.size(); ++index) {
        text << "  " << index << ": " << log[index] << '\n';
    }
    return text.str();
}

FileModelResult runFileModel(const std::string& path, const FileModelOptions& options) {
    return Run(path, options).run();
}

} // namespace tandalo::tools
