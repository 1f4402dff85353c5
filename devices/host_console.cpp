// The host console: the guest's output on standard output, and its keys. At
// a terminal the run uses raw mode (no echo, no line editing, no signal
// keys, no input translation) so every key reaches the guest as typed; the
// terminal comes back as the shell left it on every way out: a normal end,
// a stop from the host, a terminating signal, and a crash of the emulator
// itself. Its settings are restored, and output that a guest left coloured,
// with the cursor hidden or in mid-line, is tidied. From a pipe or file,
// keys are its bytes in order, and its end is final.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/host_layer.h"

namespace tabula {
namespace {

// The terminal settings, and what the guest's output has left on standard
// output, live outside the machine record because signal handlers must
// reach them; this is the console's only process-wide state.
struct TerminalState {
    struct termios saved;
    struct termios raw;
    volatile sig_atomic_t raw_active;
    volatile sig_atomic_t raw_wanted;       // the run keeps the terminal raw, and takes it up again after a stop
    volatile sig_atomic_t screen_lost;      // the shell had the terminal: the guest's screen is to be drawn afresh
    volatile sig_atomic_t output_terminal;  // standard output is a terminal
    volatile sig_atomic_t output_escapes;   // the guest has sent it escape sequences since the last tidy
    volatile sig_atomic_t output_at_line_start = 1;  // nothing after the last line feed
    bool handlers_installed;
};
TerminalState terminal_state{};

// Every signal whose default action ends the process, crashes included
// (the real-time signals too, from SIGRTMIN on): the terminal is restored
// and the signal is delivered again under its earlier action (the default,
// or a sanitizer's report), so the exit status still tells what happened.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};
struct sigaction earlier_actions[_NSIG];

void restore_terminal_settings() {
    if (terminal_state.raw_active) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_state.saved);
}

// Safe in a signal handler; gives up on the first failure.
void write_text(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, text, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        text += put;
        length -= static_cast<size_t>(put);
    }
}

// Standard output as a shell expects its terminal back: colours reset, the
// cursor shown, on a fresh line. A guest that drew a screen (the firmware's
// is the 25 rows at the top) keeps it above that line; one that ended on a
// line feed left the terminal so itself (as the firmware's power-off does).
// Safe in a signal handler.
void tidy_terminal_output() {
    if (!terminal_state.output_terminal || terminal_state.output_at_line_start) return;
    static constexpr char RESET_BELOW_SCREEN[] = "\x1b[r\x1b[0m\x1b[?25h\x1b[25;1H\r\n";
    static constexpr char NEW_LINE[] = "\r\n";
    if (terminal_state.output_escapes)
        write_text(RESET_BELOW_SCREEN, sizeof RESET_BELOW_SCREEN - 1);
    else
        write_text(NEW_LINE, sizeof NEW_LINE - 1);
    terminal_state.output_escapes = 0;
    terminal_state.output_at_line_start = 1;
}

// The reader of standard output has gone: the run ends quietly, as a Unix
// filter's does, killed by SIGPIPE once the terminal is restored. (Unless
// SIGPIPE was ignored, the failed write raised it already, and its handler
// did the same.)
[[noreturn]] void end_on_broken_pipe() {
    restore_terminal_settings();
    terminal_state.raw_active = 0;
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe_set, nullptr);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
}

void on_ending_signal(int signal_number) {
    tidy_terminal_output();
    restore_terminal_settings();
    terminal_state.raw_active = 0;
    ::sigaction(signal_number, &earlier_actions[signal_number], nullptr);
    // Blocked while this handler runs; delivered when it returns (a fault
    // would recur there anyway).
    ::raise(signal_number);
}

// A stop from outside (there is no suspend key in raw mode) hands the
// terminal back, tidy, while stopped.
void on_stop_signal(int) {
    const int saved_errno = errno;
    tidy_terminal_output();
    restore_terminal_settings();
    terminal_state.raw_active = 0;
    struct sigaction current {};
    ::sigaction(SIGTSTP, nullptr, &current);
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTSTP);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop_set, nullptr);  // stops here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
    ::sigaction(SIGTSTP, &current, nullptr);
    errno = saved_errno;
}

// Going on after any stop, SIGSTOP's too (which no handler sees, and after
// which the shell has put its own settings back): raw mode again, unless
// the emulator now runs in the background, where touching the terminal
// would only stop it again (it is raw again when brought back), and the
// guest's screen is to be drawn afresh over whatever the shell wrote.
void on_continue_signal(int) {
    const int saved_errno = errno;
    // A terminal that is not the controlling one has no foreground to be in.
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    const bool in_background = foreground >= 0 && foreground != ::getpgrp();
    if (terminal_state.raw_wanted && !in_background && ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_state.raw) == 0)
        terminal_state.raw_active = 1;
    if (terminal_state.output_terminal) terminal_state.screen_lost = 1;
    errno = saved_errno;
}

