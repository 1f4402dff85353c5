// The common instruction forms in one step from the decode cache: decoding's
// counters, the group's handler and completion, with every field that the
// bytes and tables decide taken from the form worked out with the entry.
// What such a step leaves in registers, flags, memory, IP, the flag inputs
// and the ports is what the five stages leave; only the decoded-instruction
// record, which the next decoding overwrites whole, is not written.
#pragma once

#include <cstring>

#include "decoder/complete.h"
#include "decoder/decode_cache.h"
#include "groups/arithmetic/alu_ops.h"
#include "groups/handlers.h"

namespace tabula {

enum FusedKind : uint8_t {
    FORM_NONE = 0,
    FORM_ALU,             // group 9
    FORM_ALU_IMMEDIATE,   // groups 8 and 7, which end as 9
    FORM_TEST,            // group 15
    FORM_MOV_REG_IMM,     // group 1
    FORM_MOV_RM_IMM,      // group 20
    FORM_MOV_ACC_MEMORY,  // group 11
    FORM_INC_DEC,         // group 2 with an INC or DEC variant
    FORM_PUSH,            // group 3
    FORM_POP,             // group 4
    FORM_COND_JUMP,       // group 0
    FORM_LOOP,            // group 13
    FORM_JUMP,            // group 14: the short and near jumps
    FORM_CALL_NEAR,       // group 14: the near call
    FORM_RETURN_NEAR,     // group 19 with variant 0
};

// Works out the form of a freshly made cache entry (FORM_NONE if it has
// none), from the entry and the tables now in force.
void plan_fused_form(const MachineState& m, const CachedDecode& entry, FusedForm& form);

inline FusedForm& fused_form(DecodeCache& cache, uint32_t fetch_pointer) {
    return cache.fused[fetch_pointer & (DECODE_CACHE_ENTRIES - 1)];
}

// The form to run at decoded.fetch_pointer, or null: no current entry, no
// form, or a prefix in force (its override and countdowns are left to the
// stages).
inline const FusedForm* fused_form_ready(MachineState& m) {
    const uint32_t p = m.decoded.fetch_pointer;
    if (decode_entry(m.decode_cache, p).key != decode_key(m.decode_cache, p)) return nullptr;
    const FusedForm& f = fused_form(m.decode_cache, p);
    uint16_t countdowns;
    std::memcpy(&countdowns, &m.segment_override_countdown, sizeof countdowns);
    return f.kind != FORM_NONE && countdowns == 0 ? &f : nullptr;
}

namespace fused_detail {

inline uint32_t register_file_linear(uint16_t offset) { return REGISTER_FILE_BASE + offset; }

// The r/m operand: its register slot, or the memory address formed as
// decoding forms it with no override in force.
inline uint32_t rm_operand(const MachineState& m, const FusedForm& f) {
    if (!f.memory_operand) return register_file_linear(f.rm_offset);
    const uint32_t offset = f.displacement_term + read_word(m, register_file_linear(f.base_offset)) +
                            read_word(m, register_file_linear(f.index_offset));
    return linear_address(reg16(m, f.segment_register), static_cast<uint16_t>(offset));
}

// MOV of the form's immediate into `target`, as groups 1 and 20 move.
inline void move_immediate(MachineState& m, const FusedForm& f, uint32_t target) {
    const uint32_t before = read_sized(m, target, f.width_flag);
    write_sized(m, target, f.width_flag, f.immediate);
    set_flag_inputs(m, before, f.immediate, f.immediate);
}

}  // namespace fused_detail

// Runs the form (fused_form_ready's answer) through completion; the tick
// and interrupts follow as after any instruction.
inline void run_fused_form(MachineState& m, const FusedForm& f) {
    using fused_detail::move_immediate;
    using fused_detail::register_file_linear;
    using fused_detail::rm_operand;
    // Decoding's counters, with no countdown running.
    m.port_space[PORT_AUTO_CLEAR] = 0;
    m.port_space[PORT_AUTO_COUNTDOWN] = static_cast<uint8_t>(m.port_space[PORT_AUTO_COUNTDOWN] - 1);

    switch (f.kind) {
        case FORM_ALU: {
            const uint32_t rm = rm_operand(m, f);
            const uint32_t reg = register_file_linear(f.register_offset);
            alu_operate(m, f.operation, f.width_flag, f.direction_bit ? reg : rm, f.direction_bit ? rm : reg);
            break;
        }
        case FORM_ALU_IMMEDIATE: {
            const uint32_t rm = rm_operand(m, f);
            set_reg16(m, REG_IMMEDIATE_SLOT, f.immediate);
            alu_operate(m, f.operation, f.width_flag, rm, IMMEDIATE_SLOT_LINEAR);
            break;
        }
        case FORM_TEST: {
            const uint32_t rm = rm_operand(m, f);
            const uint32_t reg = register_file_linear(f.register_offset);
            const uint32_t source = read_sized(m, f.direction_bit ? rm : reg, f.width_flag);
            const uint32_t dest = read_sized(m, f.direction_bit ? reg : rm, f.width_flag);
            set_flag_inputs(m, source, dest, source & dest);
            break;
        }
        case FORM_MOV_REG_IMM: move_immediate(m, f, register_file_linear(f.register_offset)); break;
        case FORM_MOV_RM_IMM:
            move_immediate(m, f, f.direction_bit ? rm_operand(m, f) : register_file_linear(f.register_offset));
            break;
        case FORM_MOV_ACC_MEMORY: {
            const uint32_t memory = rm_operand(m, f);
            const uint32_t accumulator = register_file_linear(f.register_offset);
            // From dest to source, as the group copies.
            const uint32_t dest = f.direction_bit ? accumulator : memory;
            const uint32_t source = f.direction_bit ? memory : accumulator;
            const uint32_t before = read_sized(m, source, f.width_flag);
            const uint32_t copied = read_sized(m, dest, f.width_flag);
            write_sized(m, source, f.width_flag, copied);
            set_flag_inputs(m, before, copied, copied);
            break;
        }
        case FORM_INC_DEC:
            increment_decrement_at(m, f.width_flag, f.operation, register_file_linear(f.register_offset));
            break;
        case FORM_PUSH: push_value_from(m, f.width_flag, register_file_linear(f.register_offset)); break;
        case FORM_POP: pop_value(m, register_file_linear(f.register_offset)); break;
        case FORM_COND_JUMP: jump_relative_if(m, f.immediate, jump_condition(m, f.opcode, f.condition_table)); break;
        case FORM_LOOP: jump_relative_if(m, f.immediate, loop_condition(m, f.operation, f.condition_table)); break;
        case FORM_JUMP: break;  // the whole displacement is in ip_advance
        case FORM_CALL_NEAR:
            // The return address is the IP after the call's three bytes.
            m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + f.operation);
            push_value(m, f.width_flag, m.instruction_pointer);
            break;
        case FORM_RETURN_NEAR:
            pop_value_into(m, m.instruction_pointer);
            if (f.direction_bit == 0) set_reg16(m, REG_SP, static_cast<uint16_t>(reg16(m, REG_SP) + f.immediate));
            break;
        default: break;
    }
    complete_with(m, f.row, f.final_width, f.ip_advance);
}

}  // namespace tabula
