// What each instruction of a block runs: the stages' own work for its group,
// or its fused form, compiled for what the recording found, and whether the
// block may go on after it. The translator calls these, or copies them into
// a block whole where it has them as stencils (stencils.cpp); both come from
// the one definition here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "decoder/complete.h"
#include "decoder/decode_cache.h"
#include "decoder/dispatch.h"
#include "decoder/fused_forms.h"
#include "groups/arithmetic/unary_ops.h"
#include "machine/machine.h"
#include "translator/coverage.h"

namespace tabula {

// An instruction of a block: its cached decoding as the recording found it,
// where it was, where it went on to, and what it left in the countdowns.
struct alignas(64) TranslatedOp {
    CachedDecode decode;
    // The entry's fused form, when it had one; `form_kind` 0 runs the
    // group's stages instead. Compiled for its kind unless a countdown ran
    // as it was decoded (an override in force), which the general form
    // reads.
    FusedForm form;
    uint8_t form_kind;
    bool form_under_prefix;
    uint32_t linear;
    uint16_t ip;       // IP of the instruction
    uint16_t next_ip;  // CS:IP after it, when it ran while recorded
    uint16_t next_cs;
    uint8_t group;
    // The countdowns as the instruction left them while recorded (override,
    // repeat): a nonzero one is stepped, as the next decoding steps it, when
    // the block goes on.
    uint8_t override_after;
    uint8_t repeat_after;
    // What its decoding read: DECODED_SPAN bytes, and one more for a
    // repeated move, whose string instruction's decoding starts a byte on.
    uint8_t bytes[DECODED_SPAN + 1];
    // A repeat prefix and the MOVS or STOS after it, as one: `form` is the
    // string instruction's, `next_ip` after it, and the passes the block's.
    bool repeated_move;
    // It writes nothing but register slots other than CS and IF, and it
    // kept CS and entered no interrupt while recorded: it goes where it
    // went then again wherever it completes as recorded, and makes nothing
    // due, so that its block goes on untested.
    bool goes_straight_on;
    // Completion as the handler left it to do while recorded: the row and
    // width it completed with, that row's attributes and the IP advance
    // they give. The tables are the block's for its life; a handler that
    // completes with another row or width this time completes as usual.
    uint8_t completed_row;
    uint8_t completed_width;
    uint16_t completed_advance;
    RowAttributes completed_attributes;
};

// The end of the bytes instruction `op`'s decoding read.
inline uint32_t decoded_end(const TranslatedOp& op) { return op.linear + DECODED_SPAN + op.repeated_move; }

// What an instruction's call tells its block.
enum OpOutcome : uint32_t {
    BLOCK_GOES_ON = 0,  // done; the next instruction of the block follows
    BLOCK_LEAVES = 1,   // done; the run loop must see the machine now
};

// Completion where the handler left another row or width than it did while
// recorded: rare, and out of line.
void complete_unforeseen(MachineState& m);

// Whether the block goes on after instruction `op`: CS:IP is where it went
// while recorded, no block was dropped and the tables did not change
// meanwhile, and no interrupt became due.
[[gnu::always_inline]] inline uint32_t outcome_after(const MachineState& m, const TranslatedOp& op) {
    const bool goes_on = m.instruction_pointer == op.next_ip && reg16(m, REG_CS) == op.next_cs &&
                         !(m.tick_pending & flag(m, FLAG_IF)) && !m.blocks_dropped;
    return goes_on ? BLOCK_GOES_ON : BLOCK_LEAVES;
}

// How completion derives the flags by the row an instruction completed
// with while recorded: SF ZF PF or not, and AF OF derived, CF OF cleared or
// neither (a row that both derives and clears derives, as completion does).
enum CompletionFlags : uint8_t {
    FLAGS_KEPT,
    FLAGS_AF_OF,
    FLAGS_CF_OF_CLEARED,
    FLAGS_SZP,
    FLAGS_SZP_AF_OF,
    FLAGS_SZP_CF_OF_CLEARED,
    COMPLETION_FLAG_RULES,
};

constexpr uint8_t completion_flags_of(const RowAttributes& row) {
    const uint8_t other = row.derive_af_of ? FLAGS_AF_OF : row.clear_cf_of ? FLAGS_CF_OF_CLEARED : FLAGS_KEPT;
    return static_cast<uint8_t>(other + (row.derive_szp ? FLAGS_SZP : FLAGS_KEPT));
}

// Whether some instructions of group `kind` write nothing but register
// slots other than CS and IF: the groups the coverage list marks, F6/F7
// (but NOT and NEG on memory), and LES and LDS (where the tables name a
// segment slot that a register-only form may write).
constexpr bool may_write_registers_only(uint8_t kind) {
    return GROUP_COVERAGE[kind].writes_registers_only || kind == RM_GROUP_F7 || kind == LOAD_FAR_POINTER;
}

// Whether instruction `op` does, by its group and its decoding.
inline bool writes_registers_only(const TranslatedOp& op) {
    const uint8_t kind = translated_kind(op.group);
    const DecodedInstruction& d = op.decode.decoded;
    if (kind == RM_GROUP_F7) return !op.decode.memory_operand || (d.modrm_reg != F7_NOT && d.modrm_reg != F7_NEG);
    // The segment word goes into the slot the variant names.
    if (kind == LOAD_FAR_POINTER) return writable_register_slot(d.group_variant, 1);
    return GROUP_COVERAGE[kind].writes_registers_only;
}

// The instruction through the stages' own work for its group, from its
// cached decoding: IP as the instruction starts, the decoded fields and
// operand addresses as decoding leaves them (the countdowns already are as
// decoding steps them), the handler chain and completion. Goes on only if
// it ended where it ended when recorded, left CS and the blocks as they
// were, and made no interrupt due. `Memory` is the entry's memory_operand,
// where the group's handlers read the operand addresses: without, the
// entry's operand addresses come with its other fields in one copy (the
// register slots for mod 3; for a group that reads none, whatever the
// entry holds). `Flags` is the recorded row's rules, which its completion
// follows where the handler leaves that row and width again. `Operation` is the reg field,
// for a group whose handler picks its operation by it.
template <uint8_t Kind, bool Memory, uint8_t Flags, uint8_t Operation = 0>
[[gnu::always_inline]] inline uint32_t run_group(MachineState& m, const TranslatedOp& op) {
    m.instruction_pointer = op.ip;
    if constexpr (Memory) {
        load_cached_fields(m, op.decode);
        load_cached_operands(m, op.decode);
    } else {
        load_cached_decoding_whole(m, op.decode);
    }
    dispatch_group_operation_of<Kind, Operation>(m);
    const DecodedInstruction& d = m.decoded;
    if (d.attribute_row == op.completed_row && d.width_flag == op.completed_width) {
        RowAttributes row = op.completed_attributes;
        row.derive_szp = Flags >= FLAGS_SZP;
        row.derive_af_of = Flags % FLAGS_SZP == FLAGS_AF_OF;
        row.clear_cf_of = Flags % FLAGS_SZP == FLAGS_CF_OF_CLEARED;
        complete_flags(m, row, d.width_flag);
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + op.completed_advance);
        if constexpr (may_write_registers_only(Kind))
            if (op.goes_straight_on) return BLOCK_GOES_ON;
    } else {
        complete_unforeseen(m);
    }
    return outcome_after(m, op);
}

