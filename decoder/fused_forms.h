// The common instruction forms in one step from the decode cache: decoding's
// counters, the group's handler and completion, with every field that the
// bytes and tables decide taken from the form worked out with the entry.
// What such a step leaves in registers, flags, memory, IP, the flag inputs
// and the ports is what the five stages leave; only the decoded-instruction
// record, which the next decoding overwrites whole, is not written.
#pragma once

#include <cstring>
#include <type_traits>

#include "decoder/complete.h"
#include "decoder/decode_cache.h"
#include "groups/arithmetic/alu_ops.h"
#include "groups/arithmetic/host_flags.h"
#include "groups/arithmetic/muldiv_ops.h"
#include "groups/arithmetic/shift_ops.h"
#include "groups/arithmetic/unary_ops.h"
#include "groups/control/move_ops.h"
#include "groups/control/string_ops.h"
#include "groups/control/transfer_ops.h"
#include "groups/handlers.h"

namespace tabula {

enum FusedKind : uint8_t {
    FORM_NONE = 0,
    FORM_ALU = 1,                               // group 9: + ALU operation (0-8)
    FORM_ALU_IMMEDIATE = 10,                    // groups 8 and 7, which end as 9: + operation
    FORM_TEST = 19,                             // group 15
    FORM_MOV_REG_IMM,                           // group 1
    FORM_MOV_RM_IMM,                            // group 20
    FORM_MOV_ACC_MEMORY,                        // group 11
    FORM_INC_DEC,                               // group 2 with an INC or DEC variant
    FORM_PUSH,                                  // group 3
    FORM_POP,                                   // group 4
    FORM_COND_JUMP,                             // group 0
    FORM_LOOP,                                  // group 13
    FORM_JUMP,                                  // group 14: the short and near jumps
    FORM_CALL_NEAR,                             // group 14: the near call
    FORM_RETURN_NEAR,                           // group 19 with variant 0
    FORM_MOV_SEGMENT,                           // group 10: MOV to or from a segment register
    FORM_LOAD_EFFECTIVE_ADDRESS,                // group 10: LEA
    FORM_SEGMENT_PREFIX,                        // group 27
    FORM_REPEAT_PREFIX,                         // group 23
    FORM_SHIFT_BY_ONE,                          // group 12 with a count of 1 (D0, D1): + operation
    FORM_INC_DEC_RM = FORM_SHIFT_BY_ONE + 8,    // group 5: INC and DEC of the r/m operand
    FORM_PUSH_RM,                               // group 5: PUSH of the r/m operand
    FORM_TRANSFER_NEAR,                         // group 5: the near CALL and JMP through the r/m operand
    FORM_MULTIPLY,                              // group 6: MUL and IMUL
    FORM_DIVIDE,                                // group 6: DIV and IDIV
    FORM_SHIFT_BY_COUNT,                        // group 12 by CL or an immediate count
    FORM_EXCHANGE,                              // groups 24 and 16: XCHG
    FORM_SET_FLAG,                              // group 46: CLC STC CLI STI CLD STD
    FORM_COND_JUMP_PLANNED,                     // group 0 with its first three terms taken, no flag rule
    FORM_PUSH_REGISTER,                         // groups 3 and 25 whose row sets no flag, at a byte width
    FORM_PUSH_REGISTER_WORD,                    // the same at a word width
    FORM_POP_REGISTER,                          // groups 4 and 26 likewise, into a plain slot
    FORM_LOOP_PLAIN,                            // group 13 (E0-E3) whose row sets no flag: + loop form
    FORM_TEST_REGISTERS = FORM_LOOP_PLAIN + 4,  // group 15 on two registers with AND's flag rules: + word
    FORM_AFTER_TEST_REGISTERS = FORM_TEST_REGISTERS + 2,
    FORM_MOV_SEGMENT_REGISTERS = FORM_AFTER_TEST_REGISTERS,  // group 10's segment moves between registers
    // Register-only forms at a plain width, whose row carries the usual flag
    // rules of the operation (usual_alu_flag_rules): + 2 * operation + word.
    FORM_ALU_REGISTERS,                                        // group 9 on two registers
    FORM_ALU_IMMEDIATE_REGISTER = FORM_ALU_REGISTERS + 18,     // groups 8 and 7 on a register
    FORM_MOV_REG_IMM_BYTE = FORM_ALU_IMMEDIATE_REGISTER + 18,  // group 1 with no flag rule
    FORM_MOV_REG_IMM_WORD,
    // The same rules and widths with the r/m operand in memory: group 9
    // into a register, and into memory (+ 2 * operation + word).
    FORM_ALU_LOAD,
    FORM_ALU_STORE = FORM_ALU_LOAD + 18,
    // INC and DEC of a word register whose row derives SF, ZF and PF only:
    // + the DEC bit.
    FORM_INC_DEC_REGISTER = FORM_ALU_STORE + 18,
    // Groups 8 and 7 into memory, as the stores (+ 2 * operation + word).
    FORM_ALU_IMMEDIATE_STORE = FORM_INC_DEC_REGISTER + 2,
    // Group 12 with a count of 1 on a register at a plain width
    // (+ 2 * operation + word).
    FORM_SHIFT_BY_ONE_REGISTER = FORM_ALU_IMMEDIATE_STORE + 18,
    // Group 6's MUL and IMUL (whose row derives SF, ZF and PF only), and DIV
    // and IDIV, at a plain width (+ 2 * signed + word).
    FORM_MULTIPLY_PLAIN = FORM_SHIFT_BY_ONE_REGISTER + 16,
    FORM_DIVIDE_PLAIN = FORM_MULTIPLY_PLAIN + 4,
    // Group 11 whose row sets no flag, at a plain width: the load into the
    // accumulator and the store from it (+ 2 * store + word).
    FORM_MOV_ACC_PLAIN = FORM_DIVIDE_PLAIN + 4,
    // Group 24's exchange of a register with the memory operand, and group
    // 5's push of the r/m operand, whose rows set no flag, at a plain width
    // (+ word).
    FORM_EXCHANGE_MEMORY = FORM_MOV_ACC_PLAIN + 4,
    FORM_PUSH_RM_PLAIN = FORM_EXCHANGE_MEMORY + 2,
    // Group 12 by CL or an immediate count on a register at a plain width,
    // whose row carries the usual rules of its operation
    // (usual_shift_flag_rules): + 2 * operation + word.
    FORM_SHIFT_BY_COUNT_REGISTER = FORM_PUSH_RM_PLAIN + 2,
    // Group 5's INC and DEC of the memory operand (+ 2 * the DEC bit +
    // word), and group 12 by 1 on it (+ 2 * operation + word), at a plain
    // width and with the usual rules.
    FORM_INC_DEC_MEMORY = FORM_SHIFT_BY_COUNT_REGISTER + 16,
    FORM_SHIFT_BY_ONE_MEMORY = FORM_INC_DEC_MEMORY + 4,
    // Group 37's LES and LDS from the memory operand into plain slots.
    FORM_LOAD_FAR_POINTER = FORM_SHIFT_BY_ONE_MEMORY + 16,
    // F6/F7's TEST with an immediate (A8/A9's of the accumulator too), NOT
    // and NEG at a plain width, whose rows carry the usual rules (+ 2 * the
    // form's operation + word).
    FORM_TEST_NOT_NEGATE,
    // Groups 24 and 16 between two registers, whose row sets no flag, at a
    // byte or word width (+ word).
    FORM_EXCHANGE_REGISTERS = FORM_TEST_NOT_NEGATE + 6,
    // Group 5's far CALL and JMP through memory, and group 19's far return
    // (variant 1), which load CS.
    FORM_TRANSFER_FAR = FORM_EXCHANGE_REGISTERS + 2,
    FORM_RETURN_FAR,
    // From here on, forms that run only while no repeat prefix is in force.
    FORM_MOVE_STRING,  // group 17: MOVS, LODS, STOS
    // The same compiled for MOVS, STOS and LODS at a plain width
    // (+ 2 * variant + word).
    FORM_MOVE_STRING_PLAIN,
    FORM_AFTER_MOVE_STRING = FORM_MOVE_STRING_PLAIN + 6,
};

// What a form leaves for a run of forms after it.
enum FormOutcome : uint8_t {
    RUN_ENDS,             // a prefix or LEA: the next decoding steps a countdown
    RUN_GOES_ON,          // done; it may have written IF
    RUN_GOES_ON_IF_KEPT,  // done, and wrote no guest memory but register slots other than CS, nor IF
};

// The kinds after which IP may be other than moved on by the form's
// advance: the jumps, calls and returns.
constexpr bool form_may_jump(uint8_t kind) {
    return kind == FORM_COND_JUMP || kind == FORM_LOOP || kind == FORM_JUMP || kind == FORM_CALL_NEAR ||
           kind == FORM_RETURN_NEAR || kind == FORM_TRANSFER_NEAR || kind == FORM_COND_JUMP_PLANNED ||
           kind == FORM_RETURN_FAR || kind == FORM_TRANSFER_FAR ||
           (kind >= FORM_LOOP_PLAIN && kind < FORM_TEST_REGISTERS);
}

// The kind of a form that has one kind per operation (ALU, shift by one).
constexpr uint8_t operation_form(FusedKind first, uint8_t operation) { return static_cast<uint8_t>(first + operation); }
// The kind of a register-only ALU form for its operation and width.
constexpr uint8_t alu_register_form(FusedKind first, uint8_t operation, bool word) {
    return static_cast<uint8_t>(first + 2 * operation + (word ? 1 : 0));
}

// The flag rules that the rows of each ALU operation carry in this machine's
// own tables. Register-only forms are compiled with them, and planned only
// for a row that has exactly these (a guest's own tables get the general
// forms).
constexpr RowAttributes usual_alu_flag_rules(uint8_t operation) {
    RowAttributes rules{};
    rules.derive_szp = operation != ALU_MOV;
    rules.derive_af_of = operation == ALU_ADD || operation == ALU_SUB || operation == ALU_CMP;
    rules.clear_cf_of = operation == ALU_OR || operation == ALU_AND || operation == ALU_XOR;
    return rules;
}

// The flag rules of the rows a shift by a count other than 0 completes by
// in this machine's tables, as above: the rotates keep their own row, which
// sets no flag but CF and OF, and the shifts complete by ADC's.
constexpr RowAttributes usual_shift_flag_rules(uint8_t operation) {
    return operation >= SHIFT_SHL ? usual_alu_flag_rules(ALU_ADC) : RowAttributes{};
}

// The F6/F7 operations that have a form, by the form's operation.
constexpr uint8_t TEST_NOT_NEGATE_OPERATIONS[] = {F7_TEST_IMMEDIATE, F7_NOT, F7_NEG};

// The flag rules of the rows they complete by in this machine's tables, as
// above: TEST by AND's, NEG by SUB's, and NOT by the group's own row, which
// sets no flag.
constexpr RowAttributes usual_test_not_negate_flag_rules(uint8_t operation) {
    return operation == F7_TEST_IMMEDIATE ? usual_alu_flag_rules(ALU_AND)
           : operation == F7_NEG          ? usual_alu_flag_rules(ALU_SUB)
                                          : RowAttributes{};
}

// The flag rules of the INC and DEC rows in this machine's tables, as
// above.
constexpr RowAttributes sign_zero_parity_rules() {
    RowAttributes rules{};
    rules.derive_szp = 1;
    return rules;
}

// Completion when the instruction has just changed the tables or their
// directory: the row is read as it is now, as completion always reads it.
void complete_after_table_change(MachineState& m, const FusedForm& form);
// Completion by the row `row_number` as it is now, in place of the form's.
void complete_by_row(MachineState& m, const FusedForm& form, uint8_t row_number);

// Works out the form of a freshly made cache entry (FORM_NONE if it has
// none), from the entry and the tables now in force.
void plan_fused_form(const MachineState& m, const CachedDecode& entry, FusedForm& form);

inline FusedForm& fused_form(DecodeCache& cache, uint32_t fetch_pointer) {
    return cache.fused[fetch_pointer & (DECODE_CACHE_ENTRIES - 1)];
}

// A register slot whose bytes at `width_flag` end in the register file's
// own page, short of the flag bytes or past them: a register-only form
// stores there unchecked, and a run of forms needs no IF test after it.
inline bool plain_register_slot(uint16_t offset, uint8_t width_flag) {
    const uint32_t end = offset + (width_flag ? 2u : 1u);
    return end <= 256u && (end <= FLAG_CF || offset > FLAG_OF);
}

// A plain slot that a register-only form may write: one clear of CS too,
// which a run of forms keeps in a register while such forms run.
inline bool writable_register_slot(uint16_t offset, uint8_t width_flag) {
    constexpr uint32_t CS_SLOT = 2 * REG_CS;
    const uint32_t end = offset + (width_flag ? 2u : 1u);
    return plain_register_slot(offset, width_flag) && (end <= CS_SLOT || offset >= CS_SLOT + 2);
}

namespace fused_detail {

inline uint32_t register_file_linear(uint16_t offset) { return REGISTER_FILE_BASE + offset; }

// IP moved on by `distance`, wrapping at 64 KiB.
inline void advance(uint16_t& ip, uint32_t distance) { ip = static_cast<uint16_t>(ip + distance); }

inline uint32_t memory_operand_in(const MachineState& m, const FusedForm& f, uint32_t segment) {
    const uint32_t offset = f.displacement_term + read_word(m, register_file_linear(f.base_offset)) +
                            read_word(m, register_file_linear(f.index_offset));
    return linear_address(reg16(m, segment), static_cast<uint16_t>(offset));
}

// The memory operand as decoding forms it, in the overriding segment while
// a prefix is in force.
inline uint32_t memory_operand(const MachineState& m, const FusedForm& f) {
    return memory_operand_in(m, f, m.segment_override_countdown ? m.override_segment : f.segment_register);
}

// The r/m operand: its register slot, or the memory operand.
inline uint32_t rm_operand(const MachineState& m, const FusedForm& f) {
    return f.memory_operand ? memory_operand(m, f) : register_file_linear(f.rm_offset);
}

// The operand group 5 works on, but for its push: the source operand.
inline uint32_t group_ff_operand(const MachineState& m, const FusedForm& f) {
    return f.direction_bit ? rm_operand(m, f) : register_file_linear(f.register_offset);
}

// A MOV between operands as groups 10 and 11 copy: the flag inputs see the
// value replaced and the value copied.
inline void copy_operand(MachineState& m, uint32_t from, uint32_t to, uint8_t width_flag) {
    const uint32_t before = read_sized(m, to, width_flag);
    const uint32_t copied = read_sized(m, from, width_flag);
    write_sized(m, to, width_flag, copied);
    set_flag_inputs(m, before, copied, copied);
}

// MOV of the form's immediate into `target`, as groups 1 and 20 move.
inline void move_immediate(MachineState& m, const FusedForm& f, uint32_t target) {
    const uint32_t before = read_sized(m, target, f.width_flag);
    write_sized(m, target, f.width_flag, f.immediate);
    set_flag_inputs(m, before, f.immediate, f.immediate);
}

// Group 9: the reg field's register with the r/m operand.
template <uint8_t Operation>
[[gnu::always_inline]] inline void alu_with_register(MachineState& m, const FusedForm& f) {
    const uint32_t rm = rm_operand(m, f);
    const uint32_t reg = register_file_linear(f.register_offset);
    alu_operate(m, Operation, f.width_flag, f.direction_bit ? reg : rm, f.direction_bit ? rm : reg);
}

// Groups 8 and 7: the immediate, through its register-file slot, into the
// r/m operand (or the accumulator).
template <uint8_t Operation>
[[gnu::always_inline]] inline void alu_with_immediate(MachineState& m, const FusedForm& f) {
    const uint32_t rm = rm_operand(m, f);
    set_reg16(m, REG_IMMEDIATE_SLOT, f.immediate);
    alu_operate(m, Operation, f.width_flag, rm, IMMEDIATE_SLOT_LINEAR);
}

// The register-only ALU forms: the planned destination and source slots
// (for the immediate forms, the source is the immediate's slot, which the
// handler fills first), and completion by the usual rules at the width.
// Register slots below offset 256 are never watched, so nothing here can
// change the tables.
// OF after ADD, SUB and CMP follows from the CF they set.
constexpr bool carry_gives_overflow(uint8_t operation) {
    return operation == ALU_ADD || operation == ALU_SUB || operation == ALU_CMP;
}

// One operation of the usual rules at the width, from `source` into `dest`
// (stored unchecked), completed by those rules: what alu_operate and then
// completion leave. Forms of these rules are planned only while the parity
// table is the true one, so an x86 host's own flags serve.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline void alu_operate_completed(MachineState& m, uint32_t dest, uint32_t source) {
#if TABULA_HOST_FLAGS
    if constexpr (Operation != ALU_MOV) {
        using Value = std::conditional_t<Width != 0, uint16_t, uint8_t>;
        const uint32_t a = read_sized(m, dest, Width);
        const uint32_t b = read_sized(m, source, Width);
        if constexpr (Operation == ALU_OR || Operation == ALU_AND || Operation == ALU_XOR) {
            const uint32_t r = host_logical<Operation, Value>(m.guest_ram + REGISTER_FILE_BASE, static_cast<Value>(a),
                                                              static_cast<Value>(b));
            set_register_file_sized(m, dest, Width, r);
            set_flag_inputs(m, a, b, r);  // AF stays
        } else {
            // AF comes with the host's flags, as completion (or ADC's and
            // SBB's own) derives it from the operands' carries, which the
            // inputs hold in place of the source. CMP keeps the whole
            // 32-bit difference.
            const uint32_t r =
                host_arithmetic<Operation, Value>(m, static_cast<Value>(a), static_cast<Value>(b), flag(m, FLAG_CF));
            const uint32_t result = Operation == ALU_CMP ? a - b : r;
            if constexpr (Operation != ALU_CMP) set_register_file_sized(m, dest, Width, r);
            set_flag_inputs(m, a, a ^ b ^ result, result);
        }
        return;
    }
#endif
    const uint32_t carry_out = alu_operate<true>(m, Operation, Width, dest, source);
    complete_flags<true, carry_gives_overflow(Operation)>(m, usual_alu_flag_rules(Operation), Width, carry_out);
}

template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline void alu_on_registers(MachineState& m, const FusedForm& f, uint16_t& ip) {
    alu_operate_completed<Operation, Width>(m, register_file_linear(f.dest_offset),
                                            register_file_linear(f.source_offset));
    advance(ip, f.ip_advance);
}

template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline void alu_immediate_on_register(MachineState& m, const FusedForm& f, uint16_t& ip) {
    set_register_file_word(m, 2 * REG_IMMEDIATE_SLOT, f.immediate);
    alu_operate_completed<Operation, Width>(m, register_file_linear(f.dest_offset), IMMEDIATE_SLOT_LINEAR);
    advance(ip, f.ip_advance);
}

// Group 9 with the memory operand as its source, into a register; the
// register write cannot change the tables.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline void alu_into_register(MachineState& m, const FusedForm& f, uint16_t& ip) {
    alu_operate_completed<Operation, Width>(m, register_file_linear(f.dest_offset), memory_operand(m, f));
    advance(ip, f.ip_advance);
}

