// Group dispatch as a template over the group number: the handler of the
// group and its continuations (2 into 5, 7 into 8 into 9, 8 into 9, 16 into
// 24). dispatch_group switches over it at run time; code that knows the
// group already instantiates it for that group alone. Groups 49 and above
// have no handler: such an instruction only passes through completion.
#pragma once

#include "decoder/decoder.h"
#include "groups/arithmetic/unary_ops.h"
#include "groups/handlers.h"

namespace tabula {

template <uint8_t Group>
[[gnu::always_inline]] inline void dispatch_group_of(MachineState& m) {
    // clang-format off
    if constexpr (Group == COND_JUMP) cond_jump(m);
    else if constexpr (Group == MOV_REG_IMM) mov_reg_imm(m);
    else if constexpr (Group == INC_DEC_REG16) {
        inc_dec_reg16(m);
        rm_group_ff(m);
    } else if constexpr (Group == PUSH_REG16) push_reg16(m);
    else if constexpr (Group == POP_REG16) pop_reg16(m);
    else if constexpr (Group == RM_GROUP_FF) rm_group_ff(m);
    else if constexpr (Group == RM_GROUP_F7) rm_group_f7(m);
    else if constexpr (Group == ALU_ACC_IMM) {
        alu_acc_imm(m);
        alu_rm_imm(m);
        alu_two_operand(m);
    } else if constexpr (Group == ALU_RM_IMM) {
        alu_rm_imm(m);
        alu_two_operand(m);
    } else if constexpr (Group == ALU_TWO_OPERAND) alu_two_operand(m);
    else if constexpr (Group == MOV_SREG_LEA_POP_RM) mov_sreg_lea_pop_rm(m);
    else if constexpr (Group == MOV_ACC_MEMORY) mov_acc_memory(m);
    else if constexpr (Group == SHIFT_ROTATE) shift_rotate(m);
    else if constexpr (Group == LOOP_JCXZ) loop_jcxz(m);
    else if constexpr (Group == JUMP_CALL_DIRECT) jump_call_direct(m);
    else if constexpr (Group == TEST_RM_REG) test_rm_reg(m);
    else if constexpr (Group == XCHG_ACC_REG16) {
        xchg_acc_reg16(m);
        xchg_rm_reg(m);
    } else if constexpr (Group == MOVE_STRING) move_string(m);
    else if constexpr (Group == COMPARE_STRING) compare_string(m);
    else if constexpr (Group == RETURN) return_group(m);
    else if constexpr (Group == MOV_RM_IMM) mov_rm_imm(m);
    else if constexpr (Group == PORT_IN) port_in(m);
    else if constexpr (Group == PORT_OUT) port_out(m);
    else if constexpr (Group == REPEAT_PREFIX) repeat_prefix(m);
    else if constexpr (Group == XCHG_RM_REG) xchg_rm_reg(m);
    else if constexpr (Group == PUSH_SREG) push_sreg(m);
    else if constexpr (Group == POP_SREG) pop_sreg(m);
    else if constexpr (Group == SEGMENT_PREFIX) segment_prefix(m);
    else if constexpr (Group == DECIMAL_ADJUST) decimal_adjust(m);
    else if constexpr (Group == ASCII_ADJUST) ascii_adjust(m);
    else if constexpr (Group == CBW_GROUP) cbw_group(m);
    else if constexpr (Group == CWD_GROUP) cwd_group(m);
    else if constexpr (Group == CALL_FAR_IMM) call_far_imm(m);
    else if constexpr (Group == PUSHF_GROUP) pushf_group(m);
    else if constexpr (Group == POPF_GROUP) popf_group(m);
    else if constexpr (Group == SAHF_GROUP) sahf_group(m);
    else if constexpr (Group == LAHF_GROUP) lahf_group(m);
    else if constexpr (Group == LOAD_FAR_POINTER) load_far_pointer(m);
    else if constexpr (Group == INT3_GROUP) int3_group(m);
    else if constexpr (Group == INT_IMM) int_imm(m);
    else if constexpr (Group == INTO_GROUP) into_group(m);
    else if constexpr (Group == AAM_GROUP) aam_group(m);
    else if constexpr (Group == AAD_GROUP) aad_group(m);
    else if constexpr (Group == SALC_GROUP) salc_group(m);
    else if constexpr (Group == XLAT_GROUP) xlat_group(m);
    else if constexpr (Group == CMC_GROUP) cmc_group(m);
    else if constexpr (Group == SET_FLAG) set_flag(m);
    else if constexpr (Group == TEST_ACC_IMM) test_acc_imm(m);
    else if constexpr (Group == HOST_SERVICE) host_service(m);
    // clang-format on
}

// The group's handler chain where decoding left `Operation` in the ModRM
// reg field: for F6/F7, whose handler picks its operation by that field
// alone, the one operation; for FF, its handler compiled knowing the
// field, which folds its choices by it; any other group ignores it.
template <uint8_t Group, uint8_t Operation>
[[gnu::always_inline]] inline void dispatch_group_operation_of(MachineState& m) {
    // clang-format off
    if constexpr (Group == RM_GROUP_F7) rm_group_f7_operation<Operation>(m);
    else if constexpr (Group == RM_GROUP_FF) {
        if (m.decoded.modrm_reg != Operation) __builtin_unreachable();
        rm_group_ff(m);
    } else dispatch_group_of<Group>(m);
    // clang-format on
}

}  // namespace tabula