// The instruction as its fused form, compiled for the form's kind: the
// handler's work and completion that the form worked out from its decoding
// and the tables in force, which a block's life keeps.
// A form that wrote nothing but register slots other than CS and the flags
// can only have changed IP, and only if it is a jump; one that cannot jump
// went where its advance takes it, which is where it went while recorded
// (a block holds it as its form only then), so IP is that again without
// the sum.
// `StoresIp` false leaves that IP to the instruction after it in the
// block: every body sets IP from its own record before anything reads it.
template <uint8_t Kind, bool StoresIp = true>
[[gnu::always_inline]] inline uint32_t run_form(MachineState& m, const TranslatedOp& op) {
    uint16_t ip = op.ip;
    const FormOutcome outcome = execute_fused_form<Kind>(m, op.form, m.decode_cache.generation_key, ip);
    if constexpr (!form_may_jump(Kind)) {
        if (outcome == RUN_GOES_ON_IF_KEPT) {
            if constexpr (StoresIp) m.instruction_pointer = op.next_ip;
            return BLOCK_GOES_ON;
        }
    }
    m.instruction_pointer = ip;
    if (outcome == RUN_GOES_ON_IF_KEPT) return ip != op.next_ip ? BLOCK_LEAVES : BLOCK_GOES_ON;
    return outcome_after(m, op);
}

// The same for a form decoded with a countdown running.
inline uint32_t run_form_under_prefix(MachineState& m, const TranslatedOp& op) {
    uint16_t ip = op.ip;
    execute_fused_form(m, op.form, m.decode_cache.generation_key, ip);
    m.instruction_pointer = ip;
    return outcome_after(m, op);
}

// A repeat prefix and the MOVS or STOS after it, as one instruction of the
// block: the prefix through its group's stages, from its cached decoding
// (its row sets no flag), then the passes at once (repeated_move, with the
// string instruction's form as it was recorded), as many as the block
// leaves room for, which it leaves for the block to add to its count.
// Goes on only where the last pass ended the instruction as it did while
// recorded; otherwise the countdowns are running and the block leaves.
inline uint32_t run_repeated_move(MachineState& m, const TranslatedOp& op) {
    run_group<REPEAT_PREFIX, false, FLAGS_KEPT>(m, op);
    m.block_extra_passes = repeated_move(m, op.form, m.block_passes_room);
    if (m.repeat_prefix_countdown != PREFIX_COUNTDOWN - 1) return BLOCK_LEAVES;
    return outcome_after(m, op);
}

