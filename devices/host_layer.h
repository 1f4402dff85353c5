// The real host behind the machine on a POSIX system: the image files, the
// console (terminal or pipe), the clock and the SDL window. Each piece keeps
// its own little state; PosixHost puts them behind HostPlatform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/host_platform.h"
#include "machine/machine_state.h"

struct SDL_Surface;

namespace tabula {
struct VideoLibrary;
}

namespace tabula {

// The program's main function: opens the images named on the command line,
// loads the BIOS, runs the machine and returns its exit status (1 for a BIOS
// that cannot be loaded, 2 for a missing command line at a terminal).
// A tool that watches every instruction (the tracer) passes its own loop,
// which runs the prepared machine and returns the exit status.
using MachineLoop = int (*)(MachineState& m, void* context);
int run_machine(int argc, char** argv, MachineLoop loop = nullptr, void* context = nullptr);

// One line on stderr, "tabula: " and the message.
void host_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- devices/host_files.cpp ----

enum class ImageRole : uint8_t { BIOS, FLOPPY, HARD_DISK };

// One image file as the machine's disk slot sees it.
struct ImageFile {
    int32_t descriptor = 0;  // 0: not given (or read once as a stream); -1: could not be used
    ImageRole role = ImageRole::BIOS;
    std::string path;
    uint64_t size = 0;    // bytes at start: the image never grows past them
    uint64_t device = 0;  // the file's identity, to tell when two paths name one file
    uint64_t inode = 0;
    bool read_only = false;      // opened read-only: guest writes fail
    bool stream = false;         // a BIOS image from a pipe, FIFO or device: read once, no disk behind it
    uint8_t warnings_given = 0;  // a bit per kind of trouble already told on stderr
};

class DiskImages {
public:
    // Opens the image for the guest. Never creates a file. The floppy and
    // the hard disk are opened read-write and locked, falling back to
    // read-only for a read-only file or folder, or when another emulator
    // holds the image; the BIOS image is only ever read. Warns on stderr
    // about anything the user should know.
    ImageFile& open(ImageRole role, const char* path);
    // A BIOS image on standard input: no file behind it, slot 2 stays 0.
    ImageFile& adopt_standard_input();
    ImageFile& slot(ImageRole role) { return files_[static_cast<size_t>(role)]; }

    // Size in bytes of the hard disk image (0 when there is none).
    uint64_t hard_disk_bytes();

    // Positioned transfers, inside the size the image had at start.
    DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count);
    DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count);

    ~DiskImages();

private:
    ImageFile* find(int32_t descriptor);
    // Closes (when open) an image the guest cannot use, after saying why.
    ImageFile& refuse(ImageFile& image, int descriptor, const char* reason);
    // Warns when an image does not hold a whole number of sectors, or holds
    // more than the guest can count.
    void warn_about_odd_size(const ImageFile& image);
    std::array<ImageFile, 3> files_{};
};

// Reads up to `capacity` bytes of the BIOS image: from its file, or as a
// stream from a pipe, FIFO or standard input, never past `capacity` (on
// standard input the bytes after it are keys). A stream leaves no disk
// behind it: its slot is emptied. Returns the count, or -1 after printing
// why it failed.
int64_t load_bios_image(ImageFile& image, uint8_t* buffer, uint64_t capacity);

const char* role_name(ImageRole role);

// ---- devices/host_console.cpp ----

// The exit status of a run whose output could not be written (sysexits'
// EX_IOERR); a broken pipe instead ends it by SIGPIPE, as it does a filter.
constexpr int EXIT_OUTPUT_FAILED = 74;

// The guest's console: its output goes to standard output, its keys come
// from standard input: at a terminal in raw mode (restored on every way
// out, signals and crashes included), from a pipe or file as its bytes,
// with nothing more after its end. Ctrl-] at a terminal is the one host
// key: it ends the run.
class HostConsole {
public:
    static constexpr uint8_t QUIT_KEY = 0x1D;  // Ctrl-]

    explicit HostConsole(MachineState& m);
    ~HostConsole();
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    void write_output(uint8_t byte);
    // True once after the terminal went back to the shell while the
    // emulator was stopped: what the guest drew there is to be drawn again.
    bool take_screen_lost();
    bool key_waiting();
    uint8_t read_key();
    // At every tick: reads what the terminal has, so the quit key works
    // while the guest keeps interrupts off.
    void tick();
    // Sleeps until a key is waiting (if `keys_end_it`) or the monotonic
    // clock reaches `deadline_ns`, whichever comes first; true when the
    // deadline came.
    bool wait_for_key(int64_t deadline_ns, bool keys_end_it);
    // Input from a pipe or file has ended and every key of it was taken.
    bool input_used_up();

private:
    void fill();
    MachineState& machine_;
    bool output_failed_ = false;
    bool terminal_ = false;
    bool end_of_input_ = false;
    // A ring of keys read but not yet delivered; order is kept.
    std::array<uint8_t, 4096> pending_{};
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

// Puts the terminal on standard input into raw mode and installs the
// handlers that put it back (exposed for the console alone).
bool enter_raw_terminal();
// Tidies the guest's output on a terminal (colours, cursor, a fresh line)
// and gives the terminal its settings back.
void restore_terminal();

// ---- devices/display.cpp ----

// The 720x348 four-bank frame in an SDL window that port 0 opens and closes
// at ticks. A window that cannot be opened is retried now and then; its close
// button ends the run.
class Display {
public:
    static constexpr int WIDTH = 720;
    static constexpr int HEIGHT = 348;

    Display();
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    void tick(MachineState& m);

private:
    bool open();
    void close();
    const VideoLibrary* video_library(char* reason, size_t reason_size);
    void render(const MachineState& m);
    void pump_events(MachineState& m);

    std::unique_ptr<VideoLibrary> library_;
    bool library_failed_ = false;
    char library_reason_[256] = "";
    SDL_Surface* surface_ = nullptr;
    uint32_t ticks_until_retry_ = 0;
    bool failure_reported_ = false;
    // The eight pixels of every frame byte, white for a set bit.
    std::array<std::array<uint32_t, 8>, 256> expanded_{};
};

// ---- devices/host_clock.cpp ----

bool host_local_time(HostTime& out);
// The host's monotonic clock in nanoseconds.
int64_t monotonic_nanoseconds();

}  // namespace tabula
