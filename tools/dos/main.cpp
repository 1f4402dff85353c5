// tabula-dos: runs one DOS command on the files of a host folder.
//
//   tabula-dos [-C DIR] [--disk SIZE] [--timeout S] [--keep IMAGE] [--] COMMAND [ARGS...]
//
// The folder becomes drive C: of the bundled FreeDOS, booted with the plain
// BIOS from the files beside this program; the command's output streams to
// standard output, its ERRORLEVEL becomes the exit status, and what it
// created, changed or removed on C: is brought back into the folder, only
// after a clean end and never over a change the host made meanwhile.
//
// Exit status: the command's ERRORLEVEL (0-255); 124 when the time limit
// passed; 125 when the command could not be run or DOS ended before it did;
// 126 when its changes could not be brought back; 127 when DOS knows no
// such command; 74 when standard output failed; 128 + n after signal n (the
// run ends by the signal). Only a status from the command itself leaves its
// changes in the folder; every other leaves the folder as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/dos/child_process.h"
#include "tools/dos/code_page.h"
#include "tools/dos/copy_back.h"
#include "tools/dos/dos_run.h"
#include "tools/dos/drive_image.h"
#include "tools/dos/host_folder.h"
#include "tools/dos/image_files.h"

namespace {

using namespace tabula::dos;
namespace fs = std::filesystem;

// An ERRORLEVEL is passed on unchanged, so a command that ends with 124 gives the same status as
// the time limit; the message on standard error tells them apart.
constexpr int EXIT_TIMED_OUT = 124;
constexpr int EXIT_NOT_RUN = 125;
constexpr int EXIT_NOT_COPIED_BACK = 126;
constexpr int EXIT_COMMAND_NOT_FOUND = 127;
constexpr int EXIT_OUTPUT_FAILED = 74;
// What COMMAND.COM takes as a command line.
constexpr size_t LONGEST_COMMAND_LINE = 127;

// Goes to standard output with status 0 for --help, and to standard error with status 125 when the
// options are wrong.
constexpr const char* USAGE =
    "usage: tabula-dos [-C DIR] [--disk SIZE] [--timeout S] [--keep IMAGE] [--] COMMAND [ARGS...]\n"
    "Runs a DOS command with a folder (the current one, or DIR) as drive C: and brings back what it changed.\n"
    "  -C DIR          the folder to use\n"
    "  --disk SIZE     the size of drive C: (bytes, or with K, M or G; default: room for as much again as\n"
    "                  the folder holds, and at least 32M; at most 504M)\n"
    "  --timeout S     stop DOS after S seconds (status 124; the folder is left as it was)\n"
    "  --keep IMAGE    keep drive C: as a hard disk image (its partition starts at byte 32256)\n"
    "Exit status: the command's ERRORLEVEL; 124 time limit, 125 not run, 126 changes not copied back,\n"
    "127 no such command, 74 output failed, 128+n signal n.\n";

// Uses standard error so that messages do not mix with the command's output.
void message(const std::string& text) { std::fprintf(stderr, "tabula-dos: %s\n", text.c_str()); }

struct Options {
    std::string folder = ".";
    // 0 means no size was given. parse_size cannot return it, since it takes only positive numbers
    // and rounds up.
    uint64_t disk_bytes = 0;
    std::optional<double> time_limit;
    std::optional<std::string> keep;
    std::vector<std::string> command;
};

// Takes a decimal number with a unit right behind it, in either case: "1.5M" is 1.5 * 1048576 =
// 1572864 bytes. "64 M" is refused, because the space becomes part of the unit.
std::optional<uint64_t> parse_size(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(text.c_str(), &end);
    // Written as !(number > 0) so that NaN, which fails every comparison, is refused too.
    if (end == text.c_str() || errno != 0 || !(number > 0)) return std::nullopt;
    std::string unit = end;
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    double scale = 1;
    if (unit == "K" || unit == "KB" || unit == "KIB") {
        scale = 1024.0;
    } else if (unit == "M" || unit == "MB" || unit == "MIB") {
        scale = 1024.0 * 1024;
    } else if (unit == "G" || unit == "GB" || unit == "GIB") {
        scale = 1024.0 * 1024 * 1024;
    } else if (!unit.empty() && unit != "B") {
        return std::nullopt;
    }
    const double bytes = std::ceil(number * scale);
    // Also stops infinity. Converting a double too large for uint64_t would be undefined, so the
    // limit has to come before the cast.
    if (bytes > 1e15) return std::nullopt;
    return static_cast<uint64_t>(bytes);
}

// Options end at the first word that is not one, so switches after the command's name reach DOS
// untouched. When an option is repeated, the last value counts.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Lets a command whose own name starts with a dash through.
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.empty() || arg[0] != '-') break;
        std::string value;
        const size_t equals = arg.find('=');
        // Only long options take "=": --disk=64M is split here, while -C=DIR stays whole and is
        // refused as unknown.
        const bool joined = arg.rfind("--", 0) == 0 && equals != std::string::npos;
        if (joined) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (arg != "-C" && arg != "--disk" && arg != "--timeout" && arg != "--keep") {
            message("unknown option " + arg);
            return std::nullopt;
        }
        if (!joined) {
            if (i + 1 >= argc) {
                message(arg + " needs a value");
                return std::nullopt;
            }
            // The next word is the value whatever it looks like, even if it starts with a dash.
            value = argv[++i];
        }
        if (arg == "-C") {
            options.folder = value;
        } else if (arg == "--keep") {
            options.keep = value;
        } else if (arg == "--disk") {
            const auto bytes = parse_size(value);
            if (!bytes) {
                message("--disk takes a size such as 64M, not " + value);
                return std::nullopt;
            }
            options.disk_bytes = *bytes;
        } else {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // `*end` refuses trailing text such as "5s", and the comparisons refuse NaN and
            // infinity.
            if (end == value.c_str() || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
                message("--timeout takes a number of seconds, not " + value);
                return std::nullopt;
            }
            options.time_limit = seconds;
        }
    }
    for (; i < argc; ++i) options.command.push_back(argv[i]);
    if (options.command.empty()) {
        message("no command given");
        return std::nullopt;
    }
    return options;
}

