// Working out an entry's fused form: for each group taken, what its handler
// would do to the decoded fields (widths, rows, IP steps, operands) done once,
// so that running the form leaves only the work on registers and memory.
#include "decoder/fused_forms.h"

#include <iterator>

#include "machine/decode_tables.h"

namespace tabula {

namespace {

uint16_t register_file_offset(uint32_t linear) { return static_cast<uint16_t>(linear - REGISTER_FILE_BASE); }

// 83 (direction bit set) and every byte form take a byte immediate,
// sign-extended to the word; the handler steps IP over it.
void take_alu_immediate(const DecodedInstruction& d, int32_t immediate, FusedForm& f, uint16_t& handler_steps) {
    const bool byte_immediate = d.direction_bit || d.width_flag == 0;
    f.immediate = byte_immediate ? static_cast<uint16_t>(static_cast<int8_t>(immediate & 0xFF))
                                 : static_cast<uint16_t>(immediate);
    handler_steps = static_cast<uint16_t>(handler_steps + (byte_immediate ? 1 : 2));
}

bool same_flag_rules(const RowAttributes& a, const RowAttributes& b) {
    return !a.derive_szp == !b.derive_szp && !a.derive_af_of == !b.derive_af_of && !a.clear_cf_of == !b.clear_cf_of;
}

// The kind compiled for a planned form's operation and width, or its own
// kind. Such a form skips what the general one tests at run time: whether
// an operand is in memory, its width, which way the direction bit points,
// the row's flag switches and, when it writes only registers, whether the
// tables changed.
uint8_t specialized_kind(const MachineState& m, uint8_t kind, FusedForm& f) {
    const bool alu = kind >= operation_form(FORM_ALU, ALU_ADD) && kind <= operation_form(FORM_ALU, ALU_MOV);
    const bool alu_immediate =
        kind >= operation_form(FORM_ALU_IMMEDIATE, ALU_ADD) && kind <= operation_form(FORM_ALU_IMMEDIATE, ALU_MOV);
    if (alu || alu_immediate) {
        // These forms may take PF from the host, which knows only the
        // true parity.
        if (f.width_flag > 1 || f.final_width != f.width_flag ||
            !same_flag_rules(f.row, usual_alu_flag_rules(f.operation)) ||
            (f.operation != ALU_MOV && !m.tables.true_parity))
            return kind;
        if (f.memory_operand) {
            if (alu_immediate) return alu_register_form(FORM_ALU_IMMEDIATE_STORE, f.operation, f.width_flag);
            if (!writable_register_slot(f.register_offset, f.width_flag)) return kind;
            f.dest_offset = f.source_offset = f.register_offset;
            return alu_register_form(f.direction_bit ? FORM_ALU_LOAD : FORM_ALU_STORE, f.operation, f.width_flag);
        }
        if (alu) {
            f.dest_offset = f.direction_bit ? f.register_offset : f.rm_offset;
            f.source_offset = f.direction_bit ? f.rm_offset : f.register_offset;
        } else {
            f.dest_offset = f.rm_offset;
        }
        if (!writable_register_slot(f.dest_offset, f.width_flag) || !plain_register_slot(f.source_offset, f.width_flag))
            return kind;
        return alu_register_form(alu ? FORM_ALU_REGISTERS : FORM_ALU_IMMEDIATE_REGISTER, f.operation, f.width_flag);
    }
    if (kind == FORM_INC_DEC && f.width_flag == 2 && f.final_width == 2 && f.operation <= 1 && m.tables.true_parity &&
        same_flag_rules(f.row, sign_zero_parity_rules()) && writable_register_slot(f.register_offset, 1)) {
        f.dest_offset = f.register_offset;
        return static_cast<uint8_t>(FORM_INC_DEC_REGISTER + f.operation);
    }
    const bool shift_by_one =
        kind >= operation_form(FORM_SHIFT_BY_ONE, SHIFT_ROL) && kind <= operation_form(FORM_SHIFT_BY_ONE, SHIFT_SAR);
    if (shift_by_one && !f.memory_operand && f.width_flag <= 1 && f.final_width == f.width_flag &&
        same_flag_rules(f.row, usual_shift_flag_rules(f.operation)) &&
        writable_register_slot(f.rm_offset, f.width_flag)) {
        f.dest_offset = f.rm_offset;
        return alu_register_form(FORM_SHIFT_BY_ONE_REGISTER, f.operation, f.width_flag);
    }
    if (kind == FORM_SHIFT_BY_COUNT && !f.memory_operand && f.width_flag <= 1 && f.final_width == f.width_flag &&
        same_flag_rules(f.row, usual_shift_flag_rules(f.operation)) &&
        writable_register_slot(f.rm_offset, f.width_flag)) {
        f.dest_offset = f.rm_offset;
        return alu_register_form(FORM_SHIFT_BY_COUNT_REGISTER, f.operation, f.width_flag);
    }
    if (kind == FORM_INC_DEC_RM && f.memory_operand && f.direction_bit && f.width_flag <= 1 &&
        f.final_width == f.width_flag && same_flag_rules(f.row, sign_zero_parity_rules()))
        return alu_register_form(FORM_INC_DEC_MEMORY, f.operation, f.width_flag);
    if (shift_by_one && f.memory_operand && f.width_flag <= 1 && f.final_width == f.width_flag &&
        same_flag_rules(f.row, usual_shift_flag_rules(f.operation)))
        return alu_register_form(FORM_SHIFT_BY_ONE_MEMORY, f.operation, f.width_flag);
    // The forms of F6/F7 that have no general one: any other row than the
    // usual, or a slot a register-only form may not write, gets none. Their
    // handler works on the source operand, which is the r/m operand only
    // when the opcode's direction bit is set (as in F6 and F7; a table may
    // lead another opcode here).
    if (kind >= FORM_TEST_NOT_NEGATE && kind < FORM_TEST_NOT_NEGATE + 6) {
        const bool writes = f.operation != F7_TEST_IMMEDIATE;
        if (!f.direction_bit || f.final_width != f.width_flag ||
            !same_flag_rules(f.row, usual_test_not_negate_flag_rules(f.operation)) ||
            (!f.memory_operand && writes && !writable_register_slot(f.rm_offset, f.width_flag)))
            return FORM_NONE;
        return kind;
    }
    // MUL and IMUL leave the width as it was, and DIV and IDIV the row.
    if (kind == FORM_MULTIPLY && f.width_flag <= 1 && f.final_width == f.width_flag &&
        same_flag_rules(f.row, sign_zero_parity_rules()))
        return alu_register_form(FORM_MULTIPLY_PLAIN, f.operation, f.width_flag);
    if (kind == FORM_DIVIDE && f.width_flag <= 1 && f.final_width == f.width_flag)
        return alu_register_form(FORM_DIVIDE_PLAIN, f.operation, f.width_flag);
    // The accumulator's slot is plain; the store's target is tested as it
    // runs.
    if (kind == FORM_MOV_ACC_MEMORY && !f.flag_rules && f.width_flag <= 1 && f.final_width == f.width_flag &&
        writable_register_slot(f.register_offset, f.width_flag))
        return alu_register_form(FORM_MOV_ACC_PLAIN, f.direction_bit, f.width_flag);
    if (kind == FORM_EXCHANGE && f.memory_operand && f.direction_bit && !f.flag_rules && f.width_flag <= 1 &&
        f.final_width == f.width_flag && writable_register_slot(f.register_offset, f.width_flag))
        return static_cast<uint8_t>(FORM_EXCHANGE_MEMORY + f.width_flag);
    if (kind == FORM_EXCHANGE && !f.memory_operand && !f.flag_rules) {
        // A word width, the accumulator's exchange's too, or a byte width.
        const uint8_t word = f.width_flag != 0;
        f.dest_offset = f.direction_bit ? f.register_offset : f.rm_offset;
        f.source_offset = f.direction_bit ? f.rm_offset : f.register_offset;
        if ((f.width_flag <= 1 || f.width_flag == ACCUMULATOR_EXCHANGE_WIDTH) &&
            writable_register_slot(f.dest_offset, word) && writable_register_slot(f.source_offset, word))
            return static_cast<uint8_t>(FORM_EXCHANGE_REGISTERS + word);
    }
    if (kind == FORM_PUSH_RM && !f.flag_rules && f.width_flag <= 1)
        return static_cast<uint8_t>(FORM_PUSH_RM_PLAIN + f.width_flag);
    if (kind == FORM_MOVE_STRING && f.width_flag <= 1 && f.operation <= DEST_IS_ACCUMULATOR)
        return alu_register_form(FORM_MOVE_STRING_PLAIN, f.operation, f.width_flag);
    if (kind == FORM_LOOP && f.operation <= JUMP_IF_CX_ZERO && !f.flag_rules)
        return operation_form(FORM_LOOP_PLAIN, f.operation);
    if (kind == FORM_TEST && !f.memory_operand && f.width_flag <= 1 && f.final_width == f.width_flag &&
        m.tables.true_parity && same_flag_rules(f.row, usual_alu_flag_rules(ALU_AND))) {
        // Read as the general form reads them: the source is the r/m
        // operand when the direction bit is set.
        f.source_offset = f.direction_bit ? f.rm_offset : f.register_offset;
        f.dest_offset = f.direction_bit ? f.register_offset : f.rm_offset;
        return static_cast<uint8_t>(FORM_TEST_REGISTERS + f.width_flag);
    }
    if (kind == FORM_MOV_SEGMENT && !f.memory_operand && !f.flag_rules) {
        // The width is the segment register's number, a word width.
        f.source_offset = f.direction_bit ? f.rm_offset : f.register_offset;
        f.dest_offset = f.direction_bit ? f.register_offset : f.rm_offset;
        if (writable_register_slot(f.dest_offset, 1)) return FORM_MOV_SEGMENT_REGISTERS;
    }
    // A planned jump adds to IP without completion's flags.
    if (kind == FORM_COND_JUMP_PLANNED && f.flag_rules) return FORM_COND_JUMP;
    // The stack forms store SP unchecked and, for a pop, the register too.
    if (kind == FORM_PUSH && !f.flag_rules) return f.width_flag ? FORM_PUSH_REGISTER_WORD : FORM_PUSH_REGISTER;
    if (kind == FORM_POP && !f.flag_rules && writable_register_slot(f.register_offset, 1)) {
        f.dest_offset = f.register_offset;
        return FORM_POP_REGISTER;
    }
    if (kind == FORM_MOV_REG_IMM && !f.flag_rules && writable_register_slot(f.register_offset, f.width_flag)) {
        f.dest_offset = f.register_offset;
        return f.width_flag ? FORM_MOV_REG_IMM_WORD : FORM_MOV_REG_IMM_BYTE;
    }
    return kind;
}

}  // namespace

void complete_after_table_change(MachineState& m, const FusedForm& f) { complete_by_row(m, f, f.completion_row); }

void complete_by_row(MachineState& m, const FusedForm& f, uint8_t row_number) {
    const RowAttributes row = row_attributes(m, row_number);
    const uint16_t handler_steps =
        static_cast<uint16_t>(f.ip_advance - completion_advance(f.row, f.final_width, f.displacement_bytes));
    complete_with(m, row, f.final_width,
                  static_cast<uint16_t>(handler_steps + completion_advance(row, f.final_width, f.displacement_bytes)));
}

void plan_fused_form(const MachineState& m, const CachedDecode& e, FusedForm& f) {
    const DecodedInstruction& d = e.decoded;
    f = FusedForm{};
    f.opcode = d.opcode;
    f.width_flag = d.width_flag;
    f.direction_bit = d.direction_bit;
    f.memory_operand = e.memory_operand;
    f.segment_register = e.segment_register;
    f.displacement_term = e.displacement_term;
    f.base_offset = register_file_offset(e.base_slot);
    f.index_offset = register_file_offset(e.index_slot);
    f.register_offset = register_file_offset(e.register_field);
    f.rm_offset = e.memory_operand ? 0 : register_file_offset(d.rm_linear);

    // What completion will see after the handler, and what the handler
    // itself adds to IP (with a jump's fixed displacement).
    uint8_t row = d.attribute_row;
    uint8_t final_width = d.width_flag;
    uint32_t displacement_bytes = modrm_displacement_bytes(d);
    uint16_t handler_steps = 0;
    uint8_t kind = FORM_NONE;

    switch (d.group_id) {
    case ALU_TWO_OPERAND:
        if (d.group_variant > ALU_MOV) break;
        kind = operation_form(FORM_ALU, d.group_variant);
        f.operation = d.group_variant;
        break;
    case ALU_ACC_IMM:
        // AL or AX against the immediate right after the opcode; no ModRM
        // byte, which the row's length counts, so IP steps back one.
        if (d.group_variant > ALU_MOV) break;
        kind = operation_form(FORM_ALU_IMMEDIATE, d.group_variant);
        f.memory_operand = 0;
        f.rm_offset = 0;
        displacement_bytes = 0;
        f.operation = d.group_variant;
        row = static_cast<uint8_t>(ROW_ALU_IMMEDIATE_BASE + d.group_variant);
        handler_steps = 0xFFFF;
        take_alu_immediate(d, d.operand0, f, handler_steps);
        break;
    case ALU_RM_IMM:
        kind = operation_form(FORM_ALU_IMMEDIATE, d.modrm_reg);
        f.operation = d.modrm_reg;
        row = static_cast<uint8_t>(ROW_ALU_IMMEDIATE_BASE + d.modrm_reg);
        take_alu_immediate(d, d.operand2, f, handler_steps);
        break;
    case TEST_RM_REG: kind = FORM_TEST; break;
    case TEST_ACC_IMM:
        // AL or AX against the immediate right after the opcode, as F6/F7's
        // TEST of a register. Its handler leaves the decoded fields alone,
        // so completion counts the displacement of whatever the byte after
        // the opcode names as a ModRM byte, by the row's multiple of it
        // (none in this machine's tables).
        if (d.width_flag > 1) break;
        kind = alu_register_form(FORM_TEST_NOT_NEGATE, 0, d.width_flag);
        f.operation = F7_TEST_IMMEDIATE;
        f.memory_operand = 0;
        f.direction_bit = 1;
        f.rm_offset = 0;
        f.immediate = static_cast<uint16_t>(static_cast<uint32_t>(d.operand0) & width_mask(d.width_flag));
        break;
    case MOV_REG_IMM:
        kind = FORM_MOV_REG_IMM;
        final_width = f.width_flag = d.opcode & 8;
        f.register_offset = register_file_offset(register_operand_address(d.opcode_low3, f.width_flag));
        f.immediate = static_cast<uint16_t>(static_cast<uint32_t>(d.operand0) & (f.width_flag ? 0xFFFFu : 0xFFu));
        break;
    case MOV_RM_IMM:
        kind = FORM_MOV_RM_IMM;
        f.immediate = static_cast<uint16_t>(static_cast<uint32_t>(d.operand2) & (d.width_flag ? 0xFFFFu : 0xFFu));
        break;
    case MOV_ACC_MEMORY: {
        // The direct-address form of mod 0, r/m 6, with the word after the
        // opcode as its displacement and the accumulator as the reg operand.
        kind = FORM_MOV_ACC_MEMORY;
        const AddressForm form = address_form(m, 4, 6);
        f.memory_operand = 1;
        f.base_offset = register_file_offset(register_slot(form.base_register));
        f.index_offset = register_file_offset(register_slot(form.index_register));
        f.displacement_term = static_cast<uint16_t>(form.displacement_multiplier * static_cast<uint32_t>(d.operand0));
        f.segment_register = form.segment_register;
        f.register_offset = 0;
        DecodedInstruction direct = d;
        direct.modrm_mod = 0;
        direct.modrm_rm = 6;
        displacement_bytes = modrm_displacement_bytes(direct);
        break;
    }
    case MOV_SREG_LEA_POP_RM:
        if (d.width_flag == 0) {
            // 8C/8E: the reg field names word register 8 + reg, and the
            // width becomes that number, a word width.
            kind = FORM_MOV_SEGMENT;
            final_width = f.width_flag = static_cast<uint8_t>(d.modrm_reg + REG_ES);
            f.register_offset = register_file_offset(register_slot(f.width_flag));
            f.rm_offset = e.memory_operand ? 0 : register_file_offset(register_slot(d.modrm_rm));
        } else if (d.direction_bit == 0 && e.memory_operand) {
            // LEA of a memory operand, in the row's segment (the zero slot
            // for the plain offset).
            kind = FORM_LOAD_EFFECTIVE_ADDRESS;
            f.segment_register = d.group_variant;
            f.register_offset = register_file_offset(register_slot(d.modrm_reg));
        }
        break;
    case SEGMENT_PREFIX:
        kind = FORM_SEGMENT_PREFIX;
        f.segment_register = d.group_variant;
        break;
    case REPEAT_PREFIX: kind = FORM_REPEAT_PREFIX; break;
    case MOVE_STRING:
        kind = FORM_MOVE_STRING;
        f.operation = d.group_variant;
        break;
    case RM_GROUP_FF:
        // By the reg field: 0 INC, 1 DEC, 2 near CALL, 4 near JMP, 6 PUSH.
        if (d.modrm_reg <= 1) {
            kind = FORM_INC_DEC_RM;
            f.operation = d.modrm_reg;
            row = increment_decrement_row(row);
        } else if (d.modrm_reg == 6) {
            kind = FORM_PUSH_RM;
            final_width = STACK_WIDTH;
        } else if (d.modrm_reg == 2 || d.modrm_reg == 4 ||
                   (e.memory_operand && (d.modrm_reg == 3 || d.modrm_reg == 5))) {
            // The near and, through memory, the far CALL and JMP.
            kind = d.modrm_reg & INDIRECT_LOADS_CS ? FORM_TRANSFER_FAR : FORM_TRANSFER_NEAR;
            f.operation = d.modrm_reg;
            if (d.modrm_reg <= INDIRECT_CALL_FAR) final_width = STACK_WIDTH;
            f.immediate = static_cast<uint16_t>(2 + displacement_bytes);  // opcode, ModRM, displacement
            row = ROW_ABSOLUTE_TRANSFER;
        }
        break;
    case LOAD_FAR_POINTER:
        // At a word width whatever the opcode, into the reg field's word
        // register and the segment slot the variant names.
        if (!e.memory_operand) break;
        final_width = f.width_flag = 1;
        f.register_offset = register_file_offset(register_slot(d.modrm_reg));
        f.dest_offset = d.group_variant;
        if (writable_register_slot(f.register_offset, 1) && writable_register_slot(f.dest_offset, 1))
            kind = FORM_LOAD_FAR_POINTER;
        break;
    case RM_GROUP_F7:
        // Reg field 4 MUL, 5 IMUL, 6 DIV, 7 IDIV.
        if (d.modrm_reg == 4 || d.modrm_reg == 5) {
            kind = FORM_MULTIPLY;
            f.operation = d.modrm_reg == 5;
            row = ROW_ADC_IMMEDIATE;
        } else if (d.modrm_reg == 6 || d.modrm_reg == 7) {
            kind = FORM_DIVIDE;
            f.operation = d.modrm_reg == 7;
        } else if (d.width_flag <= 1) {
            // TEST with an immediate, NOT and NEG, by the rows their
            // handler completes them by; TEST steps over its immediate.
            for (uint8_t k = 0; k < std::size(TEST_NOT_NEGATE_OPERATIONS); ++k)
                if (d.modrm_reg == TEST_NOT_NEGATE_OPERATIONS[k])
                    kind = alu_register_form(FORM_TEST_NOT_NEGATE, k, d.width_flag);
            f.operation = d.modrm_reg;
            if (d.modrm_reg == F7_TEST_IMMEDIATE) {
                row = d.group_variant;
                handler_steps = static_cast<uint16_t>(1 + d.width_flag);
                f.immediate = static_cast<uint16_t>(static_cast<uint32_t>(d.operand2) & width_mask(d.width_flag));
            } else if (d.modrm_reg == F7_NEG) {
                row = ROW_SUB_IMMEDIATE;
            }
        }
        break;
    case XCHG_RM_REG: kind = FORM_EXCHANGE; break;
    case XCHG_ACC_REG16:
        // AX with the register of the opcode, as a word exchange.
        kind = FORM_EXCHANGE;
        final_width = f.width_flag = ACCUMULATOR_EXCHANGE_WIDTH;
        f.memory_operand = 0;
        f.direction_bit = 1;
        f.register_offset = register_file_offset(register_slot(REG_AX));
        f.rm_offset = register_file_offset(register_slot(d.opcode_low3));
        break;
    case SET_FLAG:
        // The variant names the flag byte and the value.
        kind = FORM_SET_FLAG;
        f.register_offset = d.group_variant >> 1;
        f.immediate = d.group_variant & 1;
        break;
    case SHIFT_ROTATE:
        f.operation = d.modrm_reg;
        f.zero_count_row = row;
        row = shift_row(d.modrm_reg, row);
        if (d.group_variant != 0) {
            // The count in the immediate byte, which the handler steps over.
            kind = FORM_SHIFT_BY_COUNT;
            f.immediate = static_cast<uint16_t>(d.operand2 & 0xFF);
            handler_steps = 1;
        } else if (d.direction_bit != 0) {
            kind = FORM_SHIFT_BY_COUNT;
            f.count_from_cl = 1;
        } else {
            kind = operation_form(FORM_SHIFT_BY_ONE, d.modrm_reg);
        }
        break;
    case INC_DEC_REG16:
        if (d.group_variant > 1) break;  // 0 INC, 1 DEC: the rest are FF's other forms
        kind = FORM_INC_DEC;
        final_width = f.width_flag = 2;
        f.operation = d.group_variant;
        f.register_offset = register_file_offset(register_operand_address(d.opcode_low3, 2));
        row = increment_decrement_row(row);
        break;
    case PUSH_REG16:
    case POP_REG16:
    case PUSH_SREG:
    case POP_SREG: {
        // The register: the opcode's for the one-byte forms, the row's
        // variant for the segment registers.
        const bool segment = d.group_id == PUSH_SREG || d.group_id == POP_SREG;
        kind = (d.group_id == PUSH_REG16 || d.group_id == PUSH_SREG) ? FORM_PUSH : FORM_POP;
        final_width = STACK_WIDTH;
        f.register_offset = register_file_offset(register_slot(segment ? d.group_variant : d.opcode_low3));
        break;
    }
    case COND_JUMP: {
        kind = FORM_COND_JUMP;
        f.condition_table = d.group_variant;
        f.immediate = static_cast<uint16_t>(d.operand0);
        // The first three terms come from tables whose writes drop every
        // form; the fourth table's start is kept by the directory cache
        // when it has one there, and its bytes are read at each jump.
        if (f.condition_table >= CACHED_TABLES) break;
        const uint32_t pair = (d.opcode >> 1) & 7;
        f.condition_terms[0] = table_byte(m, TABLE_CONDITION_TERM1, pair);
        f.condition_terms[1] = table_byte(m, TABLE_CONDITION_TERM2, pair);
        f.condition_terms[2] = table_byte(m, TABLE_CONDITION_TERM3, pair);
        f.fourth_term_linear = (table_address(m, f.condition_table) + pair) & GUEST_ADDRESS_MASK;
        kind = FORM_COND_JUMP_PLANNED;
        break;
    }
    case LOOP_JCXZ:
        kind = FORM_LOOP;
        f.operation = d.opcode_low3;
        f.condition_table = d.group_variant;
        f.immediate = static_cast<uint16_t>(d.operand0);
        break;
    case JUMP_CALL_DIRECT: {
        const uint16_t after_opcode = static_cast<uint16_t>(3 - d.direction_bit);
        switch ((d.direction_bit << 1) | d.width_flag) {
        case CALL_NEAR:
            kind = FORM_CALL_NEAR;
            f.operation = static_cast<uint8_t>(after_opcode);
            final_width = STACK_WIDTH;
            handler_steps = static_cast<uint16_t>(d.operand0);
            break;
        case JUMP_NEAR:
            kind = FORM_JUMP;
            handler_steps = static_cast<uint16_t>(after_opcode + static_cast<uint16_t>(d.operand0));
            break;
        case JUMP_SHORT:
            kind = FORM_JUMP;
            handler_steps = static_cast<uint16_t>(after_opcode + short_offset(d.operand0));
            break;
        default: break;  // the far jump loads CS
        }
        break;
    }
    case RETURN:
        if (d.group_variant > 1) break;  // IRET
        kind = d.group_variant ? FORM_RETURN_FAR : FORM_RETURN_NEAR;
        final_width = STACK_WIDTH;
        // Bit 0 of the opcode, clear for C2: a stack adjustment follows.
        f.direction_bit = d.width_flag;
        f.immediate = static_cast<uint16_t>(d.operand0);
        break;
    default: break;
    }
    // Linear 0 is where the loop stops, so a run of forms may take a
    // missing form there for its stop test.
    if (kind == FORM_NONE || d.fetch_pointer == 0) return;  // and the key stays 0

    f.completion_row = row;
    f.displacement_bytes = static_cast<uint8_t>(displacement_bytes);
    f.row = row_attributes(m, row);
    f.flag_rules = f.row.derive_szp || f.row.derive_af_of || f.row.clear_cf_of;
    f.final_width = final_width;
    f.ip_advance = static_cast<uint16_t>(handler_steps + completion_advance(f.row, final_width, displacement_bytes));
    f.kind = specialized_kind(m, kind, f);
    if (f.kind == FORM_NONE) return;  // none fits: the key stays 0
    f.key = e.key;
}

}  // namespace tabula
