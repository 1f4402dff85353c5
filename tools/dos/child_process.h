// The programs tabula-dos starts (mtools, mkfs.fat, the emulator): always
// with an argument vector, never through a shell, so no file name or
// argument can change what runs. And the signals that stop a run: their
// handlers only take note, so that the run can stop its children, remove its
// temporary files and then end by the same signal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tabula::dos {

// Where a child's standard streams go: one of our descriptors, or /dev/null
// for -1.
struct ChildStreams {
    int input = -1;
    int output = -1;
    int error = 2;
};

// The full path of a program: `name` itself when it holds a slash, else the
// first match in PATH or in the system folders (where mkfs.fat lives, which
// a user's PATH often lacks). Empty when there is none.
std::string find_program(const std::string& name);

// Starts `program` (a path) with the given arguments (its name first), our
// environment with `environment` (NAME=value entries) laid over it, and the
// signals we catch back at their defaults. Returns the process id, or -1
// with `why`.
pid_t start_child(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, const ChildStreams& streams, std::string& why);

// Waits for a child to end: its exit status, or 128 + n for signal n.
int wait_for_child(pid_t pid);

struct ToolRun {
    int status = -1;  // -1: could not be started
    std::string output;
    std::string errors;
    // "NAME: its last line of errors", for messages.
    std::string failure() const;
    std::string name;
};

// Runs a helper program (found with find_program) to its end with standard
// input from /dev/null, collecting what it prints. `while_waiting` is
// called about once a second while it runs. A caught signal is passed on to
// it.
ToolRun run_tool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::function<void()>& while_waiting = {});

// Hang-up, interrupt, quit and terminate are noted and wake the poll loop;
// SIGPIPE is ignored (a closed output is seen as EPIPE).
void install_signal_handlers();
// The first ending signal that came, or 0.
int pending_signal();
// Readable once an ending signal has come.
int signal_wakeup_descriptor();
// Ends the process by `signal_number`, as if it had not been caught.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace tabula::dos
