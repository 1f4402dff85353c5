// The host service instruction (0F and a sub-function byte): the guest's
// only way to the host's console output, clock and image files, to an idle
// wait for keys, to the run's exit status and to the state of its terminal.
// The host calls themselves go through HostPlatform; this is the guest-side
// contract.
#include <algorithm>
#include <cstring>

#include "groups/handlers.h"
#include "machine/guest_memory.h"
#include "machine/host_platform.h"

namespace tabula {
namespace {

// The sub-function byte after the opcode:
//   0  console output     AL to standard output
//   1  read host clock    the local time record (group_variant bytes) to ES:BX
//   2  disk read          AX bytes of slot DL from sector SI:BP to ES:BX; AX
//                         the bytes moved, CF 0 when all did, else CF 1 and DH
//                         why (see transfer below)
//   3  disk write         the same from ES:BX into the image
//   4  wait while idle    sleeps until a key is waiting or the next tick is due
//                         by the host's clock; AL 1 when the tick's time came,
//                         0 when a key came first; then a timer interrupt is
//                         due. The host may end the run here (no more input).
//   5  set exit status    AL: the status of the run's end at linear 0
//   6  screen lost        AL 1 once after the host's terminal lost what the
//                         guest drew on it (a stop and continue), else 0
// Others do nothing.
enum HostServiceFunction : uint8_t {
    SERVICE_CONSOLE_OUTPUT = 0,
    SERVICE_READ_CLOCK = 1,
    SERVICE_DISK_READ = 2,
    SERVICE_DISK_WRITE = 3,
    SERVICE_WAIT_WHILE_IDLE = 4,
    SERVICE_SET_EXIT_STATUS = 5,
    SERVICE_SCREEN_LOST = 6,
};

constexpr uint32_t DISK_SLOT_COUNT = sizeof(MachineState::disk_handles) / sizeof(MachineState::disk_handles[0]);
// Byte offsets of DL and DH in the register file.
constexpr uint32_t REG_BYTE_DL = 2 * REG_DX;
constexpr uint32_t REG_BYTE_DH = 2 * REG_DX + 1;
constexpr uint32_t CLOCK_RECORD_BYTES = sizeof(HostTime::fields);

// ES:BX lies at most at FFFF:FFFF and a transfer moves at most 65535 bytes,
// so every transfer stays inside guest memory.
constexpr uint32_t HIGHEST_SEGMENT_ADDRESS = 0xFFFFu * 16 + 0xFFFFu;
static_assert(HIGHEST_SEGMENT_ADDRESS + 0xFFFFu < GUEST_RAM_BYTES);
static_assert(sizeof(HostTime::fields) == 36);

uint32_t es_bx(const MachineState& m) { return linear_address(reg16(m, REG_ES), reg16(m, REG_BX)); }

void set_al(MachineState& m, uint8_t value) { set_reg_byte(m, 0, value); }

// The local time record as nine little-endian 32-bit fields, zero past its
// 36 bytes and all zero when the host has no local time.
void read_clock(MachineState& m) {
    uint8_t record[256] = {};
    HostTime now{};
    if (m.host->local_time(now)) {
        for (uint32_t i = 0; i < 9; ++i) {
            const uint32_t field = static_cast<uint32_t>(now.fields[i]);
            for (uint32_t b = 0; b < 4; ++b) record[4 * i + b] = static_cast<uint8_t>(field >> (8 * b));
        }
    }
    // ES:BX is read once: the record may land on the register file itself.
    const uint32_t target = es_bx(m);
    std::memcpy(m.guest_ram + target, record, m.decoded.group_variant);
    note_guest_write_range(m, target, m.decoded.group_variant);
    static_assert(CLOCK_RECORD_BYTES <= sizeof record);
}

// AX bytes between the image in slot DL, from sector SI:BP on, and ES:BX.
// The sector is a 64-bit byte position: a 32-bit one would wrap sector
// 8,388,608 back to sector 0. The guest learns what moved: AX = the bytes
// that did, and CF = 0 when that is all of them, so a whole transfer leaves
// AX as it was (AL the low byte of the count). A short or failed transfer
// sets CF and gives the reason in DH, a DiskFault: 1 the range runs past
// the end of the image, 2 the image takes no writes, 3 the host's read or
// write failed, 4 there is no image in the slot (a slot number beyond the
// table included).
void transfer(MachineState& m, bool to_image) {
    const uint8_t slot = reg_byte(m, REG_BYTE_DL);
    const uint32_t sector = (static_cast<uint32_t>(reg16(m, REG_SI)) << 16) | reg16(m, REG_BP);
    const uint64_t position = static_cast<uint64_t>(sector) << SECTOR_SHIFT;
    const uint16_t count = reg16(m, REG_AX);
    // ES:BX is read once: a read may overwrite the register file itself, and
    // the cached decodings to drop are those of the bytes it may have written.
    const uint32_t target = es_bx(m);
    uint8_t* guest = m.guest_ram + target;
    DiskTransfer done{0, DiskFault::NO_IMAGE};
    if (slot < DISK_SLOT_COUNT) {
        const int32_t descriptor = m.disk_handles[slot];
        done = to_image ? m.host->write(descriptor, position, guest, count)
                        : m.host->read(descriptor, position, guest, count);
        if (!to_image) note_guest_write_range(m, target, count);
    }
    const uint16_t moved = static_cast<uint16_t>(std::min<uint32_t>(done.moved, count));
    DiskFault fault = done.fault;
    if (moved < count && fault == DiskFault::NONE) fault = DiskFault::FAILED;
    set_reg16(m, REG_AX, moved);
    set_flag(m, FLAG_CF, fault == DiskFault::NONE ? 0 : 1);
    if (fault != DiskFault::NONE) set_reg_byte(m, REG_BYTE_DH, static_cast<uint8_t>(fault));
}

}  // namespace

void host_service(MachineState& m) {
    switch (static_cast<uint8_t>(m.decoded.operand0)) {
    case SERVICE_CONSOLE_OUTPUT: m.host->console_output(reg_byte(m, 0)); break;
    case SERVICE_READ_CLOCK: read_clock(m); break;
    case SERVICE_DISK_READ: transfer(m, false); break;
    case SERVICE_DISK_WRITE: transfer(m, true); break;
    case SERVICE_WAIT_WHILE_IDLE:
        // The wait ends with a tick: a timer interrupt is due (bringing a
        // key that came, once IF allows) and the display is brought up to
        // date, as at a tick of instructions. AL tells the guest whether the
        // tick's time came (1) or a key came first (0).
        set_al(m, m.host->wait_while_idle(m) ? 1 : 0);
        m.tick_pending = 1;
        m.host->display_tick(m);
        break;
    case SERVICE_SET_EXIT_STATUS: m.exit_status = reg_byte(m, 0); break;
    case SERVICE_SCREEN_LOST:
        // AL = 1 once after the host's terminal lost the guest's screen.
        set_al(m, m.host->screen_lost() ? 1 : 0);
        break;
    default: break;  // no such service: nothing happens
    }
}

}  // namespace tabula