// By kind, memory operand or not and completion's flag rules. A group
// whose handlers read no operand address has the same body for both.
constexpr size_t GROUP_SHAPES = 2 * COMPLETION_FLAG_RULES;
constexpr bool forms_operands(size_t shape) {
    return (shape / COMPLETION_FLAG_RULES) % 2 != 0 && GROUP_COVERAGE[shape / GROUP_SHAPES].reads_operands;
}

// Every body a block's instruction can have, numbered: the fused forms by
// kind (0, no form, is a placeholder never run), then the groups' stages by
// kind and shape, then F6/F7's and FF's by operation (the reg field) and
// shape. Those two groups' places among the groups are placeholders too:
// their bodies are the ones by operation.
constexpr size_t FIRST_GROUP_BODY = FORM_AFTER_MOVE_STRING;
constexpr size_t FIRST_F7_BODY = FIRST_GROUP_BODY + TRANSLATED_KINDS * GROUP_SHAPES;
constexpr size_t FIRST_FF_BODY = FIRST_F7_BODY + 8 * GROUP_SHAPES;
constexpr size_t OP_BODIES = FIRST_FF_BODY + 8 * GROUP_SHAPES;

// The groups whose bodies are compiled by operation, and where theirs start.
constexpr bool compiled_by_operation(size_t kind) { return kind == RM_GROUP_F7 || kind == RM_GROUP_FF; }
constexpr size_t first_operation_body(size_t kind) { return kind == RM_GROUP_FF ? FIRST_FF_BODY : FIRST_F7_BODY; }

template <size_t Index>
[[gnu::always_inline]] inline uint32_t op_body(MachineState& m, const TranslatedOp& op) {
    if constexpr (Index < FIRST_GROUP_BODY) {
        if constexpr (Index == FORM_NONE)
            return BLOCK_LEAVES;
        else
            return run_form<static_cast<uint8_t>(Index)>(m, op);
    } else if constexpr (Index < FIRST_F7_BODY) {
        constexpr size_t shape = Index - FIRST_GROUP_BODY;
        constexpr size_t kind = shape / GROUP_SHAPES;
        if constexpr (compiled_by_operation(kind))
            return BLOCK_LEAVES;
        else
            return run_group<static_cast<uint8_t>(kind), forms_operands(shape),
                             static_cast<uint8_t>(shape % COMPLETION_FLAG_RULES)>(m, op);
    } else {
        constexpr bool ff = Index >= FIRST_FF_BODY;
        constexpr uint8_t group = ff ? RM_GROUP_FF : RM_GROUP_F7;
        constexpr size_t shape = Index - (ff ? FIRST_FF_BODY : FIRST_F7_BODY);
        return run_group<group, (shape / COMPLETION_FLAG_RULES) % 2 != 0,
                         static_cast<uint8_t>(shape % COMPLETION_FLAG_RULES),
                         static_cast<uint8_t>(shape / GROUP_SHAPES)>(m, op);
    }
}

// The stencils: one for each body, then one for each form's body that
// leaves IP to the instruction after it, for a form with one after it in
// its block.
constexpr size_t STENCILS = OP_BODIES + FIRST_GROUP_BODY;

template <size_t Index>
[[gnu::always_inline]] inline uint32_t stencil_body(MachineState& m, const TranslatedOp& op) {
    if constexpr (Index < OP_BODIES)
        return op_body<Index>(m, op);
    else if constexpr (Index == OP_BODIES + FORM_NONE)
        return BLOCK_LEAVES;
    else
        return run_form<static_cast<uint8_t>(Index - OP_BODIES), false>(m, op);
}

// The body of instruction `op`; OP_BODIES for one decoded with a countdown
// running, which only the general form runs, and OP_BODIES + 1 for a
// repeated move.
inline size_t op_body_index(const TranslatedOp& op) {
    if (op.repeated_move) return OP_BODIES + 1;
    if (op.form_kind != FORM_NONE) return op.form_under_prefix ? OP_BODIES : op.form_kind;
    const uint8_t kind = translated_kind(op.group);
    const size_t shape =
        (op.decode.memory_operand != 0) * COMPLETION_FLAG_RULES + completion_flags_of(op.completed_attributes);
    if (compiled_by_operation(kind))
        return first_operation_body(kind) + op.decode.decoded.modrm_reg * GROUP_SHAPES + shape;
    return FIRST_GROUP_BODY + kind * GROUP_SHAPES + shape;
}

// What stencils' code takes from the layout of what it reads: their
// compiler must have laid it out as the program's did.
constexpr std::array<uint64_t, 10> stencil_layout() {
    return {sizeof(MachineState),
            offsetof(MachineState, decode_cache),
            offsetof(MachineState, decoded),
            offsetof(MachineState, blocks_dropped),
            offsetof(MachineState, tick_pending),
            sizeof(TranslatedOp),
            offsetof(TranslatedOp, form),
            offsetof(TranslatedOp, completed_attributes),
            sizeof(FusedForm),
            sizeof(CachedDecode)};
}

}  // namespace tabula
