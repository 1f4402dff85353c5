// The stack primitives and the data moves: MOV in its register, immediate,
// segment-register and accumulator forms, LEA, PUSH and POP, XCHG, LES/LDS
// and XLAT. Every stack access of the machine goes through push and pop,
// which also leave the flag inputs and width 4 for completion.
#include "decoder/decoder.h"
#include "groups/arithmetic/alu_ops.h"
#include "groups/control/move_ops.h"
#include "groups/handlers.h"
#include "machine/guest_memory.h"

namespace tabula {

namespace {

uint32_t stack_top(const MachineState& m) { return linear_address(reg16(m, REG_SS), reg16(m, REG_SP)); }

void move_stack_pointer(MachineState& m, uint16_t delta) {
    set_reg16(m, REG_SP, static_cast<uint16_t>(reg16(m, REG_SP) + delta));
}

// The value is evaluated between the two SP steps, so PUSH SP stores the
// decremented SP and a pushed location is read as it stands then.
template <typename Evaluate>
void push_evaluated(MachineState& m, uint8_t width_flag, Evaluate evaluate) {
    move_stack_pointer(m, 0xFFFF);
    m.flag_inputs.operand_before = read_sized(m, stack_top(m), width_flag);
    move_stack_pointer(m, 0xFFFF);
    const uint32_t value = evaluate();
    const uint16_t word = static_cast<uint16_t>(value);
    write_word(m, stack_top(m), word);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = word;
}

// Steps SP up and returns the offset the word is popped from.
uint16_t begin_pop(MachineState& m) {
    const uint16_t popped_from = reg16(m, REG_SP);
    move_stack_pointer(m, 2);
    return popped_from;
}

uint16_t popped_word(const MachineState& m, uint16_t popped_from) {
    return read_word(m, linear_address(reg16(m, REG_SS), popped_from));
}

void set_copy_inputs(MachineState& m, uint32_t before, uint32_t copied) {
    m.flag_inputs.operand_before = before;
    m.flag_inputs.operand_other = copied;
    m.flag_inputs.result_value = copied;
}

}  // namespace

void push_value(MachineState& m, uint8_t width_flag, uint32_t value) {
    push_evaluated(m, width_flag, [value] { return value; });
}

void push_value_from(MachineState& m, uint8_t width_flag, uint32_t source_linear) {
    push_evaluated(m, width_flag, [&m, source_linear] { return static_cast<uint32_t>(read_word(m, source_linear)); });
}

void pop_value(MachineState& m, uint32_t dest_linear) {
    const uint16_t popped_from = begin_pop(m);
    m.flag_inputs.operand_before = read_word(m, dest_linear);
    const uint16_t value = popped_word(m, popped_from);
    write_word(m, dest_linear, value);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
}

void pop_value_into(MachineState& m, uint16_t& destination) {
    const uint16_t popped_from = begin_pop(m);
    m.flag_inputs.operand_before = destination;
    const uint16_t value = popped_word(m, popped_from);
    destination = value;
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
}

// Every push and pop leaves the stack width for completion, which counts it
// as a word.
void push_word(MachineState& m, uint32_t value) {
    push_value(m, m.decoded.width_flag, value);
    m.decoded.width_flag = STACK_WIDTH;
}

void push_word_from(MachineState& m, uint32_t source_linear) {
    push_value_from(m, m.decoded.width_flag, source_linear);
    m.decoded.width_flag = STACK_WIDTH;
}

void pop_word(MachineState& m, uint32_t dest_linear) {
    m.decoded.width_flag = STACK_WIDTH;
    pop_value(m, dest_linear);
}

void pop_word_into(MachineState& m, uint16_t& destination) {
    m.decoded.width_flag = STACK_WIDTH;
    pop_value_into(m, destination);
}

void mov_reg_imm(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.width_flag = d.opcode & 8;
    const uint32_t target = register_operand_address(d.opcode_low3, d.width_flag);
    const uint32_t immediate = static_cast<uint32_t>(d.operand0) & width_mask(d.width_flag);
    const uint32_t before = read_sized(m, target, d.width_flag);
    write_sized(m, target, d.width_flag, immediate);
    set_copy_inputs(m, before, immediate);
}

void push_reg16(MachineState& m) { push_word_from(m, register_slot(m.decoded.opcode_low3)); }

void pop_reg16(MachineState& m) { pop_word(m, register_slot(m.decoded.opcode_low3)); }

void push_rm(MachineState& m) { push_word_from(m, m.decoded.rm_linear); }

void mov_sreg_lea_pop_rm(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    if (d.width_flag == 0) {
        // 8C/8E. The reg field names word register 8 + reg: 0-3 are ES CS
        // SS DS, and 4-7 reach the register-file words 12-15 (the zero and
        // immediate slots among them), which this machine allows.
        d.modrm_reg = static_cast<uint8_t>(d.modrm_reg + REG_ES);
        d.width_flag = d.modrm_reg;
        resolve_operands_but_memory(m);
        const uint16_t before = read_word(m, d.dest_linear);
        const uint16_t copied = read_word(m, d.source_linear);
        write_word(m, d.dest_linear, copied);
        set_copy_inputs(m, before, copied);
    } else if (d.direction_bit == 0) {
        // LEA: the row's variant names the segment (the zero slot for the
        // plain offset) and replaces any override prefix in force.
        m.segment_override_countdown = 1;
        m.override_segment = d.group_variant;
        resolve_operands(m);
        const uint32_t target = register_slot(d.modrm_reg);
        const uint16_t before = read_word(m, target);
        const uint16_t offset = static_cast<uint16_t>(d.rm_linear);
        write_word(m, target, offset);
        set_copy_inputs(m, before, offset);
    } else {
        pop_word(m, d.rm_linear);
    }
}

void mov_acc_memory(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.modrm_reg = 0;
    d.modrm_mod = 0;
    d.modrm_rm = 6;
    d.displacement = d.operand0;
    resolve_operands(m);
    // The direction bit is set for the store here, the reverse of the ModRM
    // forms, so the copy runs from dest_linear to source_linear.
    const uint32_t before = read_sized(m, d.source_linear, d.width_flag);
    const uint32_t copied = read_sized(m, d.dest_linear, d.width_flag);
    write_sized(m, d.source_linear, d.width_flag, copied);
    set_copy_inputs(m, before, copied);
}

void xchg_acc_reg16(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.width_flag = ACCUMULATOR_EXCHANGE_WIDTH;  // a word width
    d.dest_linear = register_slot(REG_AX);
    d.source_linear = register_slot(d.opcode_low3);
}

void mov_rm_imm(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    const uint32_t immediate = static_cast<uint32_t>(d.operand2) & width_mask(d.width_flag);
    const uint32_t before = read_sized(m, d.source_linear, d.width_flag);
    write_sized(m, d.source_linear, d.width_flag, immediate);
    set_copy_inputs(m, before, immediate);
}

void xchg_rm_reg(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    exchange_at(m, d.dest_linear, d.source_linear, d.width_flag);
}

void exchange_at(MachineState& m, uint32_t dest, uint32_t source, uint8_t w) { exchange_operate(m, dest, source, w); }

void push_sreg(MachineState& m) { push_word_from(m, register_slot(m.decoded.group_variant)); }

void pop_sreg(MachineState& m) {
    const uint32_t target = register_slot(m.decoded.group_variant);
    pop_word(m, target);
}

void load_far_pointer(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.direction_bit = 1;
    d.width_flag = 1;
    resolve_operands_but_memory(m);
    load_far_pointer_operate(m, d.dest_linear, d.source_linear, REGISTER_FILE_BASE + d.group_variant);
}

void xlat_group(MachineState& m) {
    const uint32_t segment_index = m.segment_override_countdown ? m.override_segment : m.decoded.group_variant;
    const uint16_t offset = static_cast<uint16_t>(reg16(m, REG_BX) + reg_byte(m, 0));
    set_reg_byte(m, 0, read_byte(m, linear_address(reg16(m, segment_index), offset)));
}

}  // namespace tabula