// The DOS command line: the words joined by spaces, as typed at the prompt,
// in DOS's code page.
std::optional<std::string> command_line(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    std::string why;
    const auto line = code_page_437_of(text, why);
    if (!line) {
        message("the command cannot be a DOS command line: it holds " + why);
        return std::nullopt;
    }
    // Counted after conversion, where each character is one byte: an é that takes two bytes in
    // UTF-8 counts once.
    if (line->size() > LONGEST_COMMAND_LINE) {
        message("the command is " + std::to_string(line->size()) + " characters long; DOS takes at most " +
                std::to_string(LONGEST_COMMAND_LINE));
        return std::nullopt;
    }
    return line;
}

std::string first_word(const std::string& line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    // A redirection or pipe may follow the name without a space: "dir>list.txt" gives "dir".
    const size_t end = line.find_first_of(" <>|", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string random_token() {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        // Without system randomness, the clock mixed with the process number still tends to give
        // different runs different tokens.
        random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(::getpid());
    }
    char text[40];
    // The zero-padded hex keeps the length fixed: 11 characters of prefix, 16 digits and the final
    // null make 28 of the 40 bytes.
    std::snprintf(text, sizeof text, "tabula-dos:%016llx", static_cast<unsigned long long>(random));
    return text;
}

// The folder this program lives in, where the emulator and its images are.
std::string own_folder() {
    std::error_code error;
    // The link names the program file itself, so the files beside it are found even when it was
    // started through PATH or a symbolic link.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? "." : self.parent_path().string();
}

// Progress on stderr for a step that takes more than a second: said once
// it has, and again at most once a second.
class Progress {
public:
    // Restarts the one-second wait, so a short step that follows a long one stays silent.
    void step(const std::string& text) {
        step_started_ = std::chrono::steady_clock::now();
        said_ = false;
        update(text);
    }
    void update(const std::string& text) {
        text_ = text;
        show();
    }
    // There is no timer behind this: a line appears only when someone calls, so long steps are
    // given callbacks that end up here.
    void show() {
        const auto now = std::chrono::steady_clock::now();
        // Calls at 0.4, 1.2, 1.8 and 2.3 seconds into a step print at 1.2 and 2.3. last_ counts
        // only once said_ is set for this step.
        if (now - step_started_ < std::chrono::seconds(1) || (said_ && now - last_ < std::chrono::seconds(1))) return;
        message(text_ + " ...");
        last_ = now;
        said_ = true;
    }

private:
    std::chrono::steady_clock::time_point step_started_, last_;
    std::string text_;
    bool said_ = false;
};

std::string files_text(uint64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

std::string megabytes(uint64_t bytes) {
    char text[32];
    // Decimal megabytes, unlike the units of --disk: 64M there is shown as 67.1 MB here.
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The temporary folder of one run, removed on every way out.
class Scratch {
public:
    bool create() {
        // mtools takes "@@" in an image name as the start of an offset, so a TMPDIR containing it
        // is passed over for /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base && !std::strstr(base, "@@") ? base : "/tmp") + "/tabula-dos-XXXXXX";
        // mkdtemp writes the chosen name over the Xs in place. path_ is set only on success, so
        // the destructor never removes a folder that was not made here.
        if (!::mkdtemp(pattern.data())) return false;
        path_ = pattern;
        return true;
    }
    ~Scratch() {
        // The error_code form keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Carries one run from options to exit status. run() checks, reads the folder, builds the drive
// and boots it; finish() turns the outcome into a status and, after a clean end, has copy_back()
// update the folder. A negative result is a signal number for main to act on, so these methods
// return normally and the scratch folder is removed first.
class TabulaDos {
public:
    explicit TabulaDos(Options options) : options_(std::move(options)) {}

    // The cheap checks come first, so a bad command line or a missing file is reported before the
    // folder is read.
    int run() {
        const auto line = command_line(options_.command);
        if (!line) return EXIT_NOT_RUN;
        const std::string files = own_folder();
        const std::string emulator = files + "/tabula";
        const std::string bios = files + "/bios-plain.img";
        const std::string bundled_floppy = files + "/freedos.img";
        for (const std::string& needed : {emulator, bios, bundled_floppy}) {
            if (::access(needed.c_str(), R_OK) != 0) {
                message("cannot find " + needed + " (it is built beside tabula-dos)");
                return EXIT_NOT_RUN;
            }
        }
        // Checked before DOS runs, rather than finding out afterwards that the image has nowhere
        // to go.
        if (options_.keep && !keep_is_writable()) return EXIT_NOT_RUN;

        // The open descriptor is used again for copying back, so the changes go to this same
        // folder even if its path is renamed during the run.
        folder_ = ::open(options_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::error_code error;
        const std::string folder_path = fs::canonical(options_.folder, error).string();
        if (folder_ < 0 || error) {
            message(options_.folder + ": " + std::strerror(folder_ < 0 ? errno : error.value()));
            return EXIT_NOT_RUN;
        }

        progress_.step("reading the folder");
        before_ = read_folder_tree(folder_, NameRule::DOS_DRIVE, [&](size_t count, uint64_t bytes) {
            progress_.update("reading the folder: " + files_text(count) + ", " + megabytes(bytes));
        });
        // One problem is enough to stop, but all of them are listed so that they can be dealt with
        // at once.
        if (!before_.problems.empty()) {
            message(folder_path + " cannot be drive C:, since DOS cannot hold these as they are:");
            for (const std::string& problem : before_.problems) std::fprintf(stderr, "  %s\n", problem.c_str());
            return EXIT_NOT_RUN;
        }
        std::string why;
        const auto shape = shape_drive(before_, options_.disk_bytes, why);
        if (!shape) {
            message(why);
            return EXIT_NOT_RUN;
        }
        if (!scratch_.create()) {
            message(std::string("cannot make a temporary folder: ") + std::strerror(errno));
            return EXIT_NOT_RUN;
        }
        // The signal is looked for between the long steps and handed back as a negative number,
        // not acted on here.
        if (pending_signal()) return -pending_signal();

        drive_ = scratch_.path() + "/drive.img";
        const std::string floppy = scratch_.path() + "/boot.img";
        const std::string token = random_token();
        progress_.step("building drive C: from " + files_text(before_.files) + ", " + megabytes(before_.file_bytes));
        const auto building = [&] { progress_.show(); };
        // The floppy is written only once the drive has been built. Both steps leave their reason
        // in `why`.
        if (!build_drive(drive_, *shape, folder_path, before_, building, why) ||
            !write_boot_floppy(bundled_floppy, floppy, scratch_.path(), *line, token, why)) {
            // Asked before the message, so that a step cut short by a signal is not reported as a
            // failure of its own.
            if (pending_signal()) return -pending_signal();
            message(why);
            return EXIT_NOT_RUN;
        }
        if (pending_signal()) return -pending_signal();

        const DosOutcome outcome =
            run_dos({emulator, bios, floppy, drive_, token, first_word(*line), options_.time_limit});
        return finish(outcome, *line);
    }

private:
    bool keep_is_writable() {
        const fs::path keep = *options_.keep;
        std::error_code error;
        if (fs::is_directory(keep, error)) {
            message("--keep " + *options_.keep + ": is a folder");
            return false;
        }
        const fs::path folder = keep.has_parent_path() ? keep.parent_path() : fs::path(".");
        // The folder is tested, not the image: copy_image creates a new file beside the old one
        // and renames it over, which needs write permission on the folder.
        if (::access(folder.c_str(), W_OK) != 0) {
            message("--keep " + *options_.keep + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    int finish(const DosOutcome& outcome, const std::string& line) {
        using End = DosOutcome::End;
        // Stays in force for outcomes below that print a message but set no status, such as
        // ENDED_EARLY or EMULATOR_FAILED.
        int status = EXIT_NOT_RUN;
        switch (outcome.end) {
        // The only outcome that touches the folder. The result is the ERRORLEVEL, 126, or a
        // negative signal number.
        case End::FINISHED: status = copy_back(outcome.level); break;
        case End::COMMAND_NOT_FOUND:
            message("DOS knows no command " + first_word(line) +
                    " (it is no command of the shell, and no such .COM, .EXE or .BAT is on C:)");
            status = EXIT_COMMAND_NOT_FOUND;
            break;
        case End::TIMED_OUT:
            message("the time limit of " + seconds(*options_.time_limit) +
                    " passed before the command ended; the folder is left as it was");
            status = EXIT_TIMED_OUT;
            break;
        case End::INPUT_ENDED:
            message("standard input ended while the command waited for a key; the folder is left as it was");
            break;
        case End::NOT_STARTED: {
            message("DOS did not get as far as the command; what it printed:");
            // Only the last 2000 bytes are shown, as what DOS printed last is nearest to where it
            // stopped.
            std::string text =
                outcome.detail.size() > 2000 ? outcome.detail.substr(outcome.detail.size() - 2000) : outcome.detail;
            std::fprintf(stderr, "%s\n", text.c_str());
            break;
        }
        case End::ENDED_EARLY: message(outcome.detail + "; the folder is left as it was"); break;
        case End::OUTPUT_FAILED:
            message("cannot write the output: " + outcome.detail + "; the folder is left as it was");
            status = EXIT_OUTPUT_FAILED;
            break;
        case End::EMULATOR_FAILED: message("cannot start the emulator: " + outcome.detail); break;
        case End::SIGNALLED:
        case End::OUTPUT_CLOSED: break;
        }
        // Done for every outcome, so --keep also gives an image to look at after a time limit or a
        // signal.
        keep_drive();
        if (outcome.end == End::SIGNALLED) return -outcome.signal_number;
        // Ends the way an ordinary program does when the reader of its pipe has gone.
        if (outcome.end == End::OUTPUT_CLOSED) return -SIGPIPE;
        return status;
    }

    static std::string seconds(double value) {
        char text[32];
        // %g drops needless zeros: 30 gives "30 s" and 1.5 gives "1.5 s".
        std::snprintf(text, sizeof text, "%g s", value);
        return text;
    }

    // Unpacks the drive into the scratch folder, plans by comparing that with before_, and only
    // then writes to the host folder. Returns `level` only if everything was applied.
    int copy_back(int level) {
        std::string why;
        const std::string staged = scratch_.path() + "/drive";
        progress_.step("reading drive C: back");
        const auto unpacking = [&] { progress_.show(); };
        FolderTree after;
        if (::mkdir(staged.c_str(), 0700) != 0 || !unpack_drive(drive_, staged, unpacking, after, why)) {
            if (pending_signal()) return -pending_signal();
            return not_copied_back({"cannot read drive C: back: " + why});
        }
        const CopyBackPlan plan = plan_copy_back(folder_, before_, after);
        // One refusal holds back the whole plan, so the folder does not end up with some of the
        // command's changes and not others.
        if (!plan.refusals.empty()) {
            std::vector<std::string> lines = {"the command's changes were not copied back, since these cannot be:"};
            for (const std::string& refusal : plan.refusals) lines.push_back("  " + refusal);
            return not_copied_back(lines);
        }
        // Only file writes are counted for the progress text; other kinds of change are left out
        // of the total.
        const size_t writes =
            static_cast<size_t>(std::count_if(plan.changes.begin(), plan.changes.end(),
                                              [](const Change& c) { return c.kind == Change::Kind::WRITE_FILE; }));
        const int staged_folder = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        progress_.step("copying back " + files_text(writes));
        bool partly_done = false;
        const bool applied = apply_copy_back(
            folder_, staged_folder, plan.changes,
            [&](size_t done) {
                progress_.update("copying back " + std::to_string(done) + " of " + files_text(writes));
            },
            why, partly_done);
        ::close(staged_folder);
        // Passes false so that the closing line does not claim the folder is unchanged.
        if (!applied && partly_done) {
            return not_copied_back({"the command's changes were copied back only in part: " + why}, false);
        }
        if (!applied) return not_copied_back({"the command's changes were not copied back: " + why});
        return level;
    }

    // `lines` must not be empty: the first gets the program's prefix, the rest are printed as they
    // are. Without --keep, the drive is moved out of the scratch folder, which would otherwise be
    // removed with it.
    int not_copied_back(std::vector<std::string> lines, bool folder_unchanged = true) {
        std::string where;
        if (options_.keep) {
            keep_drive();
            where = *options_.keep;
        } else {
            // The drive outlives the run, so that nothing DOS wrote is lost.
            const char* base = std::getenv("TMPDIR");
            std::string kept = std::string(base && *base ? base : "/tmp") + "/tabula-dos-drive-XXXXXX.img";
            // 4 is the length of ".img", which mkstemps must leave alone behind the Xs. It creates
            // the file, and so reserves the name until the drive replaces it.
            const int descriptor = ::mkstemps(kept.data(), 4);
            if (descriptor >= 0) {
                ::close(descriptor);
                std::string why;
                // A rename costs nothing but works only within one file system; the copy covers
                // the other case.
                if (::rename(drive_.c_str(), kept.c_str()) == 0 || copy_image(drive_, kept, why)) where = kept;
            }
        }
        message(lines[0]);
        for (size_t i = 1; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
        if (!where.empty()) {
            std::fprintf(stderr, "%s drive C: is kept in %s (mtools: -i '%s')\n",
                         folder_unchanged ? "The folder is left as it was;" : "All that DOS left on", where.c_str(),
                         mtools_partition(where).c_str());
        }
        return EXIT_NOT_COPIED_BACK;
    }

    void keep_drive() {
        // not_copied_back may already have kept the drive before finish asks again, and an empty
        // drive_ means none was built.
        if (!options_.keep || drive_.empty() || kept_) return;
        // Set before the copy, so a failed one is reported once and not tried again. The failure
        // does not change the exit status.
        kept_ = true;
        std::string why;
        if (!copy_image(drive_, *options_.keep, why)) message("--keep " + *options_.keep + ": " + why);
    }

    Options options_;
    Progress progress_;
    Scratch scratch_;
    int folder_ = -1;
    // The folder as it was before DOS ran: the drive is built from it, and copy_back plans against
    // it.
    FolderTree before_;
    // Lies inside scratch_, so it goes with it unless it is moved or copied out first.
    std::string drive_;
    bool kept_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Comes before any temporary file exists, so a signal during the run can still lead to an
    // orderly end.
    install_signal_handlers();
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(USAGE, stderr);
        return EXIT_NOT_RUN;
    }
    // A run stopped by a signal returns its negative, and ends by it once
    // its temporary files are gone.
    int status = 0;
    {
        TabulaDos run(std::move(*options));
        status = run.run();
    }
    // Ending by a signal runs no destructors, which is why `run` lives in the block above and is
    // gone by now.
    if (status < 0) end_by_signal(-status);
    return status;
}
