/*
 * Starts programs as child processes with posix_spawn and reaps them. spawnProgram builds argv and
 * an environment from this process's own, with given variables replacing inherited ones of the
 * same name, and returns the pid without waiting. waitForChild then collects the exit status.
 * runToEnd does both: it spawns through PATH with output sent into a pipe, reads the pipe to its
 * end, and only then waits. In every spawn here the child's standard input is /dev/null.
 */
#include "platform/foundation/ChildProcess.h"

#include "platform/foundation/FoundationError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& extraEnvironment, int outputDescriptor) {
    // argv[0] is the program as given. The pointers borrow the caller's strings, which stay alive
    // for the whole call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // A variable given replaces the inherited one of its name: the child's getenv finds the first.
    const auto givenName = [&](std::string_view variable) {
        // The name keeps its '=', so "PATH=/bin" matches "PATH=x" but not "PATHX=1". An inherited
        // entry without '=' gives npos + 1 = 0, an empty name that every given variable starts
        // with, so such an entry is left out whenever any variable is given.
        const auto name = variable.substr(0, variable.find('=') + 1);
        return std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                           [&](const std::string& given) { return given.starts_with(name); });
    };
    std::vector<char*> envp;
    // Inherited entries are placed first as pointers into environ, and the given ones are appended
    // after them.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!givenName(*variable)) {
            envp.push_back(*variable);
        }
    }
    for (const auto& variable : extraEnvironment) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 0 reads /dev/null, so it never competes for this process's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With a negative descriptor the child keeps this process's standard output and error.
    if (outputDescriptor >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputDescriptor, 1);
        posix_spawn_file_actions_adddup2(&actions, outputDescriptor, 2);
    }
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so that number is passed on.
    if (result != 0) {
        throw FoundationError::fromErrno("posix_spawn", result, program);
    }
    return pid;
}

int waitForChild(pid_t pid) {
    int status = 0;
    // Interrupted waits are retried. Any other failure, for example a pid that is not a child or
    // was already reaped, gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // Without WUNTRACED, waitpid returns only for an ended child, so the other case is a signal:
    // SIGKILL (9) gives 137, while exit(3) gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun runToEnd(const std::vector<std::string>& commandLine) {
    ProgramRun run;
    int pipe[2];
    // An empty command line or a failed pipe leaves status -1 and empty output. Close-on-exec
    // drops the pipe's original descriptors in the child, which keeps only its dup2'd 1 and 2.
    if (commandLine.empty() || ::pipe2(pipe, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    std::vector<char*> argv;
    for (const auto& argument : commandLine) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    char buffer[4096];
    // Reading until end of file comes before waiting: a child that fills the pipe would otherwise
    // block while this process waits for it. EINTR is retried, and any other error ends the
    // reading and keeps what was collected.
    for (ssize_t got = 0; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    // Only a started child is reaped; otherwise status stays -1.
    if (spawned == 0) {
        run.status = waitForChild(child);
    }
    return run;
}

} // namespace platform