// Completion's flags by `rules`, which the form is compiled for: nothing
// for rules that set no flag.
template <uint8_t Width>
[[gnu::always_inline]] inline void complete_flags_by(MachineState& m, const RowAttributes& rules) {
    if (rules.derive_szp || rules.derive_af_of || rules.clear_cf_of) complete_flags<true>(m, rules, Width);
}

// Completion of a form that wrote memory, which may hold the tables: by
// the rules its row carries (`rules`) at the width, or by the row as it is
// now when the write changed the tables.
template <uint8_t Width>
[[gnu::always_inline]] inline void complete_after_write_by(MachineState& m, const FusedForm& f, uint64_t generation,
                                                           uint16_t& ip, const RowAttributes& rules) {
    if (m.decode_cache.generation_key != generation) [[unlikely]] {
        m.instruction_pointer = ip;
        complete_after_table_change(m, f);
        ip = m.instruction_pointer;
    } else {
        // OF from the CF byte as it is now: the write may have landed on it.
        complete_flags_by<Width>(m, rules);
        advance(ip, f.ip_advance);
    }
}

// The same for an ALU form, whose row carries the usual rules.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline void complete_after_memory_write(MachineState& m, const FusedForm& f, uint64_t generation,
                                                               uint16_t& ip) {
    complete_after_write_by<Width>(m, f, generation, ip, usual_alu_flag_rules(Operation));
}

