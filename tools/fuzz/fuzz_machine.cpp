// libFuzzer target: one input is a BIOS image (decode tables and code) and a
// prefix of low guest memory; the fetch-execute loop runs it for a bounded
// number of instructions against a host that only records. Whatever the
// input, the machine must stay inside its own arrays (ASan), free of
// undefined behaviour (UBSan), and its own loop (the decode cache, the
// fused forms and their runs, the string passes at once, the translated
// blocks of hot code) must leave, step
// by step, what the plain stages leave on a copy of the machine, in
// everything the guest or the host can see.
//
// Input layout: a 16-bit little-endian length n, then n bytes of BIOS image,
// then the bytes written at linear 0 (vectors, low memory), of which the last
// 64 also serve as the key bytes the fake console hands out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machine/lockstep.h"
#include "machine/machine.h"
#include "translator/translator.h"

namespace {

using namespace tabula;

constexpr uint64_t INSTRUCTION_BUDGET = 70000;  // past the first tick
constexpr uint64_t FAKE_DISK_BYTES = 64 * 1024;
// Between two comparisons of all of memory, at most this many instructions:
// every step already compares what either machine wrote.
constexpr uint64_t FULL_COMPARE_INTERVAL = 1u << 14;
constexpr uint64_t FULL_FROM = 48 * 1024;

class FakeHost : public HostPlatform {
public:
    std::vector<uint8_t> console;
    std::vector<uint8_t> disk = std::vector<uint8_t>(FAKE_DISK_BYTES, 0xE5);
    const uint8_t* keys = nullptr;
    size_t key_count = 0;
    size_t next_key = 0;
    int ticks = 0;

    void console_output(uint8_t byte) override {
        if (console.size() < 4096) console.push_back(byte);
    }
    bool local_time(HostTime& out) override {
        for (int i = 0; i < 9; ++i) out.fields[i] = i;
        return true;
    }
    // Descriptors 1 to 3 are the one fake disk (3 the BIOS image, which
    // takes no writes); others are empty slots. The disk keeps its size, and
    // its host file system is full from FULL_FROM on: every way a transfer
    // can fall short.
    DiskTransfer read(int32_t fd, uint64_t position, uint8_t* buffer, uint32_t count) override {
        if (fd < 1 || fd > 3) return {0, DiskFault::NO_IMAGE};
        if (position >= disk.size()) return {0, count ? DiskFault::PAST_END : DiskFault::NONE};
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, disk.size() - position));
        std::memcpy(buffer, disk.data() + position, n);
        return {n, n < count ? DiskFault::PAST_END : DiskFault::NONE};
    }
    DiskTransfer write(int32_t fd, uint64_t position, const uint8_t* buffer, uint32_t count) override {
        if (fd < 1 || fd > 3) return {0, DiskFault::NO_IMAGE};
        if (count == 0) return {0, DiskFault::NONE};
        if (fd == 3) return {0, DiskFault::REFUSED};
        const uint64_t room = position >= FULL_FROM ? 0 : FULL_FROM - position;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, room));
        if (n) std::memcpy(disk.data() + position, buffer, n);
        if (n < count) return {n, position + count > disk.size() ? DiskFault::PAST_END : DiskFault::FAILED};
        return {n, DiskFault::NONE};
    }
    // Lost after every eighth tick, so the firmware's repaint runs too.
    bool screen_lost() override { return (ticks & 7) == 7; }
    void display_tick(MachineState& m) override {
        // Read the frame the way the window would, so its address arithmetic
        // is exercised too.
        ++ticks;
        uint32_t base = (m.port_space[PORT_DISPLAY_PAGE] & 0x80) ? 0xB8000 : 0xB0000;
        volatile uint32_t lit = 0;
        for (uint32_t row = 0; row < 348; row += 29)
            for (uint32_t col = 0; col < 720; col += 8)
                lit = lit + m.guest_ram[base + 0x2000 * (row % 4) + 90 * (row / 4) + col / 8];
    }
    bool key_waiting() override { return next_key < key_count; }
    uint8_t read_key() override { return keys[next_key++]; }
    bool wait_while_idle(MachineState&) override { return ++waits % 2; }
    int waits = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FakeHost* host = new FakeHost;
    static std::unique_ptr<MachineState> machine = create_machine(*host);
    static NullHost* no_host = new NullHost;
    static std::unique_ptr<MachineState> plain = create_machine(*no_host);
    if (size < 2) return 0;
    size_t bios_bytes = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    const uint8_t* bios = data + 2;
    const uint8_t* low_memory = bios + bios_bytes;
    size_t low_bytes = std::min<size_t>(size - 2 - bios_bytes, BIOS_LOAD_ADDRESS);

    *host = FakeHost{};
    size_t key_bytes = std::min<size_t>(low_bytes, 64);
    host->keys = low_memory + low_bytes - key_bytes;
    host->key_count = key_bytes;

    MachineState& m = *machine;
    std::memset(&m, 0, sizeof m);
    m.host = host;
    m.disk_handles[0] = 1;
    m.disk_handles[1] = 2;
    m.disk_handles[2] = 3;
    std::memcpy(m.guest_ram, low_memory, low_bytes);
    reset_registers(m, FAKE_DISK_BYTES);
    load_bios_bytes(m, bios, bios_bytes);
    // Let timer and key interrupts happen from the start.
    m.guest_ram[REGISTER_FILE_BASE + FLAG_IF] = 1;
    m.translate_blocks = true;
    refresh_table_cache(m);

    // First with the loop held to short steps of one to eight instructions
    // (random code rewrites itself and the tables all the time), then in
    // the steps the loop takes itself, with its runs of fused forms and
    // string passes.
    Lockstep lockstep(m, *plain, FULL_COMPARE_INTERVAL);
    uint64_t done = 0;
    for (uint64_t steps = 0; done < INSTRUCTION_BUDGET && !lockstep.stopped() && !lockstep.difference(); ++steps)
        done += lockstep.step(done < INSTRUCTION_BUDGET / 2 ? 1 + steps % 8 : INSTRUCTION_BUDGET - done);
    lockstep.compare_everything();
    if (lockstep.difference()) __builtin_trap();
    return 0;
}
