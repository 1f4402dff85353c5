// Children through posix_spawn with argument vectors, and the self-pipe that
// turns an ending signal into something the poll loops can wait for.
#include "tools/dos/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tabula::dos {
namespace {

constexpr int CAUGHT_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The handlers' whole state: the first signal that came and the pipe that
// wakes the loops. Process-wide because a signal handler must reach it.
volatile sig_atomic_t first_signal = 0;
// Read end first, write end second. Both stay -1 until install_signal_handlers has made the pipe,
// and poll ignores a negative descriptor.
int wakeup_pipe[2] = {-1, -1};

// Does only what is allowed inside a signal handler: it sets a flag and calls write. The byte's
// value carries nothing, as run_tool only polls the pipe and never reads it.
void on_ending_signal(int signal_number) {
    // The signal may land between a failing call and the code that reads its errno, so the write
    // must not leave its own error behind.
    const int saved_errno = errno;
    if (first_signal == 0) first_signal = signal_number;
    const char byte = 1;
    // A full pipe makes this fail instead of blocking, as the pipe is non-blocking. Nothing is
    // lost then, because a full pipe is already readable.
    [[maybe_unused]] ssize_t ignored = ::write(wakeup_pipe[1], &byte, 1);
    errno = saved_errno;
}

bool executable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Drops each inherited entry that an override names, then appends the overrides, so a child that
// takes the first match in its environment still gets the new value.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        // The '=' is part of the comparison: for an inherited PATH=/bin the override's first five
        // characters must be "PATH=", so an override PATHS=x leaves it alone.
        for (const std::string& override : overrides) replaced |= override.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) merged.push_back(text);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// Borrows the strings' buffers, so `strings` must outlive the list and stay unchanged while it is
// in use. The null pointer marks the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (std::string& text : strings) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Appends what is readable on `descriptor` to `into`; false at its end.
bool drain(int descriptor, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            // A short read means the descriptor is empty for now; going back to poll lets the
            // other stream and the signals have their turn.
            if (static_cast<size_t>(got) < sizeof buffer) return true;
        } else if (got == 0) {
            return false;
        } else {
            return errno == EINTR || errno == EAGAIN;
        }
    }
}

}  // namespace

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return executable(name) ? name : "";
    std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
    folders += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // Empty and relative entries, which would depend on the current folder, are passed over,
        // so a program found here has an absolute path.
        if (!folder.empty() && folder[0] == '/' && executable(folder + "/" + name)) return folder + "/" + name;
        start = end + 1;
    }
    return "";
}

pid_t start_child(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, const ChildStreams& streams, std::string& why) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {streams.input, streams.output, streams.error};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] < 0) {
            posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (sources[i] != targets[i]) {
            // dup2 leaves close-on-exec off on the copy, so a pipe end opened with O_CLOEXEC
            // reaches the child under its standard number only.
            posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
        }
    }
    // The child starts with the signals we catch or ignore at their defaults
    // and none blocked, as if we had not been in between.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal_number : CAUGHT_SIGNALS) sigaddset(&defaults, signal_number);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argument_copy = arguments;
    std::vector<std::string> environment_copy = merged_environment(environment);
    std::vector<char*> argv = pointers(argument_copy);
    std::vector<char*> envp = pointers(environment_copy);
    pid_t pid = -1;
    // posix_spawn hands back the error number instead of setting errno, and pid means something
    // only when that number is 0.
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        why = std::strerror(error);
        return -1;
    }
    return pid;
}

int wait_for_child(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // SIGTERM is 15, so a child it ended gives 143, the number a shell would report.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return WEXITSTATUS(raw);
}

// Prefers errors to output, cuts the line ends at the back and keeps the last line. For a tool
// named mcopy, "reading\nmcopy: disk full\n" gives "mcopy: disk full": a line that already starts
// with the name does not get it twice.
std::string ToolRun::failure() const {
    std::string last = errors.empty() ? output : errors;
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    const size_t line = last.rfind('\n');
    if (line != std::string::npos) last = last.substr(line + 1);
    if (status < 0) return name + ": " + last;
    if (last.empty()) return name + " ended with status " + std::to_string(status);
    return last.rfind(name, 0) == 0 ? last : name + ": " + last;
}

// `arguments` must hold at least the program's name. Each early return leaves status at -1 with
// the reason in errors, which failure() turns into a message.
ToolRun run_tool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::function<void()>& while_waiting) {
    ToolRun run;
    run.name = arguments[0];
    const std::string program = find_program(arguments[0]);
    if (program.empty()) {
        run.errors = "not found (it comes with mtools and dosfstools)";
        return run;
    }
    int output_pipe[2], error_pipe[2];
    if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
        run.errors = std::strerror(errno);
        return run;
    }
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        run.errors = std::strerror(errno);
        ::close(output_pipe[0]);
        ::close(output_pipe[1]);
        return run;
    }
    std::string why;
    const pid_t pid =
        start_child(program, arguments, environment, ChildStreams{-1, output_pipe[1], error_pipe[1]}, why);
    ::close(output_pipe[1]);
    ::close(error_pipe[1]);
    if (pid < 0) {
        run.errors = why;
        ::close(output_pipe[0]);
        ::close(error_pipe[0]);
        return run;
    }
    bool output_open = true, error_open = true, signal_passed = false;
    // Runs until both pipes reach their end, which can only come because our own copies of the
    // write ends were closed above.
    while (output_open || error_open) {
        struct pollfd watched[3] = {{output_open ? output_pipe[0] : -1, POLLIN, 0},
                                    {error_open ? error_pipe[0] : -1, POLLIN, 0},
                                    {signal_passed ? -1 : signal_wakeup_descriptor(), POLLIN, 0}};
        const int ready = ::poll(watched, 3, 1000);
        if (ready == 0 && while_waiting) while_waiting();
        if (ready <= 0) continue;
        if (watched[0].revents) output_open = drain(output_pipe[0], run.output);
        if (watched[1].revents) error_open = drain(error_pipe[0], run.errors);
        // The wake-up pipe is not emptied here and stays readable, so once the signal is passed on
        // it must leave the watched set, or poll would return at once on each round.
        if (watched[2].revents && pending_signal() != 0) {
            ::kill(pid, pending_signal());
            signal_passed = true;
        }
    }
    ::close(output_pipe[0]);
    ::close(error_pipe[0]);
    // The wait comes after the pipes are read to their end; the other way round, a child could
    // block on a full pipe while we wait for it.
    run.status = wait_for_child(pid);
    return run;
}

void install_signal_handlers() {
    // The pipe must exist before a handler can run, since the handler writes to it. If it cannot
    // be made, no signal is caught.
    if (::pipe2(wakeup_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_ending_signal;
    for (int signal_number : CAUGHT_SIGNALS) {
        struct sigaction earlier {};
        ::sigaction(signal_number, nullptr, &earlier);
        // A signal ignored when we started (nohup) stays ignored.
        if (earlier.sa_handler != SIG_IGN) ::sigaction(signal_number, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

int pending_signal() { return first_signal; }

int signal_wakeup_descriptor() { return wakeup_pipe[0]; }

void end_by_signal(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal_number);
    // Reached only if the raised signal did not end the process; the status then follows the same
    // 128 + n rule as wait_for_child.
    std::_Exit(128 + signal_number);
}

}  // namespace tabula::dos