// Whether a write at `linear` (a byte, or a word for a nonzero width) needs
// no check and leaves a run of forms nothing to look at again: it lands in
// no watched page, so no table or cached decoding changes, and clear of the
// register file's page, so IF and CS stay as they were.
inline bool plain_memory_write(const MachineState& m, uint32_t linear, uint8_t width_flag) {
    const uint32_t last = linear + (width_flag ? 1u : 0u);
    // The register file's page is marked as such.
    return (m.watched_page[linear >> WATCH_PAGE_SHIFT] |
            m.watched_page[(last >> WATCH_PAGE_SHIFT) & (GUEST_ADDRESS_MASK >> WATCH_PAGE_SHIFT)]) == 0;
}

// An ALU operation of the usual rules into memory at `dest`: stored
// unchecked and completed as a register form when the write is plain (CMP
// writes nothing), else stored with the check and completed by the row as
// it is now if the tables changed.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome alu_store(MachineState& m, const FusedForm& f, uint64_t generation,
                                                    uint16_t& ip, uint32_t dest, uint32_t source) {
    if (Operation == ALU_CMP || plain_memory_write(m, dest, Width)) {
        alu_operate_completed<Operation, Width>(m, dest, source);
        advance(ip, f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    alu_operate(m, Operation, Width, dest, source);
    complete_after_memory_write<Operation, Width>(m, f, generation, ip);
    return RUN_GOES_ON;
}

// Group 9 from a register into the memory operand.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome alu_into_memory(MachineState& m, const FusedForm& f, uint64_t generation,
                                                          uint16_t& ip) {
    const uint32_t dest = memory_operand(m, f);
    return alu_store<Operation, Width>(m, f, generation, ip, dest, register_file_linear(f.source_offset));
}

// Group 2: the register at the width the handler leaves (2).
template <uint8_t StepDown>
[[gnu::always_inline]] inline void increment_decrement_register(MachineState& m, const FusedForm& f, uint16_t& ip) {
    constexpr uint8_t WIDTH = 2;
    const uint32_t target = register_file_linear(f.dest_offset);
#if TABULA_HOST_FLAGS
    // The zero slot takes part in the sum; while it holds 0, this is the
    // host's own INC or DEC.
    if (reg16(m, REG_ZERO_SLOT) == 0) [[likely]] {
        const uint16_t x = read_word(m, target);
        const uint16_t r = host_increment_decrement<StepDown>(m.guest_ram + REGISTER_FILE_BASE, x);
        set_register_file_sized(m, target, WIDTH, r);
        const uint32_t carries = x ^ 1u ^ r;
        set_flag_inputs(m, x, carries, r);
        set_flag(m, FLAG_AF, (carries >> 4) & 1);
        advance(ip, f.ip_advance);
        return;
    }
#endif
    increment_decrement_operate<true>(m, WIDTH, StepDown, target);
    complete_flags<true>(m, sign_zero_parity_rules(), WIDTH);
    advance(ip, f.ip_advance);
}

// Groups 8 and 7 into the memory operand, the immediate through its slot.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome alu_immediate_into_memory(MachineState& m, const FusedForm& f,
                                                                    uint64_t generation, uint16_t& ip) {
    const uint32_t dest = memory_operand(m, f);
    set_register_file_word(m, 2 * REG_IMMEDIATE_SLOT, f.immediate);
    return alu_store<Operation, Width>(m, f, generation, ip, dest, IMMEDIATE_SLOT_LINEAR);
}

// Group 12 with a count of 1, compiled for its operation.
template <uint8_t Operation>
[[gnu::always_inline]] inline void shift_by_one(MachineState& m, const FusedForm& f) {
    shift_rotate_operate(m, Operation, f.width_flag, rm_operand(m, f), 1);
}

// How push_plainly went.
enum class StackPush : uint8_t {
    DECLINED,        // nothing changed: the caller pushes the general way
    STORED,          // the word went through the write check
    STORED_PLAINLY,  // a plain write (plain_memory_write)
};

