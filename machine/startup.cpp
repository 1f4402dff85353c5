// Power-on state of the machine. Opening the image files is the host
// layer's work (devices/host_files.cpp); this is what follows from them.
#include <algorithm>
#include <cstring>

#include "machine/guest_memory.h"
#include "machine/machine.h"
#include "translator/translator.h"

namespace tabula {

std::unique_ptr<MachineState> create_machine(HostPlatform& host) {
    // Value-initialised: a record without constructors comes zero-filled.
    auto m = std::make_unique<MachineState>();
    m->host = &host;
    m->translate_blocks = translator_wanted_by_environment();
    return m;
}

void reset_registers(MachineState& m, uint64_t hard_disk_bytes) {
    set_reg16(m, REG_CS, REGISTER_FILE_BASE >> 4);
    m.instruction_pointer = 0x0100;
    uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(hard_disk_bytes >> SECTOR_SHIFT, 0xFFFFFFFFu));
    set_reg16(m, REG_AX, static_cast<uint16_t>(sectors));
    set_reg16(m, REG_CX, static_cast<uint16_t>(sectors >> 16));
}

void load_bios_bytes(MachineState& m, const uint8_t* bytes, uint64_t count) {
    std::memcpy(m.guest_ram + BIOS_LOAD_ADDRESS, bytes, std::min<uint64_t>(count, BIOS_MAX_BYTES));
    refresh_table_cache(m);
}

}  // namespace tabula
