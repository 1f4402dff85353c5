// Group dispatch: the handler of the decoded group runs, and four groups
// continue into the handler that finishes their work (2 into 5, 7 into 8
// into 9, 8 into 9, 16 into 24). Groups 49 and above have no handler: such
// an instruction only passes through completion.
#include "decoder/decoder.h"
#include "groups/handlers.h"

namespace tabula {

// Runs between decode_instruction, which sets group_id, and complete_instruction, which reads the
// width flag and flag inputs as the handlers leave them. The same chains are spelled out in
// dispatch_group_of, so a changed continuation must be changed in both.
void dispatch_group(MachineState& m) {
    // Read once, before any handler runs: a handler that altered group_id would not redirect the
    // dispatch.
    switch (m.decoded.group_id) {
    case COND_JUMP: cond_jump(m); break;
    case MOV_REG_IMM: mov_reg_imm(m); break;
    case INC_DEC_REG16:
        // Both calls share m.decoded and the rest of the state, so the second acts on what the
        // first leaves and their order is fixed.
        inc_dec_reg16(m);
        rm_group_ff(m);
        break;
    case PUSH_REG16: push_reg16(m); break;
    case POP_REG16: pop_reg16(m); break;
    case RM_GROUP_FF: rm_group_ff(m); break;
    case RM_GROUP_F7: rm_group_f7(m); break;
    // The order of these three cases is the chain itself: group 7 runs all three handlers, 8 the
    // last two, 9 only the last. A case placed between them would join the chain.
    case ALU_ACC_IMM: alu_acc_imm(m); [[fallthrough]];
    case ALU_RM_IMM: alu_rm_imm(m); [[fallthrough]];
    case ALU_TWO_OPERAND: alu_two_operand(m); break;
    case MOV_SREG_LEA_POP_RM: mov_sreg_lea_pop_rm(m); break;
    case MOV_ACC_MEMORY: mov_acc_memory(m); break;
    case SHIFT_ROTATE: shift_rotate(m); break;
    case LOOP_JCXZ: loop_jcxz(m); break;
    case JUMP_CALL_DIRECT: jump_call_direct(m); break;
    case TEST_RM_REG: test_rm_reg(m); break;
    case XCHG_ACC_REG16:
        // Group 24's case is not adjacent, so its handler is called here instead of being reached
        // by falling through.
        xchg_acc_reg16(m);
        xchg_rm_reg(m);
        break;
    case MOVE_STRING: move_string(m); break;
    case COMPARE_STRING: compare_string(m); break;
    case RETURN: return_group(m); break;
    case MOV_RM_IMM: mov_rm_imm(m); break;
    case PORT_IN: port_in(m); break;
    case PORT_OUT: port_out(m); break;
    case REPEAT_PREFIX: repeat_prefix(m); break;
    case XCHG_RM_REG: xchg_rm_reg(m); break;
    case PUSH_SREG: push_sreg(m); break;
    case POP_SREG: pop_sreg(m); break;
    case SEGMENT_PREFIX: segment_prefix(m); break;
    case DECIMAL_ADJUST: decimal_adjust(m); break;
    case ASCII_ADJUST: ascii_adjust(m); break;
    case CBW_GROUP: cbw_group(m); break;
    case CWD_GROUP: cwd_group(m); break;
    case CALL_FAR_IMM: call_far_imm(m); break;
    case PUSHF_GROUP: pushf_group(m); break;
    case POPF_GROUP: popf_group(m); break;
    case SAHF_GROUP: sahf_group(m); break;
    case LAHF_GROUP: lahf_group(m); break;
    case LOAD_FAR_POINTER: load_far_pointer(m); break;
    case INT3_GROUP: int3_group(m); break;
    case INT_IMM: int_imm(m); break;
    case INTO_GROUP: into_group(m); break;
    case AAM_GROUP: aam_group(m); break;
    case AAD_GROUP: aad_group(m); break;
    case SALC_GROUP: salc_group(m); break;
    case XLAT_GROUP: xlat_group(m); break;
    case CMC_GROUP: cmc_group(m); break;
    // The handler taking only the machine, not the set_flag with a flag and value that completion
    // uses.
    case SET_FLAG: set_flag(m); break;
    case TEST_ACC_IMM: test_acc_imm(m); break;
    case HOST_SERVICE: host_service(m); break;
    // Nothing is written here, so if the row derives flags, completion works from flag inputs left
    // by an earlier instruction; IP still advances by the row's lengths.
    default: break;
    }
}

}  // namespace tabula
