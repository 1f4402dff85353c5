// The emulator's run: the command line, the images, the BIOS load, then the
// machine with the real host behind it until the guest jumps to 0000:0000 or
// the user ends the run from the host (window close button, Ctrl-]), or the
// guest waits for a key that can no longer come.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/host_layer.h"
#include "machine/machine.h"

namespace tabula {
namespace {

constexpr int EXIT_BAD_BIOS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INPUT_ENDED = 125;

constexpr const char* USAGE =
    "usage: tabula BIOS_IMAGE [FLOPPY_IMAGE [HARD_DISK_IMAGE]] (or the BIOS image on standard input)";

constexpr const char* HELP =
    "Runs an 8086 PC. BIOS_IMAGE is its firmware: bios.img shows the PC's screen in this\n"
    "terminal, bios-plain.img writes what DOS prints as a plain stream (UTF-8), for pipes.\n"
    "FLOPPY_IMAGE and HARD_DISK_IMAGE are raw disk images ('' for no floppy); the floppy\n"
    "boots if it can, else the hard disk. Images are opened read-write, never created.\n"
    "\n"
    "Keys come from standard input. At a terminal, Ctrl-] ends the run; from a pipe or a\n"
    "file, its bytes are the keys, and when they are used up and the guest waits for\n"
    "another, the run ends.\n"
    "\n"
    "Exit status: 0 when the guest powers off (POWEROFF N in DOS: N), Ctrl-] or the\n"
    "window is closed; 1 the BIOS image cannot be loaded; 2 usage; 74 standard output\n"
    "could not be written; 125 standard input ended while the guest waited for a key;\n"
    "128 + n signal n ended the run (a broken pipe ends it quietly by SIGPIPE).\n"
    "\n"
    "  -h, --help   this text\n"
    "  --           what follows are paths, even if they start with '-'\n";

// The PC's timer period, 65536 / 1193182 s: idle waits end on a grid of it,
// so an idle guest still sees about 18.2 timer interrupts a second.
constexpr int64_t TICK_NANOSECONDS = 54925493;

class PosixHost : public HostPlatform {
public:
    PosixHost(DiskImages& images, Display& display) : images_(images), display_(display) {}
    void attach_console(HostConsole& console) { console_ = &console; }

    void console_output(uint8_t byte) override {
        if (console_) console_->write_output(byte);
    }
    bool local_time(HostTime& out) override { return host_local_time(out); }
    DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) override {
        return images_.read(descriptor, position, buffer, count);
    }
    DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) override {
        return images_.write(descriptor, position, buffer, count);
    }
    void display_tick(MachineState& m) override {
        if (console_) console_->tick();
        display_.tick(m);
    }
    bool screen_lost() override { return console_ && console_->take_screen_lost(); }
    bool key_waiting() override { return console_ && console_->key_waiting(); }
    uint8_t read_key() override { return console_ ? console_->read_key() : 0; }
    // A guest that waits for a key when input from a pipe or file is over
    // would wait for ever: the run ends instead.
    bool wait_while_idle(MachineState& m) override {
        if (!console_) return true;
        if (console_->input_used_up()) {
            input_ended_ = true;
            m.stop_requested = true;
            m.stop_status = EXIT_INPUT_ENDED;
            return false;
        }
        // A key the guest keeps masked cannot end the wait: it would not
        // come in.
        const bool keys_taken = (m.port_space[PORT_INTERRUPT_MASK] & KEYBOARD_MASK_BIT) == 0;
        const int64_t now = monotonic_nanoseconds();
        return console_->wait_for_key(now - now % TICK_NANOSECONDS + TICK_NANOSECONDS, keys_taken);
    }
    bool input_ended() const { return input_ended_; }

private:
    DiskImages& images_;
    Display& display_;
    HostConsole* console_ = nullptr;
    bool input_ended_ = false;
};

struct CommandLine {
    std::vector<const char*> paths;
    bool help = false;
    const char* unknown_option = nullptr;
};

// Options (-h, --help) anywhere before "--", and up to three paths.
CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (options && argument[0] == '-' && argument[1] != '\0') {
            if (std::strcmp(argument, "--") == 0) {
                options = false;
            } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
                line.help = true;
            } else if (!line.unknown_option) {
                line.unknown_option = argument;
            }
            continue;
        }
        line.paths.push_back(argument);
    }
    return line;
}

// The DOS screen is 80x25; a smaller terminal cannot show it whole.
void warn_about_small_terminal() {
    struct winsize size {};
    if (!::isatty(STDOUT_FILENO) || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 ||
        size.ws_row == 0)
        return;
    if (size.ws_col < 80 || size.ws_row < 25)
        host_message("the terminal is %ux%u, smaller than the 80x25 screen of the PC: parts of it will not show",
                     size.ws_col, size.ws_row);
}

// Descriptors 0-2 must be taken before any image is opened: an image that
// landed on descriptor 1 would receive the guest's console output.
void occupy_standard_descriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) >= 0) continue;
        int spare = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (spare >= 0 && spare != descriptor) ::close(spare);
    }
}

}  // namespace

int run_machine(int argc, char** argv, MachineLoop loop, void* context) {
    occupy_standard_descriptors();
    const CommandLine line = parse_command_line(argc, argv);
    if (line.help) {
        std::printf("%s\n\n%s", USAGE, HELP);
        return 0;
    }
    if (line.unknown_option) {
        host_message("unknown option %s; %s", line.unknown_option, USAGE);
        return EXIT_USAGE;
    }
    if (line.paths.size() > 3) {
        host_message("%zu image paths, at most 3 are taken; %s", line.paths.size(), USAGE);
        return EXIT_USAGE;
    }
    if (line.paths.empty() && ::isatty(STDIN_FILENO)) {
        host_message("%s", USAGE);
        return EXIT_USAGE;
    }

    DiskImages images;
    Display display;
    PosixHost host(images, display);
    std::unique_ptr<MachineState> m = create_machine(host);

    // The BIOS image first: without it there is no machine to run.
    const size_t paths = line.paths.size();
    ImageFile& bios = paths >= 1 ? images.open(ImageRole::BIOS, line.paths[0]) : images.adopt_standard_input();
    if (bios.descriptor < 0) return EXIT_BAD_BIOS;
    std::vector<uint8_t> bios_bytes(BIOS_MAX_BYTES);
    int64_t loaded = load_bios_image(bios, bios_bytes.data(), bios_bytes.size());
    if (loaded < 0) return EXIT_BAD_BIOS;
    if (paths >= 2) images.open(ImageRole::FLOPPY, line.paths[1]);
    if (paths >= 3) images.open(ImageRole::HARD_DISK, line.paths[2]);

    m->disk_handles[0] = images.slot(ImageRole::HARD_DISK).descriptor;
    m->disk_handles[1] = images.slot(ImageRole::FLOPPY).descriptor;
    m->disk_handles[2] = images.slot(ImageRole::BIOS).descriptor;
    reset_registers(*m, images.hard_disk_bytes());
    load_bios_bytes(*m, bios_bytes.data(), static_cast<uint64_t>(loaded));

    warn_about_small_terminal();
    HostConsole console(*m);
    host.attach_console(console);
    const int status = loop ? loop(*m, context) : fetch_execute_loop(*m);
    restore_terminal();  // before the note, which then starts on a line of its own
    if (host.input_ended()) host_message("standard input has ended while the guest waits for a key");
    return status;
}

}  // namespace tabula
