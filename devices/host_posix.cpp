// Minimal POSIX host: image files, console output and the clock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "devices/host_layer.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {
namespace {

// Runs the machine on plain POSIX calls: the images are opened, the registers reset and the BIOS
// bytes loaded before the execute loop starts with this host behind it. A disk transfer takes two
// steps, because read and write work at the descriptor's current offset, which seek sets. Console
// output goes out byte by byte, no key is reported and display ticks do nothing.
class PosixHost : public HostPlatform {
public:
    void console_output(uint8_t byte) override { (void)!::write(1, &byte, 1); }
    bool local_time(HostTime& out) override {
        std::time_t now = std::time(nullptr);
        std::tm broken{};
        if (!localtime_r(&now, &broken)) return false;
        // Values keep the C library's bases: months run from 0 and years from 1900, so 2024 is
        // stored as 124.
        int32_t f[9] = {broken.tm_sec,  broken.tm_min,  broken.tm_hour, broken.tm_mday, broken.tm_mon,
                        broken.tm_year, broken.tm_wday, broken.tm_yday, broken.tm_isdst};
        std::memcpy(out.fields, f, sizeof f);
        return true;
    }
    bool seek(int32_t fd, uint64_t position) override {
        // Refuses 0, the mark of a slot without an image, and the -1 of a failed open.
        return fd > 0 && ::lseek(fd, static_cast<off_t>(position), SEEK_SET) >= 0;
    }
    int32_t read(int32_t fd, uint8_t* buffer, uint32_t count) override {
        return static_cast<int32_t>(::read(fd, buffer, count));
    }
    int32_t write(int32_t fd, const uint8_t* buffer, uint32_t count) override {
        return static_cast<int32_t>(::write(fd, buffer, count));
    }
    void display_tick(MachineState&) override {}
    bool key_waiting() override { return false; }
    uint8_t read_key() override { return 0; }
};

}  // namespace

int run_machine(int argc, char** argv) {
    PosixHost host;
    auto m = create_machine(host);
    int step = 3;
    for (int arg = 1; step > 0; ++arg) {
        // Arguments fill the slots downwards: the first goes to slot 2 (BIOS), the second to 1,
        // the third to 0 (hard disk).
        --step;
        m->disk_handles[step] = arg < argc ? ::open(argv[arg], O_RDWR | O_CLOEXEC) : 0;
    }
    uint64_t hard_disk_bytes = 0;
    if (m->disk_handles[0] > 0) {
        // This leaves the offset at the image's end, so a transfer must seek first.
        off_t end = ::lseek(m->disk_handles[0], 0, SEEK_END);
        if (end > 0) hard_disk_bytes = static_cast<uint64_t>(end);
    }
    reset_registers(*m, hard_disk_bytes);
    std::vector<uint8_t> bios(BIOS_MAX_BYTES);
    // Without arguments slot 2 holds 0, so the BIOS comes from standard input.
    ssize_t got = ::read(m->disk_handles[2], bios.data(), bios.size());
    if (got > 0) load_bios_bytes(*m, bios.data(), static_cast<uint64_t>(got));
    return fetch_execute_loop(*m);
}

}  // namespace tabula
