// Decoding, group dispatch and completion: the three stages every guest
// instruction passes through between the stop test and the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "machine/machine_state.h"

namespace tabula {

// The 49 handler groups. The opcode-to-group mapping is data of the BIOS
// image; the numbers, their order and their continuations are fixed here.
enum InstructionGroup : uint8_t {
    COND_JUMP = 0,
    MOV_REG_IMM = 1,
    INC_DEC_REG16 = 2,
    PUSH_REG16 = 3,
    POP_REG16 = 4,
    RM_GROUP_FF = 5,
    RM_GROUP_F7 = 6,
    ALU_ACC_IMM = 7,
    ALU_RM_IMM = 8,
    ALU_TWO_OPERAND = 9,
    MOV_SREG_LEA_POP_RM = 10,
    MOV_ACC_MEMORY = 11,
    SHIFT_ROTATE = 12,
    LOOP_JCXZ = 13,
    JUMP_CALL_DIRECT = 14,
    TEST_RM_REG = 15,
    XCHG_ACC_REG16 = 16,
    MOVE_STRING = 17,
    COMPARE_STRING = 18,
    RETURN = 19,
    MOV_RM_IMM = 20,
    PORT_IN = 21,
    PORT_OUT = 22,
    REPEAT_PREFIX = 23,
    XCHG_RM_REG = 24,
    PUSH_SREG = 25,
    POP_SREG = 26,
    SEGMENT_PREFIX = 27,
    DECIMAL_ADJUST = 28,
    ASCII_ADJUST = 29,
    CBW_GROUP = 30,
    CWD_GROUP = 31,
    CALL_FAR_IMM = 32,
    PUSHF_GROUP = 33,
    POPF_GROUP = 34,
    SAHF_GROUP = 35,
    LAHF_GROUP = 36,
    LOAD_FAR_POINTER = 37,
    INT3_GROUP = 38,
    INT_IMM = 39,
    INTO_GROUP = 40,
    AAM_GROUP = 41,
    AAD_GROUP = 42,
    SALC_GROUP = 43,
    XLAT_GROUP = 44,
    CMC_GROUP = 45,
    SET_FLAG = 46,
    TEST_ACC_IMM = 47,
    HOST_SERVICE = 48,
    GROUP_COUNT = 49,
};

// Fills the decoded instruction from the bytes at decoded.fetch_pointer; also
// steps the counters below.
void decode_instruction(MachineState& m);

// What every decoding does besides its fields: port 0x20 cleared, port 0x40
// stepped down, and each prefix countdown that runs stepped down, so that a
// prefix (which leaves 2) is in force for exactly the next instruction.
// Neither prefix countdown is running. They sit side by side: one load
// sees both.
inline bool prefix_countdowns_idle(const MachineState& m) {
    static_assert(offsetof(MachineState, repeat_prefix_countdown) ==
                  offsetof(MachineState, segment_override_countdown) + 1);
    uint16_t countdowns;
    std::memcpy(&countdowns, &m.segment_override_countdown, sizeof countdowns);
    return countdowns == 0;
}

inline void step_decoding_counters(MachineState& m) {
    m.port_space[PORT_AUTO_CLEAR] = 0;
    m.port_space[PORT_AUTO_COUNTDOWN] = static_cast<uint8_t>(m.port_space[PORT_AUTO_COUNTDOWN] - 1);
    if (!prefix_countdowns_idle(m)) {
        if (m.segment_override_countdown) --m.segment_override_countdown;
        if (m.repeat_prefix_countdown) --m.repeat_prefix_countdown;
    }
}
// Operand addresses from the current ModRM fields, width, direction and
// prefix state; handlers that change those fields run it again.
void resolve_operands(MachineState& m);
// The same for a handler that changed only the width, the direction or the
// reg field: a memory operand's address depends on none of them, and stays
// as decoding formed it.
void resolve_operands_but_memory(MachineState& m);
// The reg field's operand, and the destination and source by the direction,
// from the r/m operand already formed.
void resolve_register_operand(MachineState& m);
// Linear address of the memory operand, with address table set 0 or 4.
uint32_t effective_address(const MachineState& m, uint32_t table_set);

// Runs the handler of decoded.group_id and its continuations.
void dispatch_group(MachineState& m);

// Flags and IP from the attribute row: complete_instruction, inline in
// decoder/complete.h.

// Displacement bytes of the ModRM form: none for mod 0 but the direct
// address (two), one for mod 1, two for mod 2, none for registers. A table,
// because comparing both fields at once makes the compiler read them back as
// one word while their separate byte stores are still pending, which stalls.
inline uint32_t modrm_displacement_bytes(const DecodedInstruction& d) {
    static constexpr uint8_t BYTES[4][8] = {
        {0, 0, 0, 0, 0, 0, 2, 0},
        {1, 1, 1, 1, 1, 1, 1, 1},
        {2, 2, 2, 2, 2, 2, 2, 2},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    return BYTES[d.modrm_mod & 3][d.modrm_rm & 7];
}

}  // namespace tabula
