/*
 * Writes, checks and removes a desktop entry under the XDG config home's autostart folder, so that
 * the desktop session starts the program at login. entryPath builds the location from the injected
 * environment, and entryText assembles the file from the Entry fields through escapeString and
 * execValue. isRegistered reads the file back line by line and compares its Exec value against
 * execValue of the same executable, so the writer and the reader must keep one encoding.
 * registerService writes a ".new" sibling and renames it over the entry, so a reader sees either
 * the old file or the whole new one. Every failure throws through fail, carrying the errno.
 */
#include "Tandalo/core/XDGAutostart.h"

#include "platform/foundation/FoundationError.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/foundation/XDGFolders.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace tandalo::app {

namespace {

/// A value of the desktop entry's string type: backslashes and control characters escaped.
std::string escapeString(std::string_view text) {
    // Only the first character gets the leading-blank treatment: " a\tb" becomes "\sa\tb", with
    // the tab written as backslash and t and the inner space left as it is.
    std::string escaped;
    for (const char character : text) {
        switch (character) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += character;
        }
    }
    // A leading blank would be taken for the space around "=".
    if (!escaped.empty() && escaped.front() == ' ') {
        escaped.replace(0, 1, "\\s");
    }
    return escaped;
}

// Strips spaces and tabs at the front, and also carriage returns at the end, so a line saved with
// CRLF endings still compares equal. For example, " true\r" gives "true", and a text of only
// blanks gives an empty string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Builds "The autostart entry <path> could not be <what>: <system message>." and throws it with
// the same errno, so callers can show the sentence and still test the number.
[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int errorNumber) {
    throw platform::FoundationError("The autostart entry " + path.string() + " could not be " +
                                        std::string(what) + ": " +
                                        std::generic_category().message(errorNumber) + ".",
                                    errorNumber);
}

} // namespace

// For a file name "x" this gives <config home>/autostart/x.desktop. The config home comes from
// m_environment rather than the process, so tests can point it elsewhere.
std::filesystem::path XDGAutostart::entryPath() const {
    return platform::XDGFolders::configHome(m_environment) / "autostart" / (m_entry.fileName + ".desktop");
}

std::string XDGAutostart::execValue(const std::filesystem::path& executable) {
    // Inside quotes, ", `, $ and \ are escaped with a backslash; the whole value is then a string whose
    // own backslashes are escaped once more. A literal % is written %% anywhere.
    std::string quoted = "\"";
    // Worked example: /a$b%c becomes "/a\$b%%c" inside quotes, and escapeString then doubles the
    // backslash. isRegistered compares a file's Exec against this exact text, so changing the
    // encoding makes entries already written look like another copy.
    for (const char character : executable.string()) {
        if (character == '"' || character == '`' || character == '$' || character == '\\') {
            quoted += '\\';
        } else if (character == '%') {
            quoted += '%';
        }
        quoted += character;
    }
    quoted += '"';
    return escapeString(quoted);
}

// Exec is quoted for the command line, while TryExec carries the bare path escaped only as a
// string.
std::string XDGAutostart::entryText() const {
    return "[Desktop Entry]\nType=Application\nName=" + escapeString(m_entry.name) +
           "\nExec=" + execValue(m_entry.executable) +
           "\nTryExec=" + escapeString(m_entry.executable.string()) +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool XDGAutostart::isRegistered() const {
    std::ifstream file(entryPath());
    if (!file) {
        return false; // what the session cannot read, it does not start either
    }
    // inEntry tracks whether the current group is [Desktop Entry], so keys in other groups are
    // ignored. hasEntry records that the group appeared at least once.
    bool inEntry = false;
    bool hasEntry = false;
    std::string line;
    while (std::getline(file, line)) {
        // A header must start at the first column, but trailing blanks after the closing bracket
        // still match, because the line is trimmed before the comparison.
        if (!line.empty() && line.front() == '[') {
            inEntry = trimmed(line) == "[Desktop Entry]";
            hasEntry = hasEntry || inEntry;
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntry || equals == std::string::npos) {
            continue;
        }
        // Both sides are trimmed, so "Hidden = true" counts the same as "Hidden=true". Lines
        // without "=" (blank lines, comments) were already skipped.
        const auto key = trimmed(std::string_view(line).substr(0, equals));
        const auto value = trimmed(std::string_view(line).substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
        // A program named by its path that is not this one: another copy, which would start instead of us.
        if (key == "Exec" && (value.starts_with('"') || value.starts_with('/')) &&
            !m_entry.executable.empty() && value != execValue(m_entry.executable)) {
            return false;
        }
    }
    // A readable file that lacks the [Desktop Entry] group counts as not registered, and that
    // includes an empty file.
    return hasEntry;
}

void XDGAutostart::registerService() {
    const auto path = entryPath();
    if (m_entry.executable.empty()) {
        // An entry without a program would start nothing, and say nothing about it.
        throw platform::FoundationError("The program to start at login is not known.");
    }
    std::error_code error;
    // With an error_code, a folder that already exists is not an error; only a failure to create
    // it throws.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        fail("written", path, error.value());
    }
    // The temporary file sits in the same folder, so the rename stays within one filesystem and
    // replaces the entry in one step.
    auto temporary = path;
    temporary += ".new";
    const auto text = entryText();
    {
        // O_TRUNC drops anything left by an earlier interrupted attempt. O_NOFOLLOW makes the open
        // fail when the ".new" name is a symbolic link.
        const platform::UniqueFd file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file) {
            fail("written", path, errno);
        }
        std::size_t written = 0;
        // write may take fewer bytes than asked, so the loop continues from the offset written so
        // far. A call interrupted by a signal (EINTR) is simply retried.
        while (written < text.size()) {
            const auto result = ::write(file.get(), text.data() + written, text.size() - written);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result < 0) {
                // errno is saved first because unlink can overwrite it before fail reads it.
                const int writeError = errno;
                ::unlink(temporary.c_str());
                fail("written", path, writeError);
            }
            written += static_cast<std::size_t>(result);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        fail("written", path, renameError);
    }
    // The entry is written either way; a program inside a build folder only adds a notice to the
    // log.
    if (const auto build = buildFolderOf(m_entry.executable)) {
        m_log.notice(
            "launch at login starts %{public}s, in the build folder %{public}s: it starts from there "
            "at every login until the setting is switched off or an installed copy is started",
            m_entry.executable.string(), build->string());
    }
}

void XDGAutostart::unregisterService() {
    const auto path = entryPath();
    // A missing entry (ENOENT) counts as already unregistered, so unregistering twice does not
    // throw.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("removed", path, errno);
    }
}

std::filesystem::path XDGAutostart::currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // On failure this returns an empty path, which registerService refuses when it is used as the
    // entry's program.
    return error ? std::filesystem::path() : path;
}

std::optional<std::filesystem::path> XDGAutostart::buildFolderOf(const std::filesystem::path& executable) {
    std::error_code error;
    // Walks upward from the program's folder. For /s/build/bin/app it checks bin, then build, and
    // returns /s/build when that folder holds CMakeCache.txt. The loop stops at the root, whose
    // parent is itself, or when a relative path runs out. An exists check that fails counts as not
    // found.
    for (auto folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "CMakeCache.txt", error)) {
            return folder;
        }
        if (folder == folder.parent_path()) {
            break;
        }
    }
    return std::nullopt;
}

} // namespace tandalo::app
