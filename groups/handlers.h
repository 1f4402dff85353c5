// The group handlers and the routines that handlers of several groups share.
// A handler works on the machine record alone: it reads the decoded fields,
// writes its results and leaves the flag inputs for completion.
#pragma once

#include <cstdint>

#include "machine/machine_state.h"

namespace tabula {

// groups/arithmetic/alu.cpp
void alu_acc_imm(MachineState& m);      // 7: prepares, then continues as 8
void alu_rm_imm(MachineState& m);       // 8: prepares, then continues as 9
void alu_two_operand(MachineState& m);  // 9
void test_rm_reg(MachineState& m);      // 15
void test_acc_imm(MachineState& m);     // 47

// groups/arithmetic/unary_muldiv.cpp
// INC (step_down 0) or DEC (1) of the operand at `linear`, with AF, OF and
// the flag inputs; and the row completion takes for it after the given row.
void increment_decrement_at(MachineState& m, uint8_t width_flag, uint8_t step_down, uint32_t linear);
uint8_t increment_decrement_row(uint8_t row);
// MUL or IMUL of the accumulator by the operand at `rm_linear`, into AX (and
// DX); it sets CF, OF and the result input only (completion takes the ADC
// immediate row for it).
void multiply_at(MachineState& m, bool is_signed, uint8_t width_flag, uint32_t rm_linear);
// DIV or IDIV of AX (byte) or DX:AX by the operand at `rm_linear`; false
// after a divide error, which enters its interrupt through the decoded
// record's width and leaves the interrupt-entry row for completion.
bool divide_at(MachineState& m, bool is_signed, uint8_t width_flag, uint32_t rm_linear);
void inc_dec_reg16(MachineState& m);  // 2: prepares, then continues as 5
void rm_group_ff(MachineState& m);    // 5
void rm_group_f7(MachineState& m);    // 6

// groups/arithmetic/shifts.cpp
// The shift or rotate `operation` (the ModRM reg field) of the operand at
// `rm_linear` by `count`; and the row completion takes for it after the
// given row, when the count is not zero.
void shift_rotate_at(MachineState& m, uint8_t operation, uint8_t width_flag, uint32_t rm_linear, uint32_t count);
uint8_t shift_row(uint8_t operation, uint8_t row);
// The register file's bytes of AL, AH and CL.
constexpr uint32_t AL_OFFSET = 0;
constexpr uint32_t AH_OFFSET = 1;
constexpr uint32_t CL_OFFSET = 2;
// A count from CL: its low byte, masked to five bits.
constexpr uint32_t COUNT_FROM_CL_MASK = 31;
void shift_rotate(MachineState& m);  // 12

// groups/arithmetic/adjust.cpp
void decimal_adjust(MachineState& m);  // 28
void ascii_adjust(MachineState& m);    // 29
void cbw_group(MachineState& m);       // 30
void cwd_group(MachineState& m);       // 31
void aam_group(MachineState& m);       // 41
void aad_group(MachineState& m);       // 42

// groups/arithmetic/flags_word.cpp
uint32_t pack_flags(const MachineState& m);
void unpack_flags(MachineState& m, uint32_t flags_word);
void pushf_group(MachineState& m);  // 33
void popf_group(MachineState& m);   // 34
void sahf_group(MachineState& m);   // 35
void lahf_group(MachineState& m);   // 36
void salc_group(MachineState& m);   // 43
void cmc_group(MachineState& m);    // 45
void set_flag(MachineState& m);     // 46

// groups/control/jumps.cpp
enum DirectForm : uint8_t {  // direction bit and width bit of E8-EB
    CALL_NEAR = 0,
    JUMP_NEAR = 1,
    JUMP_FAR = 2,
    JUMP_SHORT = 3,
};
// The 8-bit relative offset in the low byte of operand0, sign-extended and
// reduced to 16 bits so that adding it wraps IP; added `condition` times, as
// a condition is a register-file byte that is normally 0 or 1.
inline uint16_t short_offset(int32_t operand0) {
    return static_cast<uint16_t>(static_cast<int8_t>(static_cast<uint8_t>(operand0)));
}
inline void jump_relative_if(MachineState& m, int32_t operand0, uint8_t condition) {
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + condition * short_offset(operand0));
}
// The condition of a conditional jump: its opcode selects the flag terms of
// tables 22-24 and of `fourth_table`, all read at the moment of use.
uint8_t jump_condition(const MachineState& m, uint8_t opcode, uint8_t fourth_table);
// The loop forms by the low three bits of E0-E3.
enum LoopForm : uint8_t {
    LOOP_WHILE_NOT_ZERO = 0,  // E0 LOOPNZ
    LOOP_WHILE_ZERO = 1,      // E1 LOOPZ
    LOOP_ALWAYS = 2,          // E2 LOOP
    JUMP_IF_CX_ZERO = 3,      // E3 JCXZ
};
// Steps CX for the loop form (E0-E3 order) and tells whether it jumps; the
// tested flag is the register-file byte at `tested_flag_offset`.
uint8_t loop_condition(MachineState& m, uint8_t form, uint8_t tested_flag_offset);
void cond_jump(MachineState& m);          // 0
void loop_jcxz(MachineState& m);          // 13
void jump_call_direct(MachineState& m);   // 14
void return_group(MachineState& m);       // 19
void call_far_imm(MachineState& m);       // 32
void indirect_transfer(MachineState& m);  // 5, sub-operations 2-5 and 7

