// The emulator's run: the command line, the images, the BIOS load, then the
// machine with the real host behind it until the guest jumps to 0000:0000 or
// the user ends the run from the host (window close button, Ctrl-]).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "devices/host_layer.h"
#include "machine/machine.h"

namespace tabula {
namespace {

constexpr int EXIT_BAD_BIOS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INPUT_ENDED = 125;

// The PC's timer period, 65536 / 1193182 s: idle waits end on a grid of it,
// so an idle guest still sees about 18.2 timer interrupts a second.
constexpr int64_t TICK_NANOSECONDS = 54925493;

class PosixHost : public HostPlatform {
public:
    PosixHost(DiskImages& images, Display& display) : images_(images), display_(display) {}
    void attach_console(HostConsole& console) { console_ = &console; }

    // One write per byte, as the guest produced it. Standard output left
    // non-blocking by another program is waited for, not dropped.
    void console_output(uint8_t byte) override {
        while (::write(STDOUT_FILENO, &byte, 1) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd output {STDOUT_FILENO, POLLOUT, 0};
                ::poll(&output, 1, -1);
            } else if (errno != EINTR) {
                return;
            }
        }
    }
    bool local_time(HostTime& out) override { return host_local_time(out); }
    bool seek(int32_t descriptor, uint64_t position) override { return images_.seek(descriptor, position); }
    int32_t read(int32_t descriptor, uint8_t* buffer, uint32_t count) override {
        return images_.read(descriptor, buffer, count);
    }
    int32_t write(int32_t descriptor, const uint8_t* buffer, uint32_t count) override {
        return images_.write(descriptor, buffer, count);
    }
    void display_tick(MachineState& m) override {
        if (console_) console_->tick();
        display_.tick(m);
    }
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
        const int64_t now = monotonic_nanoseconds();
        return console_->wait_for_key(now - now % TICK_NANOSECONDS + TICK_NANOSECONDS);
    }
    bool input_ended() const { return input_ended_; }

private:
    DiskImages& images_;
    Display& display_;
    HostConsole* console_ = nullptr;
    bool input_ended_ = false;
};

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
    if (argc < 2 && ::isatty(STDIN_FILENO)) {
        host_message("usage: tabula BIOS_IMAGE [FLOPPY_IMAGE [HARD_DISK_IMAGE]] (or the BIOS image on standard input)");
        return EXIT_USAGE;
    }

    DiskImages images;
    Display display;
    PosixHost host(images, display);
    std::unique_ptr<MachineState> m = create_machine(host);

    // The BIOS image first: without it there is no machine to run.
    const ImageFile& bios = argc >= 2 ? images.open(ImageRole::BIOS, argv[1]) : images.adopt_standard_input();
    if (bios.descriptor < 0) return EXIT_BAD_BIOS;
    std::vector<uint8_t> bios_bytes(BIOS_MAX_BYTES);
    int64_t loaded = load_bios_image(bios, bios_bytes.data(), bios_bytes.size());
    if (loaded < 0) return EXIT_BAD_BIOS;
    if (argc >= 3) images.open(ImageRole::FLOPPY, argv[2]);
    if (argc >= 4) images.open(ImageRole::HARD_DISK, argv[3]);

    m->disk_handles[0] = images.slot(ImageRole::HARD_DISK).descriptor;
    m->disk_handles[1] = images.slot(ImageRole::FLOPPY).descriptor;
    m->disk_handles[2] = images.slot(ImageRole::BIOS).descriptor;
    reset_registers(*m, images.hard_disk_bytes());
    load_bios_bytes(*m, bios_bytes.data(), static_cast<uint64_t>(loaded));

    HostConsole console(*m);
    host.attach_console(console);
    const int status = loop ? loop(*m, context) : fetch_execute_loop(*m);
    if (host.input_ended()) host_message("standard input has ended while the guest waits for a key");
    return status;
}

}  // namespace tabula
