// The returns and the transfers through an r/m operand, for their handlers
// and the fused forms.
#pragma once

#include <cstdint>

#include "groups/handlers.h"
#include "machine/guest_memory.h"

namespace tabula {

enum IndirectForm : uint8_t {  // ModRM reg field of FF /2 to /5 and /7
    INDIRECT_CALL_FAR = 3,
    INDIRECT_JUMP_NEAR = 4,
    INDIRECT_PUSHES_IP = 2,  // bit set: the return IP is pushed
    INDIRECT_LOADS_CS = 1,   // bit set: the pointer has a segment half
};

// FF's CALL or JMP `form` through the pointer at `pointer`, from the IP
// past the instruction in `ip`, which ends as the target. A far call pushes
// CS, a call the IP; the pointer is read after the pushes, with the width
// they left in `width`: a word, or for an FE opcode's jump forms a byte
// (only CS's low byte is loaded).
[[gnu::always_inline]] inline void indirect_transfer_operate(MachineState& m, uint8_t form, uint8_t& width,
                                                             uint32_t pointer, uint16_t& ip) {
    if (form == INDIRECT_CALL_FAR) {
        push_value_from(m, width, register_slot(REG_CS));
        width = STACK_WIDTH;
    }
    if (form & INDIRECT_PUSHES_IP) {
        push_value(m, width, ip);
        width = STACK_WIDTH;
    }
    if (form & INDIRECT_LOADS_CS) write_sized(m, register_slot(REG_CS), width, read_sized(m, pointer + 2, width));
    m.flag_inputs.operand_before = ip;
    ip = static_cast<uint16_t>(read_sized(m, pointer, width));
    m.flag_inputs.operand_other = ip;
    m.flag_inputs.result_value = ip;
}

// A near or far return but IRET's flags: IP popped into `ip`, CS too for a
// far one, and SP moved on by `adjustment` after them if `adjusts`.
[[gnu::always_inline]] inline void return_operate(MachineState& m, bool far, bool adjusts, uint16_t adjustment,
                                                  uint16_t& ip) {
    pop_value_into(m, ip);
    if (far) pop_value(m, register_slot(REG_CS));
    if (adjusts) set_reg16(m, REG_SP, static_cast<uint16_t>(reg16(m, REG_SP) + adjustment));
}

}  // namespace tabula