// groups/control/interrupts.cpp
void raise_interrupt(MachineState& m, uint8_t vector);
void int3_group(MachineState& m);  // 38
void int_imm(MachineState& m);     // 39
void into_group(MachineState& m);  // 40

// groups/control/stack_moves.cpp
// push_word stores a value computed before the call; push_word_from reads
// its value from guest memory (or a register slot) after SP has moved.
void push_word(MachineState& m, uint32_t value);
void push_word_from(MachineState& m, uint32_t source_linear);
// pop_word into a word of guest memory or a register slot; pop_word_into
// into a host-side 16-bit destination (IP, the low half of scratch_a).
void pop_word(MachineState& m, uint32_t dest_linear);
void pop_word_into(MachineState& m, uint16_t& destination);
// The same without the width they leave in the decoded instruction (always
// the stack width, STACK_WIDTH); the push reads the word it replaces at
// `width_flag`.
constexpr uint8_t STACK_WIDTH = 4;
void push_value(MachineState& m, uint8_t width_flag, uint32_t value);
void push_value_from(MachineState& m, uint8_t width_flag, uint32_t source_linear);
void pop_value(MachineState& m, uint32_t dest_linear);
void pop_value_into(MachineState& m, uint16_t& destination);
void mov_reg_imm(MachineState& m);          // 1
void push_reg16(MachineState& m);           // 3
void pop_reg16(MachineState& m);            // 4
void push_rm(MachineState& m);              // 5, sub-operation 6
void mov_sreg_lea_pop_rm(MachineState& m);  // 10
void mov_acc_memory(MachineState& m);       // 11
void xchg_acc_reg16(MachineState& m);       // 16: prepares, then continues as 24
void mov_rm_imm(MachineState& m);           // 20
void xchg_rm_reg(MachineState& m);          // 24
// XCHG of the operands at `dest` and `source`, nothing when they are one.
void exchange_at(MachineState& m, uint32_t dest, uint32_t source, uint8_t width_flag);
// Group 16 hands its word exchange to group 24 with this width.
constexpr uint8_t ACCUMULATOR_EXCHANGE_WIDTH = 7;
void push_sreg(MachineState& m);         // 25
void pop_sreg(MachineState& m);          // 26
void load_far_pointer(MachineState& m);  // 37
void xlat_group(MachineState& m);        // 44

// groups/control/strings.cpp
// A prefix leaves its countdown here; decoding steps it down, so it is in
// force for exactly the next instruction.
constexpr uint8_t PREFIX_COUNTDOWN = 2;
void string_index_step(MachineState& m, uint32_t word_index);  // by the decoded width
void string_index_step_at(MachineState& m, uint32_t word_index, uint8_t width_flag);
// One element of MOVS, LODS or STOS (the MOVE_STRING variant), with its SI
// step: everything but DI's step and the repeat.
void move_string_element(MachineState& m, uint8_t variant, uint8_t width_flag);
bool move_string_uses_destination_index(uint8_t variant);
void repeat_step(MachineState& m, bool may_continue);
void move_string(MachineState& m);     // 17
void compare_string(MachineState& m);  // 18
// Passes of a repeated string instruction (`group` MOVE_STRING or
// COMPARE_STRING, its variant and width) that need nothing but their memory
// and index work: at most `limit`, always leaving CX at 1 or more for a full
// pass to end on. Returns the passes done (see the definition for when it
// declines).
uint32_t repeat_in_bulk(MachineState& m, uint8_t group, uint8_t variant, uint8_t width_flag, uint32_t limit);
// The passes of a repeated MOVS or STOS (the MOVE_STRING variant), at most
// `limit`: repeat_in_bulk's, then the last one, which ends the instruction,
// as its handler makes it, if those were all the others. Returns the passes
// done, 0 where repeat_in_bulk declines; `ended` tells whether the last
// was among them. What the passes do to IP and the countdowns is the
// caller's.
uint32_t repeat_move_passes(MachineState& m, uint8_t variant, uint8_t width_flag, uint32_t limit, bool& ended);
void repeat_prefix(MachineState& m);   // 23
void segment_prefix(MachineState& m);  // 27

// devices/ports.cpp
void port_in(MachineState& m);   // 21
void port_out(MachineState& m);  // 22

// devices/host_service.cpp
void host_service(MachineState& m);  // 48

}  // namespace tabula