// A push as push_value leaves it: SP steps down by one, the flag inputs see
// what lies at SS:SP at the form's width, SP steps down again, and the word
// that `read_value` gives is stored at SS:SP. While that first byte lies
// outside the register file's page, nothing sees SP between its two steps,
// so it is stored once, before the word is read (PUSH SP pushes the stepped
// SP). Declines when the first byte is in that page.
template <typename ReadValue>
[[gnu::always_inline]] inline StackPush push_plainly(MachineState& m, uint8_t width_flag, ReadValue read_value) {
    const uint16_t sp = reg16(m, REG_SP);
    const uint32_t stack_base = static_cast<uint32_t>(reg16(m, REG_SS)) * 16u;
    const uint16_t top = static_cast<uint16_t>(sp - 2);
    const uint32_t at = stack_base + top;
    // But for SP 1, the first byte is the one after the word stored, which a
    // plain write keeps out of the register file's page as well.
    if (sp != 1 && plain_memory_write(m, at, 1)) [[likely]] {
        m.flag_inputs.operand_before = read_sized(m, at + 1, width_flag);
        set_register_file_word(m, 2 * REG_SP, top);
        const uint16_t word = read_value();
        set_register_file_sized(m, at, 1, word);
        m.flag_inputs.operand_other = word;
        m.flag_inputs.result_value = word;
        return StackPush::STORED_PLAINLY;
    }
    const uint32_t below = stack_base + static_cast<uint16_t>(sp - 1);
    if ((below >> WATCH_PAGE_SHIFT) == REGISTER_FILE_PAGE) [[unlikely]]
        return StackPush::DECLINED;
    m.flag_inputs.operand_before = read_sized(m, below, width_flag);
    set_register_file_word(m, 2 * REG_SP, top);
    const uint16_t word = read_value();
    StackPush pushed = StackPush::STORED_PLAINLY;
    if (plain_memory_write(m, at, 1)) {
        set_register_file_sized(m, at, 1, word);
    } else {
        write_word(m, at, word);
        pushed = StackPush::STORED;
    }
    m.flag_inputs.operand_other = word;
    m.flag_inputs.result_value = word;
    return pushed;
}

// A push of the word at `source` (a register slot, or the r/m operand of
// group 5) whose row sets no flag, compiled for the width the push reads
// the old stack bytes at: true when the write was plain and only IP is left
// to move on.
template <uint8_t Width>
[[gnu::always_inline]] inline bool push_from(MachineState& m, const FusedForm& f, uint16_t& ip, uint32_t source) {
    const auto pushed = push_plainly(m, Width, [&m, source] { return read_word(m, source); });
    if (pushed == StackPush::STORED_PLAINLY) {
        advance(ip, f.ip_advance);
        return true;
    }
    if (pushed == StackPush::DECLINED) push_value_from(m, Width, source);
    return false;
}

// Groups 24 and 16 between two register slots clear of CS and the flags,
// whose row sets no flag.
template <uint8_t Width>
[[gnu::always_inline]] inline void exchange_registers(MachineState& m, const FusedForm& f, uint16_t& ip) {
    exchange_operate<true>(m, register_file_linear(f.dest_offset), register_file_linear(f.source_offset), Width);
    advance(ip, f.ip_advance);
}

// Group 24 between a register slot (the destination, as the direction bit
// is set) and the memory operand, whose row sets no flag, at a plain width:
// where the write is plain, the stores go unchecked, and true; else the
// exchange went through the write checks, and completion is left.
template <uint8_t Width>
[[gnu::always_inline]] inline bool exchange_with_memory(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint32_t memory = memory_operand(m, f);
    const uint32_t slot = register_file_linear(f.register_offset);
    if (!plain_memory_write(m, memory, Width)) {
        exchange_at(m, slot, memory, Width);
        return false;
    }
    exchange_operate<true>(m, slot, memory, Width);
    advance(ip, f.ip_advance);
    return true;
}

// The pop into a register slot clear of the flags and below offset 256, as
// pop_value leaves it, in the same order (SP steps up before the slot and
// the stack word are read, which matters when either is SP).
[[gnu::always_inline]] inline void pop_into_register(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint16_t sp = reg16(m, REG_SP);
    set_register_file_word(m, 2 * REG_SP, static_cast<uint16_t>(sp + 2));
    const uint32_t dest = register_file_linear(f.dest_offset);
    m.flag_inputs.operand_before = read_word(m, dest);
    const uint16_t value = read_word(m, linear_address(reg16(m, REG_SS), sp));
    set_register_file_sized(m, dest, 1, value);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
    advance(ip, f.ip_advance);
}

// Group 12 with a count of 1 on a register slot below offset 256, clear of
// the flags, whose row carries the usual rules of its operation
// (usual_shift_flag_rules): no write check, and no table can have changed
// for completion.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline void shift_register_by_one(MachineState& m, const FusedForm& f, uint16_t& ip) {
    shift_rotate_operate<true>(m, Operation, Width, register_file_linear(f.dest_offset), 1);
    constexpr RowAttributes rules = usual_shift_flag_rules(Operation);
    complete_flags_by<Width>(m, rules);
    advance(ip, f.ip_advance);
}

// The same by CL or an immediate count. A zero count changes nothing and
// completes by the row decoding left, as the general form does.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome shift_register_by_count(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint32_t count = f.count_from_cl ? reg_byte(m, CL_OFFSET) & COUNT_FROM_CL_MASK : f.immediate;
    shift_rotate_operate<true>(m, Operation, Width, register_file_linear(f.dest_offset), count);
    if (count == 0) [[unlikely]] {
        m.instruction_pointer = ip;
        complete_by_row(m, f, f.zero_count_row);
        ip = m.instruction_pointer;
        return RUN_GOES_ON;
    }
    constexpr RowAttributes rules = usual_shift_flag_rules(Operation);
    complete_flags_by<Width>(m, rules);
    advance(ip, f.ip_advance);
    return RUN_GOES_ON_IF_KEPT;
}

