// One run of DOS for one command: the boot floppy that runs it, and the
// emulator with the program's output passed on as it comes, the keys of
// standard input passed in once the program has started, a time limit and
// the ending signals.
#pragma once

#include <optional>
#include <string>

namespace tabula::dos {

// A copy of the bundled FreeDOS floppy whose start-up runs `command_line`
// on C: and ends the emulator with the command's ERRORLEVEL, printing the
// markers of `token` around what the command prints.
bool write_boot_floppy(const std::string& bundled, const std::string& floppy, const std::string& scratch,
                       const std::string& command_line, const std::string& token, std::string& why);

struct DosRun {
    std::string emulator;
    std::string bios;
    std::string floppy;
    std::string drive;
    std::string token;
    std::string command_word;
    std::optional<double> time_limit;  // seconds, from the emulator's start
};

struct DosOutcome {
    enum class End {
        FINISHED,           // the command ran to its end; `level` is its ERRORLEVEL
        COMMAND_NOT_FOUND,  // the shell knew no such command
        NOT_STARTED,        // DOS ended before it reached the command
        ENDED_EARLY,        // the run ended before the command did
        INPUT_ENDED,        // standard input ended while the command waited for a key
        TIMED_OUT,
        SIGNALLED,      // an ending signal came; `signal_number`
        OUTPUT_CLOSED,  // standard output was closed by its reader
        OUTPUT_FAILED,
        EMULATOR_FAILED,  // could not be started
    };
    End end = End::EMULATOR_FAILED;
    int level = -1;
    int emulator_status = -1;
    int signal_number = 0;
    std::string detail;  // for messages: why, or what DOS printed
};

DosOutcome run_dos(const DosRun& run);

}  // namespace tabula::dos
