#include "tools/dos/dos_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "tools/dos/child_process.h"
#include "tools/dos/drive_image.h"
#include "tools/dos/image_files.h"
#include "tools/dos/program_output.h"

namespace tabula::dos {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped emulator may take to end before it is killed.
constexpr std::chrono::seconds STOP_GRACE{2};
// The emulator's status when standard input ended while the guest waited
// for a key.
constexpr int EMULATOR_INPUT_ENDED = 125;

// FreeDOS without its pauses, with room for more open files than its
// default and a larger environment for the batch file's variables.
constexpr const char* CONFIG_SYS =
    "SWITCHES=/N /F\r\n"
    "FILES=40\r\n"
    "BUFFERS=20\r\n"
    "SHELL=A:\\COMMAND.COM A:\\ /E:1024 /P\r\n";

// The command runs from a batch file of its own, called, so that a batch
// file it names returns here too. Without drive C: DOS powers off before
// the start marker. The shell gives the ERRORLEVEL as %ERRORLEVEL% unless a
// variable of that name hides it, which is cleared first.
std::string autoexec_bat(const std::string& token) {
    std::string text = "@ECHO OFF\r\n";
    text += "C:\r\n";
    text += "IF NOT EXIST C:\\NUL A:\\POWEROFF\r\n";
    text += "ECHO " + ProgramOutput::start_marker(token) + "\r\n";
    text += "CALL A:\\TABULA.BAT\r\n";
    text += "@SET ERRORLEVEL=\r\n";
    text += "@ECHO " + ProgramOutput::end_marker(token) + "%ERRORLEVEL%\r\n";
    text += "@A:\\POWEROFF %ERRORLEVEL%\r\n";
    return text;
}

// In a batch file % starts a variable; the command line means it as typed.
std::string batch_line(const std::string& command_line) {
    std::string line;
    for (char c : command_line) {
        line += c;
        if (c == '%') line += '%';
    }
    return line + "\r\n";
}

// Writes all of `text` to a descriptor that may be non-blocking; the errno
// of a failure, or 0.
int write_all(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(descriptor, text.data(), text.size());
        if (wrote >= 0) {
            text.remove_prefix(static_cast<size_t>(wrote));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd output = {descriptor, POLLOUT, 0};
            ::poll(&output, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int milliseconds_until(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

// The terminal's settings, put back should the emulator end without doing
// so itself (killed outright).
class TerminalGuard {
public:
    TerminalGuard() { saved_ = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &settings_) == 0; }
    ~TerminalGuard() {
        if (saved_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &settings_);
    }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

private:
    struct termios settings_ {};
    bool saved_ = false;
};

}  // namespace

bool write_boot_floppy(const std::string& bundled, const std::string& floppy, const std::string& scratch,
                       const std::string& command_line, const std::string& token, std::string& why) {
    const std::string config = scratch + "/CONFIG.SYS";
    const std::string autoexec = scratch + "/AUTOEXEC.BAT";
    const std::string command = scratch + "/TABULA.BAT";
    return copy_image(bundled, floppy, why) && write_new_file(config, CONFIG_SYS, why) &&
           write_new_file(autoexec, autoexec_bat(token), why) &&
           write_new_file(command, batch_line(command_line), why) &&
           run_mtools({"mcopy", "-o", "-i", floppy, config, autoexec, command, "::/"}, {}, why);
}

DosOutcome run_dos(const DosRun& run) {
    DosOutcome outcome;
    TerminalGuard terminal;
    // At a terminal the emulator reads the keys itself (in raw mode, with
    // its own quit key); otherwise they pass through us, so that the boot
    // takes none of them.
    const bool keys_through_us = !::isatty(STDIN_FILENO);
    int output_pipe[2] = {-1, -1}, input_pipe[2] = {-1, -1};
    if (::pipe2(output_pipe, O_CLOEXEC) != 0 || (keys_through_us && ::pipe2(input_pipe, O_CLOEXEC) != 0)) {
        outcome.detail = std::strerror(errno);
        return outcome;
    }
    std::string why;
    const pid_t pid = start_child(run.emulator, {run.emulator, run.bios, run.floppy, run.drive}, {},
                                  ChildStreams{keys_through_us ? input_pipe[0] : STDIN_FILENO, output_pipe[1], 2}, why);
    ::close(output_pipe[1]);
    if (keys_through_us) ::close(input_pipe[0]);
    if (pid < 0) {
        ::close(output_pipe[0]);
        if (keys_through_us) ::close(input_pipe[1]);
        outcome.detail = run.emulator + ": " + why;
        return outcome;
    }
    int keys_out = keys_through_us ? input_pipe[1] : -1;
    if (keys_out >= 0) ::fcntl(keys_out, F_SETFL, ::fcntl(keys_out, F_GETFL) | O_NONBLOCK);

    ProgramOutput output(run.token, run.command_word);
    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (run.time_limit) {
        deadline =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*run.time_limit));
    }
    std::optional<Clock::time_point> kill_at;  // set once the emulator has been asked to stop
    auto stop = [&](DosOutcome::End why_stopped) {
        if (kill_at) return;
        outcome.end = why_stopped;
        ::kill(pid, why_stopped == DosOutcome::End::SIGNALLED ? outcome.signal_number : SIGTERM);
        kill_at = Clock::now() + STOP_GRACE;
    };

    std::string keys;  // read from standard input, not yet passed on
    bool input_ended = !keys_through_us;
    bool signal_seen = false;
    bool killed = false;
    char buffer[65536];
    for (;;) {
        const bool want_keys = keys_out >= 0 && output.started() && !output.finished();
        struct pollfd watched[4] = {
            {output_pipe[0], POLLIN, 0},
            {want_keys && keys.empty() && !input_ended ? STDIN_FILENO : -1, POLLIN, 0},
            {want_keys && !keys.empty() ? keys_out : -1, POLLOUT, 0},
            {signal_seen ? -1 : signal_wakeup_descriptor(), POLLIN, 0},
        };
        int wait = -1;
        if (kill_at) {
            wait = killed ? -1 : milliseconds_until(*kill_at);
        } else if (deadline) {
            wait = milliseconds_until(*deadline);
        }
        const int ready = ::poll(watched, 4, wait);
        if (ready < 0 && errno != EINTR) break;
        if (!kill_at && deadline && Clock::now() >= *deadline) stop(DosOutcome::End::TIMED_OUT);
        if (kill_at && !killed && Clock::now() >= *kill_at) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (ready <= 0) continue;

        if (watched[3].revents) {
            // Passed on even while the emulator is being stopped for another reason.
            signal_seen = true;
            outcome.signal_number = pending_signal();
            kill_at.reset();
            stop(DosOutcome::End::SIGNALLED);
        }
        if (watched[0].revents) {
            const ssize_t got = ::read(output_pipe[0], buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
            if (got > 0 && !kill_at) {
                const std::string text = output.take(std::string_view(buffer, static_cast<size_t>(got)));
                const int error = write_all(STDOUT_FILENO, text);
                if (error == EPIPE) {
                    stop(DosOutcome::End::OUTPUT_CLOSED);
                } else if (error != 0) {
                    outcome.detail = std::strerror(error);
                    stop(DosOutcome::End::OUTPUT_FAILED);
                }
            }
        }
        if (watched[1].revents) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got > 0) {
                keys.assign(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_ended = true;
            }
        }
        if (watched[2].revents) {
            const ssize_t wrote = ::write(keys_out, keys.data(), keys.size());
            if (wrote > 0) {
                keys.erase(0, static_cast<size_t>(wrote));
            } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                keys.clear();  // the emulator reads no more keys
                input_ended = true;
            }
        }
        // The end of standard input reaches the emulator once the program
        // has started and everything before it has been passed on.
        if (keys_out >= 0 && output.started() && input_ended && keys.empty()) {
            ::close(keys_out);
            keys_out = -1;
        }
    }
    ::close(output_pipe[0]);
    if (keys_out >= 0) ::close(keys_out);
    outcome.emulator_status = wait_for_child(pid);
    if (kill_at) return outcome;

    outcome.level = output.level();
    if (output.finished()) {
        if (output.level() < 0 || output.level() != outcome.emulator_status) {
            outcome.end = DosOutcome::End::ENDED_EARLY;
            outcome.detail = "the command ended with ERRORLEVEL " + std::to_string(output.level()) +
                             ", but the emulator with status " + std::to_string(outcome.emulator_status);
        } else {
            outcome.end = output.command_not_found() ? DosOutcome::End::COMMAND_NOT_FOUND : DosOutcome::End::FINISHED;
        }
    } else if (!output.started()) {
        outcome.end = DosOutcome::End::NOT_STARTED;
        outcome.detail = output.boot_text();
    } else if (outcome.emulator_status == EMULATOR_INPUT_ENDED) {
        outcome.end = DosOutcome::End::INPUT_ENDED;
    } else {
        outcome.end = DosOutcome::End::ENDED_EARLY;
        outcome.detail = "DOS ended before the command did (the emulator's status was " +
                         std::to_string(outcome.emulator_status) + ")";
    }
    return outcome;
}

}  // namespace tabula::dos
