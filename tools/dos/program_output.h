// The console stream of a DOS run, cut down to what the program printed:
// the boot's own text ends at a start marker line, the program's output
// ends at an end marker that carries its ERRORLEVEL, and DOS's CR LF line
// ends become the host's LF. The markers carry a token drawn for the run,
// so no program prints them by chance.
#pragma once

#include <string>
#include <string_view>

namespace tabula::dos {

class ProgramOutput {
public:
    // `token` is the run's marker text; `command_word` the command's first
    // word, for telling the shell's "Bad command or filename" for it.
    ProgramOutput(std::string token, std::string command_word);

    static std::string start_marker(const std::string& token) { return token + ":start"; }
    static std::string end_marker(const std::string& token) { return token + ":end:"; }

    // Takes console bytes as they come; returns what goes to standard
    // output now. Text that may yet turn out to be a marker is held back.
    std::string take(std::string_view bytes);

    bool started() const { return phase_ != Phase::BOOT; }
    bool finished() const { return phase_ == Phase::FINISHED; }
    // The program's ERRORLEVEL, once finished.
    int level() const { return level_; }
    // The shell found no such command: all the output was its message.
    bool command_not_found() const { return finished() && not_found_; }
    // The last of what came before the start marker, to show when DOS never
    // got as far as the command.
    const std::string& boot_text() const { return boot_; }

private:
    enum class Phase { BOOT, PROGRAM, LEVEL, FINISHED };
    std::string program_text(std::string_view text);
    std::string line_ends(std::string_view text);

    std::string token_;
    std::string not_found_line_;  // the shell's message, in upper case
    Phase phase_ = Phase::BOOT;
    std::string boot_;
    std::string held_;        // program output that may be the start of the end marker
    std::string first_line_;  // held while it may be the shell's "not found" message
    bool first_line_done_ = false;
    bool not_found_ = false;
    bool carriage_return_ = false;  // a CR waits to see whether LF follows
    std::string level_text_;
    int level_ = -1;
};

}  // namespace tabula::dos
