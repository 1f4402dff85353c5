// What the translator covers, in one list: every handler group with either
// the way a block treats it or the reason it is left out. Everything that
// needs the list (the kinds of translated instruction, the names the
// tracer's statistics print, the refusal reasons and the table from group to
// kind) is made from it.
#pragma once

#include <cstdint>

#include "decoder/decoder.h"

namespace tabula {

// COVERED(group, name, ends, operands, registers): the group runs in a
// block; with ends set, the block ends after it, as it moves IP or CS
// somewhere else as a rule; with operands clear, its handlers never read
// the operand addresses decoding forms (rm_linear, dest_linear,
// source_linear), as the instruction has no ModRM operand or they form
// their own, so a block need not form them from the registers; with
// registers set, its handlers write nothing but register slots other than
// CS and IF, whatever the tables say, and move IP the same way each time
// but where they enter an interrupt (a divide error), which they complete
// by another row, so that a block goes on after it untested where it
// completes as recorded (the groups whose written slots the decoding
// names are in op_bodies.h).
// REFUSED(group, reason): an instruction of the group ends the block before
// it and runs through the other paths of the run loop.
// clang-format off
#define TABULA_TRANSLATED_GROUPS(COVERED, REFUSED)                             \
    COVERED(COND_JUMP, "conditional jump", true, false, false)                 \
    COVERED(MOV_REG_IMM, "mov register, immediate", false, false, true)        \
    COVERED(INC_DEC_REG16, "inc/dec word register", false, false, false)        \
    COVERED(PUSH_REG16, "push word register", false, false, false)             \
    COVERED(POP_REG16, "pop word register", false, false, false)               \
    COVERED(RM_GROUP_FF, "group FF", true, true, false)                        \
    COVERED(RM_GROUP_F7, "group F7", false, true, false)                       \
    COVERED(ALU_ACC_IMM, "alu accumulator, immediate", false, true, true)      \
    COVERED(ALU_RM_IMM, "alu r/m, immediate", false, true, false)              \
    COVERED(ALU_TWO_OPERAND, "alu two operands", false, true, false)           \
    COVERED(MOV_SREG_LEA_POP_RM, "mov sreg, lea, pop r/m", false, true, false) \
    COVERED(MOV_ACC_MEMORY, "mov accumulator, memory", false, false, false)    \
    COVERED(SHIFT_ROTATE, "shift or rotate", false, true, false)               \
    COVERED(LOOP_JCXZ, "loop or jcxz", true, false, false)                     \
    COVERED(JUMP_CALL_DIRECT, "jump or call", true, false, false)              \
    COVERED(TEST_RM_REG, "test r/m, register", false, true, true)              \
    COVERED(XCHG_ACC_REG16, "xchg accumulator", false, true, true)             \
    COVERED(MOVE_STRING, "movs, stos, lods", false, false, false)              \
    COVERED(COMPARE_STRING, "cmps, scas", false, false, false)                 \
    COVERED(RETURN, "return", true, false, false)                              \
    COVERED(MOV_RM_IMM, "mov r/m, immediate", false, true, false)              \
    REFUSED(PORT_IN, PORT_ACCESS)                                              \
    REFUSED(PORT_OUT, PORT_ACCESS)                                             \
    COVERED(REPEAT_PREFIX, "repeated movs or stos", false, false, false)       \
    COVERED(XCHG_RM_REG, "xchg r/m, register", false, true, false)             \
    COVERED(PUSH_SREG, "push segment register", false, false, false)           \
    COVERED(POP_SREG, "pop segment register", false, false, false)             \
    COVERED(SEGMENT_PREFIX, "segment prefix", false, false, false)             \
    COVERED(DECIMAL_ADJUST, "daa, das", false, false, true)                    \
    COVERED(ASCII_ADJUST, "aaa, aas", false, false, true)                      \
    COVERED(CBW_GROUP, "cbw", false, false, true)                              \
    COVERED(CWD_GROUP, "cwd", false, false, true)                              \
    COVERED(CALL_FAR_IMM, "far call", true, false, false)                      \
    COVERED(PUSHF_GROUP, "pushf", false, false, false)                         \
    COVERED(POPF_GROUP, "popf", false, false, false)                           \
    COVERED(SAHF_GROUP, "sahf", false, false, false)                            \
    COVERED(LAHF_GROUP, "lahf", false, false, true)                            \
    COVERED(LOAD_FAR_POINTER, "les, lds", false, true, false)                   \
    COVERED(INT3_GROUP, "int 3", true, false, false)                           \
    COVERED(INT_IMM, "int", true, false, false)                                \
    COVERED(INTO_GROUP, "into", true, false, false)                            \
    COVERED(AAM_GROUP, "aam", false, false, true)                              \
    COVERED(AAD_GROUP, "aad", false, false, true)                              \
    COVERED(SALC_GROUP, "salc", false, false, true)                            \
    COVERED(XLAT_GROUP, "xlat", false, false, true)                            \
    COVERED(CMC_GROUP, "cmc", false, false, false)                              \
    COVERED(SET_FLAG, "set or clear flag", false, false, false)                \
    COVERED(TEST_ACC_IMM, "test accumulator, immediate", false, false, true)   \
    REFUSED(HOST_SERVICE, HOST_CALL)                                           \
    COVERED(GROUP_COUNT, "no handler", false, false, false)
// clang-format on

// Why an instruction is not in a block: those of the list, and those that
// concern the recording rather than the group.
// clang-format off
#define TABULA_REFUSAL_REASONS(REASON)                                              \
    REASON(PORT_ACCESS, "port access (decoding's port steps are made once a block)") \
    REASON(REPEATED_STRING, "repeat prefix but of a whole MOVS or STOS (the other passes have a path of their own)") \
    REASON(HOST_CALL, "host service")                                              \
    REASON(NOT_CACHEABLE, "decoding not kept (tables read from memory, or the register file's page)") \
    REASON(CHANGED_WHILE_RECORDED, "code or tables changed while the block was recorded") \
    REASON(DROPPED_OFTEN, "dropped again and again by stores into its code (recorded less and less often)")
// clang-format on

enum RefusalReason : uint8_t {
#define TABULA_REASON_ENUM(name, text) REFUSED_##name,
    TABULA_REFUSAL_REASONS(TABULA_REASON_ENUM)
#undef TABULA_REASON_ENUM
        REFUSAL_COUNT,
    NOT_REFUSED = REFUSAL_COUNT,
};

inline constexpr const char* REFUSAL_NAMES[REFUSAL_COUNT] = {
#define TABULA_REASON_NAME(name, text) text,
    TABULA_REFUSAL_REASONS(TABULA_REASON_NAME)
#undef TABULA_REASON_NAME
};

// The kind of a covered group is its group number; GROUP_COUNT stands for
// every group without a handler.
constexpr uint32_t TRANSLATED_KINDS = GROUP_COUNT + 1;
constexpr uint8_t translated_kind(uint8_t group) { return group < GROUP_COUNT ? group : uint8_t{GROUP_COUNT}; }

struct GroupCoverage {
    const char* name;  // null for a refused group
    bool ends_block;
    bool reads_operands;
    bool writes_registers_only;
    RefusalReason refusal;
};

inline constexpr GroupCoverage GROUP_COVERAGE[TRANSLATED_KINDS] = {
#define TABULA_COVERED_ROW(group, name, ends, operands, registers) {name, ends, operands, registers, NOT_REFUSED},
#define TABULA_REFUSED_ROW(group, reason)                          {nullptr, false, true, false, REFUSED_##reason},
    TABULA_TRANSLATED_GROUPS(TABULA_COVERED_ROW, TABULA_REFUSED_ROW)
#undef TABULA_COVERED_ROW
#undef TABULA_REFUSED_ROW
};

// The list names the groups in order, each once.
constexpr bool groups_listed_in_order() {
    uint32_t next = 0;
    bool in_order = true;
#define TABULA_CHECK_ORDER(group, ...) in_order = in_order && (group) == next++;
    TABULA_TRANSLATED_GROUPS(TABULA_CHECK_ORDER, TABULA_CHECK_ORDER)
#undef TABULA_CHECK_ORDER
    return in_order && next == TRANSLATED_KINDS;
}
static_assert(groups_listed_in_order());

}  // namespace tabula