void install_handlers() {
    if (terminal_state.handlers_installed) return;
    terminal_state.handlers_installed = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_ending_signal;
    // A signal ignored when the run began (nohup, a background job) stays
    // ignored.
    auto take = [&action](int signal_number) {
        ::sigaction(signal_number, nullptr, &earlier_actions[signal_number]);
        if (earlier_actions[signal_number].sa_handler != SIG_IGN) ::sigaction(signal_number, &action, nullptr);
    };
    for (int signal_number : ENDING_SIGNALS) take(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX && signal_number < _NSIG; ++signal_number)
        take(signal_number);
    struct sigaction earlier_stop {};
    ::sigaction(SIGTSTP, nullptr, &earlier_stop);
    action.sa_handler = on_stop_signal;
    if (earlier_stop.sa_handler != SIG_IGN) ::sigaction(SIGTSTP, &action, nullptr);
    action.sa_handler = on_continue_signal;
    ::sigaction(SIGCONT, &action, nullptr);
    std::atexit(restore_terminal);
}

}  // namespace

bool enter_raw_terminal() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &terminal_state.saved) != 0) return false;
    struct termios raw = terminal_state.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | PARMRK);
    raw.c_cc[VMIN] = 0;  // a read never waits; poll says when a key is there
    raw.c_cc[VTIME] = 0;
    terminal_state.raw = raw;
    install_handlers();
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    terminal_state.raw_active = 1;
    terminal_state.raw_wanted = 1;
    return true;
}

void restore_terminal() {
    tidy_terminal_output();
    terminal_state.raw_wanted = 0;
    if (!terminal_state.raw_active) return;
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal_state.saved);
    terminal_state.raw_active = 0;
}

HostConsole::HostConsole(MachineState& m) : machine_(m) {
    terminal_state.output_terminal = ::isatty(STDOUT_FILENO);
    // Every ending signal passes through the handlers, pipe or terminal, so
    // the process ends the same way in both cases.
    terminal_ = ::isatty(STDIN_FILENO);
    if (terminal_ && !enter_raw_terminal()) host_message("cannot put the terminal into raw mode; keys may echo");
    if (!terminal_) install_handlers();
}

HostConsole::~HostConsole() { restore_terminal(); }

// One write per byte, as the guest produced it. Standard output left
// non-blocking by another program is waited for, not dropped. Output that
// cannot be written ends the run: a run whose output is lost is no run to
// trust.
void HostConsole::write_output(uint8_t byte) {
    if (output_failed_) return;
    for (;;) {
        const ssize_t put = ::write(STDOUT_FILENO, &byte, 1);
        if (put == 1) break;
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
            ::poll(&output, 1, -1);
            continue;
        }
        if (put < 0 && errno == EPIPE) end_on_broken_pipe();
        output_failed_ = true;
        terminal_state.output_terminal = 0;  // nothing more to tidy there
        host_message("cannot write the guest's output to standard output: %s; the run ends",
                     put < 0 ? std::strerror(errno) : "nothing was written");
        machine_.stop_requested = true;
        machine_.stop_status = EXIT_OUTPUT_FAILED;
        return;
    }
    if (byte == 0x1B) terminal_state.output_escapes = 1;
    terminal_state.output_at_line_start = byte == '\n';
}

void HostConsole::fill() {
    if (end_of_input_ || count_ == pending_.size()) return;
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0 || input.revents == 0) return;
    if (input.revents & POLLNVAL) {
        end_of_input_ = true;
        return;
    }
    const uint32_t tail = (head_ + count_) % pending_.size();
    const uint32_t room = static_cast<uint32_t>(std::min<size_t>(pending_.size() - count_, pending_.size() - tail));
    ssize_t got = ::read(STDIN_FILENO, pending_.data() + tail, room);
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) end_of_input_ = true;
        return;
    }
    if (got == 0) {
        // A raw terminal reads 0 when nothing is there; only a hang-up ends it.
        if (!terminal_ || (input.revents & (POLLHUP | POLLERR))) end_of_input_ = true;
        return;
    }
    if (terminal_) {
        for (ssize_t i = 0; i < got; ++i) {
            if (pending_[tail + static_cast<uint32_t>(i)] == QUIT_KEY) {
                machine_.stop_requested = true;
                machine_.stop_status = 0;
                count_ = 0;
                end_of_input_ = true;
                return;
            }
        }
    }
    count_ += static_cast<uint32_t>(got);
}

bool HostConsole::take_screen_lost() {
    if (!terminal_state.screen_lost) return false;
    terminal_state.screen_lost = 0;
    return true;
}

bool HostConsole::key_waiting() {
    if (count_ == 0) fill();
    return count_ > 0;
}

uint8_t HostConsole::read_key() {
    if (count_ == 0) return 0;
    const uint8_t key = pending_[head_];
    head_ = static_cast<uint32_t>((head_ + 1) % pending_.size());
    --count_;
    return key;
}

void HostConsole::tick() {
    if (terminal_) fill();
}

bool HostConsole::wait_for_key(int64_t deadline_ns, bool keys_end_it) {
    while (!keys_end_it || !key_waiting()) {
        const int64_t left = deadline_ns - monotonic_nanoseconds();
        if (left <= 0) return true;
        const struct timespec timeout { static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000) };
        // Input that has ended is no longer watched: it would be ready at once.
        const bool watched = keys_end_it && !end_of_input_;
        struct pollfd input = {watched ? STDIN_FILENO : -1, POLLIN, 0};
        if (::ppoll(&input, 1, &timeout, nullptr) < 0 && errno != EINTR) return true;
    }
    return false;
}

bool HostConsole::input_used_up() { return !terminal_ && !key_waiting() && end_of_input_; }

}  // namespace tabula
