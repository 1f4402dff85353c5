// The port array: IN and OUT. No device sits behind a port; the display
// reads its enable byte and page bit from the array at each tick, port
// 0x3DA flips at every IN (so status polling loops see retrace come and go),
// and decoding clears 0x20 and steps 0x40 down before every instruction.
#include "groups/handlers.h"
#include "machine/guest_memory.h"

namespace tabula {
namespace {

constexpr uint8_t STATUS_TOGGLE_BITS = 0x09;

// DX for the DX forms (nonzero variant), else the byte after the opcode.
uint16_t port_number(const MachineState& m) {
    return m.decoded.group_variant ? reg16(m, REG_DX) : static_cast<uint16_t>(m.decoded.operand0 & 0xFF);
}

// A word at port 0xFFFF takes its high byte from the spare byte past the
// last port, so the access stays inside port_space.
uint32_t read_port(const MachineState& m, uint16_t port, uint8_t width_flag) {
    if (!width_flag) return m.port_space[port];
    return m.port_space[port] | (static_cast<uint32_t>(m.port_space[port + 1]) << 8);
}

void write_port(MachineState& m, uint16_t port, uint8_t width_flag, uint32_t value) {
    m.port_space[port] = static_cast<uint8_t>(value);
    if (width_flag) m.port_space[port + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void port_in(MachineState& m) {
    m.port_space[PORT_STATUS_TOGGLE] ^= STATUS_TOGGLE_BITS;
    const uint8_t width = m.decoded.width_flag;
    const uint32_t accumulator = register_operand_address(REG_AX, width);
    const uint32_t value = read_port(m, port_number(m), width);
    m.flag_inputs.operand_before = read_sized(m, accumulator, width);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
    write_sized(m, accumulator, width, value);
}

void port_out(MachineState& m) {
    const uint8_t width = m.decoded.width_flag;
    const uint16_t port = port_number(m);
    const uint32_t value = read_sized(m, register_operand_address(REG_AX, width), width);
    m.flag_inputs.operand_before = read_port(m, port, width);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
    write_port(m, port, width, value);
}

}  // namespace tabula
