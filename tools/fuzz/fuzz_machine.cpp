// libFuzzer target: one input is a BIOS image (decode tables and code) and a
// prefix of low guest memory; the fetch-execute loop runs it for a bounded
// number of instructions against a host that only records. Whatever the
// input, the machine must stay inside its own arrays (ASan), free of
// undefined behaviour (UBSan), decode and run every instruction through its
// cache and fused forms exactly as it would afresh, and end its own loop's
// runs where plain stepping ends.
//
// Input layout: a 16-bit little-endian length n, then n bytes of BIOS image,
// then the bytes written at linear 0 (vectors, low memory), of which the last
// 64 also serve as the key bytes the fake console hands out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/decode_check.h"
#include "machine/machine.h"

namespace {

using namespace tabula;

constexpr uint64_t INSTRUCTION_BUDGET = 70000;  // past the first tick
constexpr uint64_t FAKE_DISK_BYTES = 64 * 1024;

class RecordingHost : public HostPlatform {
public:
    std::vector<uint8_t> console;
    std::vector<uint8_t> disk = std::vector<uint8_t>(FAKE_DISK_BYTES, 0xE5);
    const uint8_t* keys = nullptr;
    size_t key_count = 0;
    size_t next_key = 0;
    uint64_t position = 0;
    int ticks = 0;

    void console_output(uint8_t byte) override {
        if (console.size() < 4096) console.push_back(byte);
    }
    bool local_time(HostTime& out) override {
        for (int i = 0; i < 9; ++i) out.fields[i] = i;
        return true;
    }
    // Descriptors 1 to 3 are the one fake disk; others fail like closed ones.
    bool seek(int32_t fd, uint64_t to) override {
        if (fd < 1 || fd > 3) return false;
        position = to;
        return true;
    }
    int32_t read(int32_t fd, uint8_t* buffer, uint32_t count) override {
        if (fd < 1 || fd > 3) return -1;
        if (position >= disk.size()) return 0;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, disk.size() - position));
        std::memcpy(buffer, disk.data() + position, n);
        return static_cast<int32_t>(n);
    }
    int32_t write(int32_t fd, const uint8_t* buffer, uint32_t count) override {
        if (fd < 1 || fd > 3) return -1;
        if (position >= disk.size()) return -1;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, disk.size() - position));
        std::memcpy(disk.data() + position, buffer, n);
        return static_cast<int32_t>(n);
    }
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
    static RecordingHost* host = new RecordingHost;
    static std::unique_ptr<MachineState> machine = create_machine(*host);
    if (size < 2) return 0;
    size_t bios_bytes = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    const uint8_t* bios = data + 2;
    const uint8_t* low_memory = bios + bios_bytes;
    size_t low_bytes = std::min<size_t>(size - 2 - bios_bytes, BIOS_LOAD_ADDRESS);

    *host = RecordingHost{};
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
    // First instruction by instruction, with every decoding through the
    // cache and every fused form checked against decoding and executing
    // afresh (random code rewrites itself and the tables all the time).
    refresh_table_cache(m);
    journal_every_page(m, true);
    int status = 0;
    for (uint64_t done = 0; done < INSTRUCTION_BUDGET / 2; ++done) {
        if (!ready_to_fetch(m, status)) return 0;
        switch (check_fused_form(m)) {
        case FusedCheck::DIFFERS: __builtin_trap();
        case FusedCheck::AGREES:
            count_instruction(m);
            deliver_interrupts(m);
            break;
        case FusedCheck::NOT_FUSED:
            if (!cached_decoding_agrees(m)) __builtin_trap();
            execute_decoded(m);
            break;
        }
    }
    journal_every_page(m, false);

    // Then the emulator's own loop, with its runs of fused forms and its
    // string passes in bulk, beside a copy of the machine and its host that
    // steps plainly, one instruction at a time and decoding afresh: the two
    // must end alike in everything the guest or the host can see.
    static RecordingHost* reference_host = new RecordingHost;
    static std::unique_ptr<MachineState> reference_machine = create_machine(*reference_host);
    MachineState& r = *reference_machine;
    *reference_host = *host;
    std::memcpy(&r, &m, sizeof m);
    r.host = reference_host;
    uint64_t ran = 0;
    const int run_status = run_for(m, INSTRUCTION_BUDGET / 2, &ran);
    uint64_t stepped = 0;
    int reference_status = -1;
    refresh_table_cache(r);
    while (stepped < INSTRUCTION_BUDGET / 2 && ready_to_fetch(r, reference_status)) {
        step_instruction(r);
        ++stepped;
    }
    if (stepped != ran || reference_status != run_status) __builtin_trap();
    if (std::memcmp(m.guest_ram, r.guest_ram, sizeof m.guest_ram) != 0 ||
        std::memcmp(m.port_space, r.port_space, sizeof m.port_space) != 0)
        __builtin_trap();
    if (m.instruction_pointer != r.instruction_pointer || m.step_counter != r.step_counter ||
        m.tick_pending != r.tick_pending || m.segment_override_countdown != r.segment_override_countdown ||
        m.repeat_prefix_countdown != r.repeat_prefix_countdown || m.repeat_mode != r.repeat_mode ||
        m.override_segment != r.override_segment || m.exit_status != r.exit_status ||
        std::memcmp(&m.flag_inputs, &r.flag_inputs, sizeof m.flag_inputs) != 0)
        __builtin_trap();
    if (host->console != reference_host->console || host->disk != reference_host->disk ||
        host->next_key != reference_host->next_key || host->ticks != reference_host->ticks ||
        host->waits != reference_host->waits)
        __builtin_trap();
    return 0;
}