// Group 5's INC or DEC, or group 12 by 1, of the memory operand at a plain
// width, whose row carries the usual rules: a plain write goes unchecked,
// after which nothing a run of forms holds has changed; any other through
// the write check and the general completion.
template <uint8_t StepDown, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome increment_decrement_memory(MachineState& m, const FusedForm& f,
                                                                     uint64_t generation, uint16_t& ip) {
    const uint32_t target = memory_operand(m, f);
    if (plain_memory_write(m, target, Width)) [[likely]] {
        increment_decrement_operate<true>(m, Width, StepDown, target);
        complete_flags<true>(m, sign_zero_parity_rules(), Width);
        advance(ip, f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    increment_decrement_at(m, Width, StepDown, target);
    complete_after_write_by<Width>(m, f, generation, ip, sign_zero_parity_rules());
    return RUN_GOES_ON;
}

template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome shift_memory_by_one(MachineState& m, const FusedForm& f, uint64_t generation,
                                                              uint16_t& ip) {
    const uint32_t target = memory_operand(m, f);
    if (plain_memory_write(m, target, Width)) [[likely]] {
        shift_rotate_operate<true>(m, Operation, Width, target, 1);
        constexpr RowAttributes rules = usual_shift_flag_rules(Operation);
        complete_flags_by<Width>(m, rules);
        advance(ip, f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    shift_rotate_at(m, Operation, Width, target, 1);
    complete_after_write_by<Width>(m, f, generation, ip, usual_shift_flag_rules(Operation));
    return RUN_GOES_ON;
}

// F6/F7's TEST with an immediate, NOT or NEG of the r/m operand at a plain
// width: a register slot clear of CS and the flags, or memory, whose plain
// write goes unchecked, after which nothing a run of forms holds has
// changed; any other write through the check and the general completion.
template <uint8_t Operation, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome test_not_negate_plainly(MachineState& m, const FusedForm& f,
                                                                  uint64_t generation, uint16_t& ip) {
    constexpr RowAttributes rules = usual_test_not_negate_flag_rules(Operation);
    const uint32_t target = rm_operand(m, f);
    if (Operation == F7_TEST_IMMEDIATE || !f.memory_operand || plain_memory_write(m, target, Width)) [[likely]] {
        test_not_negate_operate<Operation, true>(m, Width, target, f.immediate);
        complete_flags_by<Width>(m, rules);
        advance(ip, f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    test_not_negate_operate<Operation>(m, Width, target, f.immediate);
    complete_after_write_by<Width>(m, f, generation, ip, rules);
    return RUN_GOES_ON;
}

// Group 6's MUL or IMUL compiled for its signedness and width: AX and DX,
// and SF, ZF and PF from the product.
template <uint8_t Signed, uint8_t Width>
[[gnu::always_inline]] inline void multiply_plainly(MachineState& m, const FusedForm& f, uint16_t& ip) {
    multiply_operate(m, Signed, Width, rm_operand(m, f));
    complete_flags<true>(m, sign_zero_parity_rules(), Width);
    advance(ip, f.ip_advance);
}

// Group 6's DIV or IDIV likewise: AX and DX only, unless the divide error
// enters its interrupt as the handler does, through the decoded record's
// width, and completes by the row that leaves there, as it is now.
template <uint8_t Signed, uint8_t Width>
[[gnu::always_inline]] inline FormOutcome divide_plainly(MachineState& m, const FusedForm& f, uint16_t& ip) {
    if (divide_operate(m, Signed, Width, rm_operand(m, f))) [[likely]] {
        if (f.flag_rules) complete_flags<true>(m, f.row, Width);
        advance(ip, f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    m.decoded.width_flag = Width;
    m.instruction_pointer = ip;
    raise_interrupt(m, DIVIDE_ERROR_VECTOR);
    const DecodedInstruction& d = m.decoded;
    const RowAttributes row = row_attributes(m, d.attribute_row);
    complete_with(m, row, d.width_flag, completion_advance(row, d.width_flag, f.displacement_bytes));
    ip = m.instruction_pointer;
    return RUN_GOES_ON;
}

// Group 11 whose row sets no flag, compiled for its direction and width,
// as copy_operand moves: true when the write was unchecked (into the
// accumulator's slot, or a plain write into memory) and only IP is left to
// move on; else the store went through the check, and completion is left.
template <uint8_t Store, uint8_t Width>
[[gnu::always_inline]] inline bool move_accumulator(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint32_t memory = memory_operand(m, f);
    const uint32_t accumulator = register_file_linear(f.register_offset);
    const uint32_t from = Store ? accumulator : memory;
    const uint32_t to = Store ? memory : accumulator;
    if (Store && !plain_memory_write(m, to, Width)) {
        copy_operand(m, from, to, Width);
        return false;
    }
    const uint32_t before = read_sized(m, to, Width);
    const uint32_t copied = read_sized(m, from, Width);
    set_register_file_sized(m, to, Width, copied);
    set_flag_inputs(m, before, copied, copied);
    advance(ip, f.ip_advance);
    return true;
}

// Group 17 without a repeat, compiled for its variant and width.
template <uint8_t Variant, uint8_t Width>
[[gnu::always_inline]] inline void move_string_plainly(MachineState& m) {
    move_string_element_operate(m, Variant, Width);
    if (!(Variant & DEST_IS_ACCUMULATOR)) string_index_step_operate(m, REG_DI, Width);
}

// Group 15 on two register slots at a plain width, completed by AND's rules.
template <uint8_t Width>
[[gnu::always_inline]] inline void test_registers(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint32_t source = read_sized(m, register_file_linear(f.source_offset), Width);
    const uint32_t dest = read_sized(m, register_file_linear(f.dest_offset), Width);
    set_flag_inputs(m, source, dest, source & dest);
#if TABULA_HOST_FLAGS
    using Value = std::conditional_t<Width != 0, uint16_t, uint8_t>;
    host_logical<ALU_AND, Value>(m.guest_ram + REGISTER_FILE_BASE, static_cast<Value>(dest),
                                 static_cast<Value>(source));
#else
    complete_flags<true>(m, usual_alu_flag_rules(ALU_AND), Width);
#endif
    advance(ip, f.ip_advance);
}

// Group 1 into a register whose row sets no flag.
template <uint8_t Width>
[[gnu::always_inline]] inline void move_immediate_to_register(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint32_t target = register_file_linear(f.dest_offset);
    const uint32_t before = read_sized(m, target, Width);
    const uint32_t value = f.immediate;  // read once: the store may alias the form
    set_register_file_sized(m, target, Width, value);
    set_flag_inputs(m, before, value, value);
    advance(ip, f.ip_advance);
}

// Group 13 whose row sets no flag, compiled for its loop form: as
// loop_condition, CX steps down (JCXZ leaves it as it was) and the flag is
// read after it; the jump and the row's length are added to IP at once.
template <uint8_t Form>
[[gnu::always_inline]] inline void loop_plainly(MachineState& m, const FusedForm& f, uint16_t& ip) {
    const uint16_t old_count = reg16(m, REG_CX);
    uint8_t condition = old_count == 0;
    if constexpr (Form != JUMP_IF_CX_ZERO) {
        const uint16_t count = static_cast<uint16_t>(old_count - 1);
        set_register_file_word(m, 2 * REG_CX, count);
        if constexpr (Form == LOOP_ALWAYS) {
            condition = count != 0;
        } else {
            const uint8_t tested_flag = reg_byte(m, f.condition_table);
            condition = Form == LOOP_WHILE_ZERO ? static_cast<uint8_t>((count != 0) & tested_flag)
                                                : count != 0 && tested_flag == 0;
        }
    }
    advance(ip, condition * short_offset(f.immediate) + f.ip_advance);
}

}  // namespace fused_detail

// Completion of a form whose work is done; for the many rows that set no
// flag, only the IP advance. `ip` is where the form keeps IP: the machine's
// own, or a copy that a run of forms holds and stores when it ends.
[[gnu::always_inline]] inline void complete_fused_form(MachineState& m, const FusedForm& f, uint64_t generation,
                                                       uint16_t& ip) {
    if (m.decode_cache.generation_key != generation) [[unlikely]] {
        m.instruction_pointer = ip;
        complete_after_table_change(m, f);
        ip = m.instruction_pointer;
        return;
    }
    if (f.flag_rules) complete_flags<true>(m, f.row, f.final_width);
    fused_detail::advance(ip, f.ip_advance);
}

// Completion of a form that wrote no guest memory but register slots, after
// which no table can have changed.
[[gnu::always_inline]] inline void complete_register_form(MachineState& m, const FusedForm& f, uint16_t& ip) {
    if (f.flag_rules) complete_flags<true>(m, f.row, f.final_width);
    fused_detail::advance(ip, f.ip_advance);
}

// The cases of the register-only and memory ALU forms of one operation,
// each compiled for its operation and width; they complete on their own.
#define TABULA_REGISTER_ALU_CASES(operation)                                                \
    case alu_register_form(FORM_ALU_REGISTERS, operation, false):                           \
        fused_detail::alu_on_registers<operation, 0>(m, f, ip);                             \
        return RUN_GOES_ON_IF_KEPT;                                                         \
    case alu_register_form(FORM_ALU_REGISTERS, operation, true):                            \
        fused_detail::alu_on_registers<operation, 1>(m, f, ip);                             \
        return RUN_GOES_ON_IF_KEPT;                                                         \
    case alu_register_form(FORM_ALU_IMMEDIATE_REGISTER, operation, false):                  \
        fused_detail::alu_immediate_on_register<operation, 0>(m, f, ip);                    \
        return RUN_GOES_ON_IF_KEPT;                                                         \
    case alu_register_form(FORM_ALU_IMMEDIATE_REGISTER, operation, true):                   \
        fused_detail::alu_immediate_on_register<operation, 1>(m, f, ip);                    \
        return RUN_GOES_ON_IF_KEPT;                                                         \
    case alu_register_form(FORM_ALU_LOAD, operation, false):                                \
        fused_detail::alu_into_register<operation, 0>(m, f, ip);                            \
        return RUN_GOES_ON_IF_KEPT;                                                         \
    case alu_register_form(FORM_ALU_LOAD, operation, true):                                 \
        fused_detail::alu_into_register<operation, 1>(m, f, ip);                            \
        return RUN_GOES_ON_IF_KEPT;                                                         \
    case alu_register_form(FORM_ALU_STORE, operation, false):                               \
        return fused_detail::alu_into_memory<operation, 0>(m, f, generation, ip);           \
    case alu_register_form(FORM_ALU_STORE, operation, true):                                \
        return fused_detail::alu_into_memory<operation, 1>(m, f, generation, ip);           \
    case alu_register_form(FORM_ALU_IMMEDIATE_STORE, operation, false):                     \
        return fused_detail::alu_immediate_into_memory<operation, 0>(m, f, generation, ip); \
    case alu_register_form(FORM_ALU_IMMEDIATE_STORE, operation, true):                      \
        return fused_detail::alu_immediate_into_memory<operation, 1>(m, f, generation, ip)

// The cases of the shifts of one operation: of a register by one and by a
// count, and of the memory operand by one, at each width.
#define TABULA_SHIFT_CASES(operation)                                                 \
    case alu_register_form(FORM_SHIFT_BY_ONE_REGISTER, operation, false):             \
        fused_detail::shift_register_by_one<operation, 0>(m, f, ip);                  \
        return RUN_GOES_ON_IF_KEPT;                                                   \
    case alu_register_form(FORM_SHIFT_BY_ONE_REGISTER, operation, true):              \
        fused_detail::shift_register_by_one<operation, 1>(m, f, ip);                  \
        return RUN_GOES_ON_IF_KEPT;                                                   \
    case alu_register_form(FORM_SHIFT_BY_COUNT_REGISTER, operation, false):           \
        return fused_detail::shift_register_by_count<operation, 0>(m, f, ip);         \
    case alu_register_form(FORM_SHIFT_BY_COUNT_REGISTER, operation, true):            \
        return fused_detail::shift_register_by_count<operation, 1>(m, f, ip);         \
    case alu_register_form(FORM_SHIFT_BY_ONE_MEMORY, operation, false):               \
        return fused_detail::shift_memory_by_one<operation, 0>(m, f, generation, ip); \
    case alu_register_form(FORM_SHIFT_BY_ONE_MEMORY, operation, true):                \
        return fused_detail::shift_memory_by_one<operation, 1>(m, f, generation, ip)

// The handler's work and completion of form `f`, current for the
// instruction at the fetch pointer, after decoding's counters have stepped;
// `generation` is the cache generation the form was found current in.
// Returns RUN_ENDS after the prefixes and LEA, which leave a countdown for
// the next instruction's decoding to step. A `Kind` of 0 or more compiles
// the function for forms of that kind alone. IP is read and written in
// `ip` (see complete_fused_form), and stored in the machine around each
// call that reads it there.
template <int Kind = -1>
[[gnu::always_inline]] inline FormOutcome execute_fused_form(MachineState& m, const FusedForm& f, uint64_t generation,
                                                             uint16_t& ip) {
    using fused_detail::advance;
    using fused_detail::alu_with_immediate;
    using fused_detail::alu_with_register;
    using fused_detail::copy_operand;
    using fused_detail::group_ff_operand;
    using fused_detail::move_immediate;
    using fused_detail::register_file_linear;
    using fused_detail::rm_operand;
    // A run of forms starts with no countdown running and ends at any
    // instruction that leaves one, so no override is in force in a run:
    // memory operands take their default segments without the test.
    if constexpr (Kind >= 0)
        if (m.segment_override_countdown != 0) __builtin_unreachable();
    bool countdowns_idle = true;
    switch (Kind < 0 ? f.kind : static_cast<uint8_t>(Kind)) {
    // One case per operation, so that each is compiled for its operation.
    case operation_form(FORM_ALU, ALU_ADD): alu_with_register<ALU_ADD>(m, f); break;
    case operation_form(FORM_ALU, ALU_OR): alu_with_register<ALU_OR>(m, f); break;
    case operation_form(FORM_ALU, ALU_ADC): alu_with_register<ALU_ADC>(m, f); break;
    case operation_form(FORM_ALU, ALU_SBB): alu_with_register<ALU_SBB>(m, f); break;
    case operation_form(FORM_ALU, ALU_AND): alu_with_register<ALU_AND>(m, f); break;
    case operation_form(FORM_ALU, ALU_SUB): alu_with_register<ALU_SUB>(m, f); break;
    case operation_form(FORM_ALU, ALU_XOR): alu_with_register<ALU_XOR>(m, f); break;
    case operation_form(FORM_ALU, ALU_CMP): alu_with_register<ALU_CMP>(m, f); break;
    case operation_form(FORM_ALU, ALU_MOV): alu_with_register<ALU_MOV>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_ADD): alu_with_immediate<ALU_ADD>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_OR): alu_with_immediate<ALU_OR>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_ADC): alu_with_immediate<ALU_ADC>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_SBB): alu_with_immediate<ALU_SBB>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_AND): alu_with_immediate<ALU_AND>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_SUB): alu_with_immediate<ALU_SUB>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_XOR): alu_with_immediate<ALU_XOR>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_CMP): alu_with_immediate<ALU_CMP>(m, f); break;
    case operation_form(FORM_ALU_IMMEDIATE, ALU_MOV):
        alu_with_immediate<ALU_MOV>(m, f);
        break;
        TABULA_REGISTER_ALU_CASES(ALU_ADD);
        TABULA_REGISTER_ALU_CASES(ALU_OR);
        TABULA_REGISTER_ALU_CASES(ALU_ADC);
        TABULA_REGISTER_ALU_CASES(ALU_SBB);
        TABULA_REGISTER_ALU_CASES(ALU_AND);
        TABULA_REGISTER_ALU_CASES(ALU_SUB);
        TABULA_REGISTER_ALU_CASES(ALU_XOR);
        TABULA_REGISTER_ALU_CASES(ALU_CMP);
        TABULA_REGISTER_ALU_CASES(ALU_MOV);
        TABULA_SHIFT_CASES(SHIFT_ROL);
        TABULA_SHIFT_CASES(SHIFT_ROR);
        TABULA_SHIFT_CASES(SHIFT_RCL);
        TABULA_SHIFT_CASES(SHIFT_RCR);
        TABULA_SHIFT_CASES(SHIFT_SHL);
        TABULA_SHIFT_CASES(SHIFT_SHR);
        TABULA_SHIFT_CASES(SHIFT_LEFT_RIGHT_CARRY);
        TABULA_SHIFT_CASES(SHIFT_SAR);
    case FORM_INC_DEC_REGISTER: fused_detail::increment_decrement_register<0>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_INC_DEC_REGISTER + 1: fused_detail::increment_decrement_register<1>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_TEST_NOT_NEGATE, 0, false):
        return fused_detail::test_not_negate_plainly<F7_TEST_IMMEDIATE, 0>(m, f, generation, ip);
    case alu_register_form(FORM_TEST_NOT_NEGATE, 0, true):
        return fused_detail::test_not_negate_plainly<F7_TEST_IMMEDIATE, 1>(m, f, generation, ip);
    case alu_register_form(FORM_TEST_NOT_NEGATE, 1, false):
        return fused_detail::test_not_negate_plainly<F7_NOT, 0>(m, f, generation, ip);
    case alu_register_form(FORM_TEST_NOT_NEGATE, 1, true):
        return fused_detail::test_not_negate_plainly<F7_NOT, 1>(m, f, generation, ip);
    case alu_register_form(FORM_TEST_NOT_NEGATE, 2, false):
        return fused_detail::test_not_negate_plainly<F7_NEG, 0>(m, f, generation, ip);
    case alu_register_form(FORM_TEST_NOT_NEGATE, 2, true):
        return fused_detail::test_not_negate_plainly<F7_NEG, 1>(m, f, generation, ip);
    case FORM_LOAD_FAR_POINTER:  // into two slots clear of CS and the flags
        load_far_pointer_operate<true>(m, register_file_linear(f.register_offset), fused_detail::memory_operand(m, f),
                                       register_file_linear(f.dest_offset));
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_INC_DEC_MEMORY, 0, false):
        return fused_detail::increment_decrement_memory<0, 0>(m, f, generation, ip);
    case alu_register_form(FORM_INC_DEC_MEMORY, 0, true):
        return fused_detail::increment_decrement_memory<0, 1>(m, f, generation, ip);
    case alu_register_form(FORM_INC_DEC_MEMORY, 1, false):
        return fused_detail::increment_decrement_memory<1, 0>(m, f, generation, ip);
    case alu_register_form(FORM_INC_DEC_MEMORY, 1, true):
        return fused_detail::increment_decrement_memory<1, 1>(m, f, generation, ip);
    case FORM_MOV_REG_IMM_BYTE: fused_detail::move_immediate_to_register<0>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_MOV_REG_IMM_WORD: fused_detail::move_immediate_to_register<8>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_MOV_SEGMENT_REGISTERS: {
        // As copy_operand at a word width, between slots clear of the
        // flags, for a row that sets no flag.
        const uint32_t to = register_file_linear(f.dest_offset);
        const uint16_t before = read_word(m, to);
        const uint16_t copied = read_word(m, register_file_linear(f.source_offset));
        set_register_file_sized(m, to, 1, copied);
        set_flag_inputs(m, before, copied, copied);
        advance(ip, f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    case FORM_TEST_REGISTERS: fused_detail::test_registers<0>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_TEST_REGISTERS + 1: fused_detail::test_registers<1>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_TEST: {
        const uint32_t rm = rm_operand(m, f);
        const uint32_t reg = register_file_linear(f.register_offset);
        const uint32_t source = read_sized(m, f.direction_bit ? rm : reg, f.width_flag);
        const uint32_t dest = read_sized(m, f.direction_bit ? reg : rm, f.width_flag);
        set_flag_inputs(m, source, dest, source & dest);
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    }
    case FORM_MOV_REG_IMM: move_immediate(m, f, register_file_linear(f.register_offset)); break;
    case FORM_MOV_RM_IMM:
        move_immediate(m, f, f.direction_bit ? rm_operand(m, f) : register_file_linear(f.register_offset));
        break;
    case FORM_MOV_ACC_MEMORY: {
        // The direction bit is set for the store here, the reverse of the
        // ModRM forms.
        const uint32_t memory = rm_operand(m, f);
        const uint32_t accumulator = register_file_linear(f.register_offset);
        copy_operand(m, f.direction_bit ? accumulator : memory, f.direction_bit ? memory : accumulator, f.width_flag);
        break;
    }
    case FORM_MOV_SEGMENT: {
        // The reg field names a segment register (or a word past them).
        const uint32_t rm = rm_operand(m, f);
        const uint32_t reg = register_file_linear(f.register_offset);
        copy_operand(m, f.direction_bit ? rm : reg, f.direction_bit ? reg : rm, f.width_flag);
        break;
    }
    case FORM_LOAD_EFFECTIVE_ADDRESS: {
        // The row's segment replaces any override, and stays in force for
        // the next decoding to step away.
        m.segment_override_countdown = 1;
        m.override_segment = f.segment_register;
        const uint32_t target = register_file_linear(f.register_offset);
        const uint16_t before = read_word(m, target);
        const uint16_t offset = static_cast<uint16_t>(fused_detail::memory_operand_in(m, f, f.segment_register));
        write_word(m, target, offset);
        set_flag_inputs(m, before, offset, offset);
        countdowns_idle = false;
        break;
    }
    case FORM_SEGMENT_PREFIX:
        m.segment_override_countdown = PREFIX_COUNTDOWN;
        m.override_segment = f.segment_register;
        if (m.repeat_prefix_countdown) ++m.repeat_prefix_countdown;
        countdowns_idle = false;
        break;
    case FORM_REPEAT_PREFIX:
        m.repeat_prefix_countdown = PREFIX_COUNTDOWN;
        m.repeat_mode = f.width_flag;
        if (m.segment_override_countdown) ++m.segment_override_countdown;
        countdowns_idle = false;
        break;
    case alu_register_form(FORM_MOVE_STRING_PLAIN, 0, false): fused_detail::move_string_plainly<0, 0>(m); break;
    case alu_register_form(FORM_MOVE_STRING_PLAIN, 0, true): fused_detail::move_string_plainly<0, 1>(m); break;
    case alu_register_form(FORM_MOVE_STRING_PLAIN, SOURCE_IS_ACCUMULATOR, false):
        fused_detail::move_string_plainly<SOURCE_IS_ACCUMULATOR, 0>(m);
        break;
    case alu_register_form(FORM_MOVE_STRING_PLAIN, SOURCE_IS_ACCUMULATOR, true):
        fused_detail::move_string_plainly<SOURCE_IS_ACCUMULATOR, 1>(m);
        break;
    // LODS writes the accumulator and SI alone, after which no table can
    // have changed.
    case alu_register_form(FORM_MOVE_STRING_PLAIN, DEST_IS_ACCUMULATOR, false):
        fused_detail::move_string_plainly<DEST_IS_ACCUMULATOR, 0>(m);
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_MOVE_STRING_PLAIN, DEST_IS_ACCUMULATOR, true):
        fused_detail::move_string_plainly<DEST_IS_ACCUMULATOR, 1>(m);
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case FORM_MOVE_STRING:
        move_string_element(m, f.operation, f.width_flag);
        if (move_string_uses_destination_index(f.operation)) string_index_step_at(m, REG_DI, f.width_flag);
        break;
    case FORM_INC_DEC_RM: increment_decrement_at(m, f.width_flag, f.operation, group_ff_operand(m, f)); break;
    case FORM_PUSH_RM: push_value_from(m, f.width_flag, rm_operand(m, f)); break;
    case FORM_TRANSFER_NEAR:
    case FORM_TRANSFER_FAR: {
        // From the IP past the instruction.
        const uint32_t pointer = group_ff_operand(m, f);
        advance(ip, f.immediate);
        uint8_t width = f.width_flag;
        if (f.operation == INDIRECT_JUMP_NEAR) {
            indirect_transfer_operate(m, INDIRECT_JUMP_NEAR, width, pointer, ip);
            complete_register_form(m, f, ip);  // it writes nothing but IP
            return RUN_GOES_ON_IF_KEPT;
        }
        indirect_transfer_operate(m, f.operation, width, pointer, ip);
        break;
    }
    case alu_register_form(FORM_MULTIPLY_PLAIN, 0, false):
        fused_detail::multiply_plainly<0, 0>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_MULTIPLY_PLAIN, 0, true):
        fused_detail::multiply_plainly<0, 1>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_MULTIPLY_PLAIN, 1, false):
        fused_detail::multiply_plainly<1, 0>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_MULTIPLY_PLAIN, 1, true):
        fused_detail::multiply_plainly<1, 1>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case alu_register_form(FORM_MOV_ACC_PLAIN, 0, false):
        if (fused_detail::move_accumulator<0, 0>(m, f, ip)) return RUN_GOES_ON_IF_KEPT;
        break;
    case alu_register_form(FORM_MOV_ACC_PLAIN, 0, true):
        if (fused_detail::move_accumulator<0, 1>(m, f, ip)) return RUN_GOES_ON_IF_KEPT;
        break;
    case alu_register_form(FORM_MOV_ACC_PLAIN, 1, false):
        if (fused_detail::move_accumulator<1, 0>(m, f, ip)) return RUN_GOES_ON_IF_KEPT;
        break;
    case alu_register_form(FORM_MOV_ACC_PLAIN, 1, true):
        if (fused_detail::move_accumulator<1, 1>(m, f, ip)) return RUN_GOES_ON_IF_KEPT;
        break;
    case alu_register_form(FORM_DIVIDE_PLAIN, 0, false): return fused_detail::divide_plainly<0, 0>(m, f, ip);
    case alu_register_form(FORM_DIVIDE_PLAIN, 0, true): return fused_detail::divide_plainly<0, 1>(m, f, ip);
    case alu_register_form(FORM_DIVIDE_PLAIN, 1, false): return fused_detail::divide_plainly<1, 0>(m, f, ip);
    case alu_register_form(FORM_DIVIDE_PLAIN, 1, true): return fused_detail::divide_plainly<1, 1>(m, f, ip);
    case FORM_MULTIPLY:  // into AX and DX, and CF and OF
        multiply_at(m, f.operation, f.width_flag, rm_operand(m, f));
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case FORM_SHIFT_BY_COUNT: {
        // A zero count changes nothing and keeps the decoded row, the one
        // the form carries being that of a shift.
        const uint32_t count = f.count_from_cl ? reg_byte(m, CL_OFFSET) & COUNT_FROM_CL_MASK : f.immediate;
        shift_rotate_at(m, f.operation, f.width_flag, rm_operand(m, f), count);
        if (count == 0) {
            m.instruction_pointer = ip;
            complete_by_row(m, f, f.zero_count_row);
            ip = m.instruction_pointer;
            return RUN_GOES_ON;
        }
        break;
    }
    case FORM_DIVIDE:
        // A divide error enters its interrupt as the handler does, through
        // the decoded record's width, and completes by the row the entry
        // leaves there, as it is now.
        m.decoded.width_flag = f.width_flag;
        m.instruction_pointer = ip;
        if (!divide_at(m, f.operation, f.width_flag, rm_operand(m, f))) {
            const DecodedInstruction& d = m.decoded;
            const RowAttributes row = row_attributes(m, d.attribute_row);
            complete_with(m, row, d.width_flag, completion_advance(row, d.width_flag, f.displacement_bytes));
            ip = m.instruction_pointer;
            return RUN_GOES_ON;
        }
        break;
    case FORM_EXCHANGE: {
        const uint32_t rm = rm_operand(m, f);
        const uint32_t reg = register_file_linear(f.register_offset);
        exchange_at(m, f.direction_bit ? reg : rm, f.direction_bit ? rm : reg, f.width_flag);
        break;
    }
    case FORM_SET_FLAG: set_reg_byte(m, f.register_offset, static_cast<uint8_t>(f.immediate)); break;
    // One case per operation, which folds most of the count's arithmetic.
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_ROL): fused_detail::shift_by_one<SHIFT_ROL>(m, f); break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_ROR): fused_detail::shift_by_one<SHIFT_ROR>(m, f); break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_RCL): fused_detail::shift_by_one<SHIFT_RCL>(m, f); break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_RCR): fused_detail::shift_by_one<SHIFT_RCR>(m, f); break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_SHL): fused_detail::shift_by_one<SHIFT_SHL>(m, f); break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_SHR): fused_detail::shift_by_one<SHIFT_SHR>(m, f); break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_LEFT_RIGHT_CARRY):
        fused_detail::shift_by_one<SHIFT_LEFT_RIGHT_CARRY>(m, f);
        break;
    case operation_form(FORM_SHIFT_BY_ONE, SHIFT_SAR): fused_detail::shift_by_one<SHIFT_SAR>(m, f); break;
    case FORM_INC_DEC:
        increment_decrement_at(m, f.width_flag, f.operation, register_file_linear(f.register_offset));
        break;
    case FORM_PUSH_REGISTER:
        if (fused_detail::push_from<0>(m, f, ip, register_file_linear(f.register_offset))) return RUN_GOES_ON_IF_KEPT;
        break;
    case FORM_PUSH_REGISTER_WORD:
        if (fused_detail::push_from<1>(m, f, ip, register_file_linear(f.register_offset))) return RUN_GOES_ON_IF_KEPT;
        break;
    case FORM_PUSH_RM_PLAIN:
        if (fused_detail::push_from<0>(m, f, ip, rm_operand(m, f))) return RUN_GOES_ON_IF_KEPT;
        break;
    case FORM_PUSH_RM_PLAIN + 1:
        if (fused_detail::push_from<1>(m, f, ip, rm_operand(m, f))) return RUN_GOES_ON_IF_KEPT;
        break;
    case FORM_EXCHANGE_REGISTERS: fused_detail::exchange_registers<0>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_EXCHANGE_REGISTERS + 1: fused_detail::exchange_registers<1>(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_EXCHANGE_MEMORY:
        if (fused_detail::exchange_with_memory<0>(m, f, ip)) return RUN_GOES_ON_IF_KEPT;
        break;
    case FORM_EXCHANGE_MEMORY + 1:
        if (fused_detail::exchange_with_memory<1>(m, f, ip)) return RUN_GOES_ON_IF_KEPT;
        break;
    case FORM_POP_REGISTER: fused_detail::pop_into_register(m, f, ip); return RUN_GOES_ON_IF_KEPT;
    case FORM_PUSH: push_value_from(m, f.width_flag, register_file_linear(f.register_offset)); break;
    case FORM_POP: pop_value(m, register_file_linear(f.register_offset)); break;
    case FORM_COND_JUMP:
        advance(ip, jump_condition(m, f.opcode, f.condition_table) * short_offset(f.immediate));
        complete_fused_form(m, f, generation, ip);
        return RUN_GOES_ON_IF_KEPT;
    case FORM_LOOP: advance(ip, loop_condition(m, f.operation, f.condition_table) * short_offset(f.immediate)); break;
    case FORM_COND_JUMP_PLANNED: {
        // As jump_condition, with the terms of the watched tables taken
        // when the form was planned; the fourth table's is read now. The
        // jump and the row's length are added to IP at once.
        const uint8_t first = reg_byte(m, f.condition_terms[0]);
        const uint8_t second = reg_byte(m, f.condition_terms[1]);
        const uint8_t third = reg_byte(m, f.condition_terms[2]);
        const uint8_t fourth = reg_byte(m, m.guest_ram[f.fourth_term_linear]);
        const uint8_t condition = static_cast<uint8_t>(((first ^ second) | third | fourth) ^ (f.opcode & 1));
        advance(ip, condition * short_offset(f.immediate) + f.ip_advance);
        return RUN_GOES_ON_IF_KEPT;
    }
    case operation_form(FORM_LOOP_PLAIN, LOOP_WHILE_NOT_ZERO):
        fused_detail::loop_plainly<LOOP_WHILE_NOT_ZERO>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case operation_form(FORM_LOOP_PLAIN, LOOP_WHILE_ZERO):
        fused_detail::loop_plainly<LOOP_WHILE_ZERO>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case operation_form(FORM_LOOP_PLAIN, LOOP_ALWAYS):
        fused_detail::loop_plainly<LOOP_ALWAYS>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case operation_form(FORM_LOOP_PLAIN, JUMP_IF_CX_ZERO):
        fused_detail::loop_plainly<JUMP_IF_CX_ZERO>(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case FORM_JUMP:  // the whole displacement is in ip_advance; nothing written
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    case FORM_CALL_NEAR:
        // The return address is the IP after the call's three bytes.
        advance(ip, f.operation);
        switch (fused_detail::push_plainly(m, f.width_flag, [ip] { return ip; })) {
        case fused_detail::StackPush::STORED_PLAINLY: complete_register_form(m, f, ip); return RUN_GOES_ON_IF_KEPT;
        case fused_detail::StackPush::DECLINED: push_value(m, f.width_flag, ip); break;
        case fused_detail::StackPush::STORED: break;
        }
        break;
    case FORM_RETURN_NEAR: {
        // SP, IP and the flag inputs only: no table can have changed.
        uint16_t popped = ip;  // a copy: the run's own IP stays in a register
        return_operate(m, false, f.direction_bit == 0, f.immediate, popped);
        ip = popped;
        complete_register_form(m, f, ip);
        return RUN_GOES_ON_IF_KEPT;
    }
    case FORM_RETURN_FAR: {
        uint16_t popped = ip;
        return_operate(m, true, f.direction_bit == 0, f.immediate, popped);
        ip = popped;
        break;
    }
    default: __builtin_unreachable();  // plan_fused_form makes no other kind
    }
#undef TABULA_REGISTER_ALU_CASES
#undef TABULA_SHIFT_CASES
    complete_fused_form(m, f, generation, ip);
    return countdowns_idle ? RUN_GOES_ON : RUN_ENDS;
}

// Runs the instruction at decoded.fetch_pointer as its fused form, through
// completion, and returns true; or returns false, having changed nothing,
// when there is no current entry, the entry has no form, or the form is a
// string move under a repeat prefix. The tick and interrupts follow as
// after any instruction.
[[gnu::always_inline]] inline bool run_fused_form(MachineState& m) {
    const uint32_t p = m.decoded.fetch_pointer;
    const FusedForm& f = fused_form(m.decode_cache, p);
    if (f.key != decode_key(m.decode_cache, p)) return false;  // no entry, or no form
    // A repeated string instruction is left to the stages and the loop's
    // passes.
    if (f.kind >= FORM_MOVE_STRING && m.repeat_prefix_countdown) return false;
    // Before the operands, as decoding does: they depend on the override in
    // force after the step.
    step_decoding_counters(m);
    execute_fused_form(m, f, m.decode_cache.generation_key, m.instruction_pointer);
    return true;
}

}  // namespace tabula
