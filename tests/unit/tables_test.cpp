// The decode tables of the assembled BIOS image, checked against a
// description of the 8086 written here: every opcode's group, variant,
// flag attributes and length in every ModRM mode, the effective-address
// forms, the jump conditions, the flags-word positions, parity, and the
// DAA/DAS results for every AL, AF and CF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "decoder/decoder.h"
#include "machine/decode_tables.h"
#include "machine/machine.h"

namespace tabula {
namespace {

// How an opcode is encoded on the 8086 (with this machine's choices for the
// opcodes the 8086 does not document).
enum class Form : uint8_t {
    ONE_BYTE,
    IMM8,                // one byte after the opcode: rel8, port, vector, base, sub-function
    IMM16,               // two bytes after the opcode: rel16, addr16, stack adjustment
    IMM_BY_WIDTH,        // imm8 or imm16 by opcode bit 0
    IMM_BY_BIT3,         // imm8 or imm16 by opcode bit 3 (B0-BF)
    FAR_POINTER,         // offset16, segment16
    MODRM,               // ModRM and its displacement
    MODRM_IMM8,          // ... then one immediate byte
    MODRM_IMM_BY_WIDTH,  // ... then imm8 or imm16 by opcode bit 0
    MODRM_TEST_IMM,      // F6/F7: an immediate by width for TEST (reg 0) only
};

// Which flags completion derives or clears with a row. ANY: the handler
// always replaces the row, so its flag attributes never act.
enum class Flags : uint8_t { ANY, NONE, SZP, SZP_AF_OF, SZP_CLEAR_CF_OF };

constexpr int ANY_VARIANT = -1;
constexpr uint8_t NO_HANDLER = GROUP_COUNT;  // any group number from here on

struct OpcodeRange {
    uint8_t first, last;
    uint8_t group;
    int variant;
    Flags flags;
    Form form;
};

using enum Flags;
using enum Form;

const OpcodeRange OPCODES[] = {
    {0x00, 0x03, ALU_TWO_OPERAND, 0, SZP_AF_OF, MODRM},  // ADD
    {0x04, 0x05, ALU_ACC_IMM, 0, ANY, IMM_BY_WIDTH},
    {0x06, 0x06, PUSH_SREG, REG_ES, NONE, ONE_BYTE},
    {0x07, 0x07, POP_SREG, REG_ES, NONE, ONE_BYTE},
    {0x08, 0x0B, ALU_TWO_OPERAND, 1, SZP_CLEAR_CF_OF, MODRM},  // OR
    {0x0C, 0x0D, ALU_ACC_IMM, 1, ANY, IMM_BY_WIDTH},
    {0x0E, 0x0E, PUSH_SREG, REG_CS, NONE, ONE_BYTE},
    {0x0F, 0x0F, HOST_SERVICE, 36, NONE, IMM8},    // copies the whole 36-byte clock record
    {0x10, 0x13, ALU_TWO_OPERAND, 2, SZP, MODRM},  // ADC: its handler sets AF and OF
    {0x14, 0x15, ALU_ACC_IMM, 2, ANY, IMM_BY_WIDTH},
    {0x16, 0x16, PUSH_SREG, REG_SS, NONE, ONE_BYTE},
    {0x17, 0x17, POP_SREG, REG_SS, NONE, ONE_BYTE},
    {0x18, 0x1B, ALU_TWO_OPERAND, 3, SZP, MODRM},  // SBB
    {0x1C, 0x1D, ALU_ACC_IMM, 3, ANY, IMM_BY_WIDTH},
    {0x1E, 0x1E, PUSH_SREG, REG_DS, NONE, ONE_BYTE},
    {0x1F, 0x1F, POP_SREG, REG_DS, NONE, ONE_BYTE},
    {0x20, 0x23, ALU_TWO_OPERAND, 4, SZP_CLEAR_CF_OF, MODRM},  // AND
    {0x24, 0x25, ALU_ACC_IMM, 4, ANY, IMM_BY_WIDTH},
    {0x26, 0x26, SEGMENT_PREFIX, REG_ES, NONE, ONE_BYTE},
    {0x27, 0x27, DECIMAL_ADJUST, ANY_VARIANT, SZP, ONE_BYTE},  // DAA; its variant is checked with the results
    {0x28, 0x2B, ALU_TWO_OPERAND, 5, SZP_AF_OF, MODRM},        // SUB
    {0x2C, 0x2D, ALU_ACC_IMM, 5, ANY, IMM_BY_WIDTH},
    {0x2E, 0x2E, SEGMENT_PREFIX, REG_CS, NONE, ONE_BYTE},
    {0x2F, 0x2F, DECIMAL_ADJUST, ANY_VARIANT, SZP, ONE_BYTE},  // DAS
    {0x30, 0x33, ALU_TWO_OPERAND, 6, SZP_CLEAR_CF_OF, MODRM},  // XOR
    {0x34, 0x35, ALU_ACC_IMM, 6, ANY, IMM_BY_WIDTH},
    {0x36, 0x36, SEGMENT_PREFIX, REG_SS, NONE, ONE_BYTE},
    {0x37, 0x37, ASCII_ADJUST, 2, SZP, ONE_BYTE},        // AAA (SZP undefined on the 8086)
    {0x38, 0x3B, ALU_TWO_OPERAND, 7, SZP_AF_OF, MODRM},  // CMP
    {0x3C, 0x3D, ALU_ACC_IMM, 7, ANY, IMM_BY_WIDTH},
    {0x3E, 0x3E, SEGMENT_PREFIX, REG_DS, NONE, ONE_BYTE},
    {0x3F, 0x3F, ASCII_ADJUST, 0, SZP, ONE_BYTE},  // AAS
    {0x40, 0x47, INC_DEC_REG16, 0, ANY, ONE_BYTE},
    {0x48, 0x4F, INC_DEC_REG16, 1, ANY, ONE_BYTE},
    {0x50, 0x57, PUSH_REG16, ANY_VARIANT, NONE, ONE_BYTE},
    {0x58, 0x5F, POP_REG16, ANY_VARIANT, NONE, ONE_BYTE},
    {0x60, 0x6F, COND_JUMP, ANY_VARIANT, NONE, IMM8},  // as the 8086 runs them: aliases of 70-7F
    {0x70, 0x7F, COND_JUMP, ANY_VARIANT, NONE, IMM8},
    {0x80, 0x80, ALU_RM_IMM, ANY_VARIANT, ANY, MODRM_IMM8},
    {0x81, 0x81, ALU_RM_IMM, ANY_VARIANT, ANY, MODRM_IMM_BY_WIDTH},
    {0x82, 0x83, ALU_RM_IMM, ANY_VARIANT, ANY, MODRM_IMM8},
    {0x84, 0x85, TEST_RM_REG, ANY_VARIANT, SZP_CLEAR_CF_OF, MODRM},
    {0x86, 0x87, XCHG_RM_REG, ANY_VARIANT, NONE, MODRM},
    {0x88, 0x8B, ALU_TWO_OPERAND, 8, NONE, MODRM},  // MOV
    {0x8C, 0x8C, MOV_SREG_LEA_POP_RM, ANY_VARIANT, NONE, MODRM},
    {0x8D, 0x8D, MOV_SREG_LEA_POP_RM, REG_ZERO_SLOT, NONE, MODRM},  // LEA: the plain offset
    {0x8E, 0x8F, MOV_SREG_LEA_POP_RM, ANY_VARIANT, NONE, MODRM},
    {0x90, 0x97, XCHG_ACC_REG16, ANY_VARIANT, NONE, ONE_BYTE},
    {0x98, 0x98, CBW_GROUP, ANY_VARIANT, NONE, ONE_BYTE},
    {0x99, 0x99, CWD_GROUP, ANY_VARIANT, NONE, ONE_BYTE},
    {0x9A, 0x9A, CALL_FAR_IMM, ANY_VARIANT, NONE, FAR_POINTER},
    {0x9B, 0x9B, NO_HANDLER, ANY_VARIANT, NONE, ONE_BYTE},  // WAIT
    {0x9C, 0x9C, PUSHF_GROUP, ANY_VARIANT, NONE, ONE_BYTE},
    {0x9D, 0x9D, POPF_GROUP, ANY_VARIANT, NONE, ONE_BYTE},
    {0x9E, 0x9E, SAHF_GROUP, 0xFF, NONE, ONE_BYTE},
    {0x9F, 0x9F, LAHF_GROUP, ANY_VARIANT, NONE, ONE_BYTE},
    {0xA0, 0xA3, MOV_ACC_MEMORY, ANY_VARIANT, NONE, IMM16},
    {0xA4, 0xA5, MOVE_STRING, 0, NONE, ONE_BYTE},     // MOVS
    {0xA6, 0xA7, COMPARE_STRING, 0, NONE, ONE_BYTE},  // CMPS
    {0xA8, 0xA9, TEST_ACC_IMM, ANY_VARIANT, SZP_CLEAR_CF_OF, IMM_BY_WIDTH},
    {0xAA, 0xAB, MOVE_STRING, 1, NONE, ONE_BYTE},     // STOS
    {0xAC, 0xAD, MOVE_STRING, 2, NONE, ONE_BYTE},     // LODS
    {0xAE, 0xAF, COMPARE_STRING, 1, NONE, ONE_BYTE},  // SCAS
    {0xB0, 0xBF, MOV_REG_IMM, ANY_VARIANT, NONE, IMM_BY_BIT3},
    {0xC0, 0xC1, SHIFT_ROTATE, 1, NONE, MODRM_IMM8},  // shifts by an immediate count
    {0xC2, 0xC2, RETURN, 0, NONE, IMM16},
    {0xC3, 0xC3, RETURN, 0, NONE, ONE_BYTE},
    {0xC4, 0xC4, LOAD_FAR_POINTER, 2 * REG_ES, NONE, MODRM},
    {0xC5, 0xC5, LOAD_FAR_POINTER, 2 * REG_DS, NONE, MODRM},
    {0xC6, 0xC7, MOV_RM_IMM, ANY_VARIANT, NONE, MODRM_IMM_BY_WIDTH},
    {0xC8, 0xC8, RETURN, 1, NONE, IMM16},  // as CA, as the 8086 runs it
    {0xC9, 0xC9, RETURN, 1, NONE, ONE_BYTE},
    {0xCA, 0xCA, RETURN, 1, NONE, IMM16},
    {0xCB, 0xCB, RETURN, 1, NONE, ONE_BYTE},
    {0xCC, 0xCC, INT3_GROUP, ANY_VARIANT, NONE, ONE_BYTE},
    {0xCD, 0xCD, INT_IMM, 0xFF, NONE, IMM8},
    {0xCE, 0xCE, INTO_GROUP, FLAG_OF, NONE, ONE_BYTE},
    {0xCF, 0xCF, RETURN, 3, NONE, ONE_BYTE},  // IRET
    {0xD0, 0xD3, SHIFT_ROTATE, 0, NONE, MODRM},
    {0xD4, 0xD4, AAM_GROUP, 0xFF, SZP_CLEAR_CF_OF, IMM8},  // CF/OF undefined; the chip clears them
    {0xD5, 0xD5, AAD_GROUP, 0xFF, SZP_CLEAR_CF_OF, IMM8},
    {0xD6, 0xD6, SALC_GROUP, FLAG_CF, NONE, ONE_BYTE},
    {0xD7, 0xD7, XLAT_GROUP, REG_DS, NONE, ONE_BYTE},
    {0xD8, 0xDF, NO_HANDLER, ANY_VARIANT, NONE, MODRM},  // coprocessor escapes
    {0xE0, 0xE3, LOOP_JCXZ, FLAG_ZF, NONE, IMM8},
    {0xE4, 0xE5, PORT_IN, 0, NONE, IMM8},
    {0xE6, 0xE7, PORT_OUT, 0, NONE, IMM8},
    {0xE8, 0xE9, JUMP_CALL_DIRECT, ANY_VARIANT, NONE, IMM16},
    {0xEA, 0xEA, JUMP_CALL_DIRECT, ANY_VARIANT, NONE, FAR_POINTER},
    {0xEB, 0xEB, JUMP_CALL_DIRECT, ANY_VARIANT, NONE, IMM8},
    {0xEC, 0xED, PORT_IN, 1, NONE, ONE_BYTE},
    {0xEE, 0xEF, PORT_OUT, 1, NONE, ONE_BYTE},
    {0xF0, 0xF1, NO_HANDLER, ANY_VARIANT, NONE, ONE_BYTE},  // LOCK and its alias
    {0xF2, 0xF3, REPEAT_PREFIX, ANY_VARIANT, NONE, ONE_BYTE},
    {0xF4, 0xF4, NO_HANDLER, ANY_VARIANT, NONE, ONE_BYTE},  // HLT
    {0xF5, 0xF5, CMC_GROUP, FLAG_CF, NONE, ONE_BYTE},
    {0xF6, 0xF7, RM_GROUP_F7, ANY_VARIANT, NONE, MODRM_TEST_IMM},  // variant: checked as TEST's row
    {0xF8, 0xF8, SET_FLAG, 2 * FLAG_CF + 0, NONE, ONE_BYTE},
    {0xF9, 0xF9, SET_FLAG, 2 * FLAG_CF + 1, NONE, ONE_BYTE},
    {0xFA, 0xFA, SET_FLAG, 2 * FLAG_IF + 0, NONE, ONE_BYTE},
    {0xFB, 0xFB, SET_FLAG, 2 * FLAG_IF + 1, NONE, ONE_BYTE},
    {0xFC, 0xFC, SET_FLAG, 2 * FLAG_DF + 0, NONE, ONE_BYTE},
    {0xFD, 0xFD, SET_FLAG, 2 * FLAG_DF + 1, NONE, ONE_BYTE},
    {0xFE, 0xFF, RM_GROUP_FF, ANY_VARIANT, NONE, MODRM},
};

const OpcodeRange& describe(uint8_t opcode) {
    for (const OpcodeRange& r : OPCODES)
        if (opcode >= r.first && opcode <= r.last) return r;
    ADD_FAILURE() << "opcode " << int{opcode} << " is not described";
    return OPCODES[0];
}

uint32_t displacement_bytes(uint8_t modrm) {
    uint32_t mod = modrm >> 6, rm = modrm & 7;
    return mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
}

// The 8086 length of an instruction with this opcode and following byte.
uint32_t real_length(uint8_t opcode, uint8_t modrm) {
    uint32_t word = opcode & 1, disp = displacement_bytes(modrm), reg = (modrm >> 3) & 7;
    switch (describe(opcode).form) {
    case ONE_BYTE: return 1;
    case IMM8: return 2;
    case IMM16: return 3;
    case IMM_BY_WIDTH: return 2 + word;
    case IMM_BY_BIT3: return 2 + ((opcode >> 3) & 1);
    case FAR_POINTER: return 5;
    case MODRM: return 2 + disp;
    case MODRM_IMM8: return 3 + disp;
    case MODRM_IMM_BY_WIDTH: return 3 + word + disp;
    case MODRM_TEST_IMM: return 2 + disp + (reg == 0 ? 1 + word : 0);
    }
    return 0;
}

bool flag_bits_match(Flags expected, bool szp, bool af_of, bool clear_cf_of) {
    switch (expected) {
    case ANY: return true;
    case NONE: return !szp && !af_of && !clear_cf_of;
    case SZP: return szp && !af_of && !clear_cf_of;
    case SZP_AF_OF: return szp && af_of;  // deriving AF and OF overrides the clear
    case SZP_CLEAR_CF_OF: return szp && !af_of && clear_cf_of;
    }
    return false;
}

class BiosTablesTest : public ::testing::Test {
protected:
    NullHost host;
    std::unique_ptr<MachineState> machine = create_machine(host);
    MachineState& m = *machine;

    void SetUp() override {
        std::ifstream file(TABULA_BIOS_IMAGE, std::ios::binary);
        ASSERT_TRUE(file.is_open()) << "cannot read " << TABULA_BIOS_IMAGE;
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_GT(image.size(), 3u + 4u * 52u);
        load_bios_bytes(m, image.data(), image.size());
    }

    // A second machine with this one's BIOS bytes, to step through the plain
    // stages beside a run of the emulator's loop.
    std::unique_ptr<MachineState> reference_with_same_bios() {
        std::unique_ptr<MachineState> r = create_machine(host);
        load_bios_bytes(*r, m.guest_ram + BIOS_LOAD_ADDRESS, 0x10000);
        return r;
    }

    // Places `program` at 1000:0100 and points CS:IP at it.
    static void start_program(MachineState& x, const uint8_t* program, size_t size) {
        for (size_t i = 0; i < size; ++i) x.guest_ram[linear_address(0x1000, 0x0100) + i] = program[i];
        set_reg16(x, REG_CS, 0x1000);
        x.instruction_pointer = 0x0100;
    }
    static void start_program(MachineState& x, const std::vector<uint8_t>& program) {
        start_program(x, program.data(), program.size());
    }
    // L: <body>; JMP L
    static std::vector<uint8_t> looping(const std::vector<uint8_t>& body) {
        std::vector<uint8_t> program = body;
        program.push_back(0xEB);
        program.push_back(static_cast<uint8_t>(-static_cast<int>(program.size() + 1)));
        return program;
    }
    // What a run from the cache must leave as the stages do: IP, the flag
    // inputs, the register file and the stack at 3000:0000.
    static void expect_same_state(const MachineState& s, const MachineState& r, const std::string& name) {
        EXPECT_EQ(s.instruction_pointer, r.instruction_pointer) << name;
        EXPECT_EQ(s.flag_inputs.operand_before, r.flag_inputs.operand_before) << name;
        EXPECT_EQ(s.flag_inputs.operand_other, r.flag_inputs.operand_other) << name;
        EXPECT_EQ(s.flag_inputs.result_value, r.flag_inputs.result_value) << name;
        EXPECT_EQ(0, std::memcmp(s.guest_ram + REGISTER_FILE_BASE, r.guest_ram + REGISTER_FILE_BASE, 0x200)) << name;
        EXPECT_EQ(0,
                  std::memcmp(s.guest_ram + linear_address(0x3000, 0), r.guest_ram + linear_address(0x3000, 0), 0x200))
            << name;
    }

    // A loop `body` of `pass` instructions (its jump back included), in a
    // subject and a reference machine that `prepare` has set up, run through
    // the last instruction of its second pass: in the subject by the loop,
    // that pass from the cache, in the reference through the stages. Expects
    // the same state; returns both machines for further checks.
    struct MachinePair {
        std::unique_ptr<MachineState> subject, reference;
    };
    MachinePair expect_second_pass_as_stages(const std::vector<uint8_t>& body, uint64_t pass,
                                             const std::function<void(MachineState&)>& prepare,
                                             const std::string& name) {
        MachinePair pair{reference_with_same_bios(), reference_with_same_bios()};
        MachineState& s = *pair.subject;
        MachineState& r = *pair.reference;
        for (MachineState* x : {&s, &r}) {
            start_program(*x, looping(body));
            prepare(*x);
        }
        const uint64_t steps = 2 * pass - 1;
        uint64_t executed = 0;
        EXPECT_EQ(run_for(s, steps, &executed), -1) << name;
        EXPECT_EQ(executed, steps) << name;
        if (!step_plainly(r, steps)) {
            ADD_FAILURE() << name << ": the reference stopped";
            return pair;
        }
        expect_same_state(s, r, name);
        return pair;
    }

    // `count` instructions one by one through the plain stages; false if the
    // machine stopped first.
    static bool step_plainly(MachineState& r, uint64_t count) {
        refresh_table_cache(r);
        for (uint64_t i = 0; i < count; ++i) {
            int status = 0;
            if (!ready_to_fetch(r, status)) return false;
            step_instruction(r);
        }
        return true;
    }

    uint8_t t(uint32_t table, uint32_t index) const { return table_byte(m, table, index); }
    uint8_t row_of(uint8_t opcode) const { return t(TABLE_OPCODE_ROW, opcode); }
    uint8_t variant_of(uint8_t opcode) const { return t(TABLE_VARIANT, row_of(opcode)); }

    bool row_has_flags(uint8_t row, Flags expected) const {
        return flag_bits_match(expected, t(TABLE_DERIVE_SZP, row), t(TABLE_DERIVE_AF_OF, row),
                               t(TABLE_CLEAR_CF_OF, row));
    }

    // What completion adds to IP for a row, with the width and ModRM mode
    // that the handler leaves.
    uint32_t row_length(uint8_t row, uint8_t width_flag, uint8_t modrm) const {
        return t(TABLE_BASE_LENGTH, row) + (width_flag ? 2u : 1u) * t(TABLE_WIDTH_LENGTH, row) +
               displacement_bytes(modrm) * t(TABLE_DISPLACEMENT_LENGTH, row);
    }
};

TEST_F(BiosTablesTest, EveryOpcodeHasItsGroupVariantAndFlags) {
    for (int op = 0; op < 256; ++op) {
        const OpcodeRange& d = describe(static_cast<uint8_t>(op));
        uint8_t row = row_of(static_cast<uint8_t>(op));
        uint8_t group = t(TABLE_GROUP, row);
        SCOPED_TRACE(testing::Message() << "opcode " << std::hex << op << " row " << std::dec << int{row});
        if (d.group == NO_HANDLER) {
            EXPECT_GE(group, GROUP_COUNT);
        } else {
            EXPECT_EQ(group, d.group);
        }
        if (d.variant != ANY_VARIANT) {
            EXPECT_EQ(t(TABLE_VARIANT, row), d.variant);
        }
        EXPECT_TRUE(row_has_flags(row, d.flags));
    }
}

TEST_F(BiosTablesTest, RowsThatHandlersForceCarryTheirAttributes) {
    // 17 + n: ALU operation n with an immediate (ADD OR ADC SBB AND SUB XOR CMP).
    const Flags alu[8] = {SZP_AF_OF, SZP_CLEAR_CF_OF, SZP, SZP, SZP_CLEAR_CF_OF, SZP_AF_OF, SZP_CLEAR_CF_OF, SZP_AF_OF};
    for (uint8_t n = 0; n < 8; ++n) EXPECT_TRUE(row_has_flags(ROW_ALU_IMMEDIATE_BASE + n, alu[n])) << int{n};
    EXPECT_TRUE(row_has_flags(ROW_INC_DEC_ONE_BYTE, SZP));
    EXPECT_TRUE(row_has_flags(ROW_ABSOLUTE_TRANSFER, NONE));
    EXPECT_TRUE(row_has_flags(ROW_INTERRUPT_ENTRY, NONE));
    EXPECT_TRUE(row_has_flags(ROW_STRING_COMPARE, SZP_AF_OF));
    EXPECT_TRUE(row_has_flags(variant_of(0xF6), SZP_CLEAR_CF_OF));  // TEST r/m, imm
    EXPECT_EQ(variant_of(0xF6), variant_of(0xF7));
    // INC and DEC end on row 19 or 57 by bit 2 of their own row.
    EXPECT_NE(row_of(0xFE) & 4, 0);
    EXPECT_NE(row_of(0xFF) & 4, 0);
    for (uint8_t op = 0x40; op <= 0x4F; ++op) EXPECT_EQ(row_of(op) & 4, 0) << int{op};
}

// IP after completion must have moved by the instruction's length: the
// row's terms plus what the handler adds itself, with the row, width and
// ModRM mode the handler leaves. Transfers that load IP absolutely need
// rows whose terms add up to 0.
TEST_F(BiosTablesTest, LengthsMatchEveryInstructionInEveryMode) {
    for (int op = 0; op < 256; ++op) {
        for (int modrm = 0; modrm < 256; ++modrm) {
            uint8_t opcode = static_cast<uint8_t>(op), reg = (modrm >> 3) & 7;
            uint8_t row = row_of(opcode), group = t(TABLE_GROUP, row), variant = t(TABLE_VARIANT, row);
            uint8_t width = opcode & 1, direction = (opcode >> 1) & 1, mode = static_cast<uint8_t>(modrm);
            int handler_adds = 0;
            bool absolute = false;
            switch (group) {
            case MOV_REG_IMM: width = opcode & 8; break;
            case INC_DEC_REG16: row = (row & 4) ? ROW_ADC_IMMEDIATE : ROW_INC_DEC_ONE_BYTE; break;
            case RM_GROUP_FF:
                if (opcode == 0xFE && reg >= 2) continue;  // undefined on the 8086
                if (opcode == 0xFF && reg == 7) continue;  // undocumented
                if (reg <= 1) row = (row & 4) ? ROW_ADC_IMMEDIATE : ROW_INC_DEC_ONE_BYTE;
                if (reg >= 2 && reg != 6) {
                    row = ROW_ABSOLUTE_TRANSFER;
                    absolute = true;
                }
                break;
            case RM_GROUP_F7:
                if (reg == 1) continue;  // undocumented
                if (reg == 0) {
                    row = variant;  // TEST: the handler counts the immediate
                    handler_adds = 1 + width;
                }
                if (reg == 3) row = ROW_SUB_IMMEDIATE;
                if (reg == 4 || reg == 5) row = ROW_ADC_IMMEDIATE;
                break;
            case ALU_ACC_IMM:
                row = static_cast<uint8_t>(ROW_ALU_IMMEDIATE_BASE + variant);
                mode = 0xC0;  // register mode: no displacement
                handler_adds = -1 + (width == 0 || direction ? 1 : 2);
                break;
            case ALU_RM_IMM:
                row = static_cast<uint8_t>(ROW_ALU_IMMEDIATE_BASE + reg);
                handler_adds = width == 0 || direction ? 1 : 2;
                break;
            case MOV_ACC_MEMORY: mode = 0x06; break;  // decoded as mod 0, r/m 6
            case SHIFT_ROTATE:
                if (reg >= 4) row = ROW_ADC_IMMEDIATE;
                if (variant) handler_adds = 1;
                break;
            case COMPARE_STRING: row = ROW_STRING_COMPARE; break;
            case JUMP_CALL_DIRECT:
            case RETURN:
            case CALL_FAR_IMM: absolute = true; break;
            case INT3_GROUP:
            case INT_IMM:
                row = ROW_INTERRUPT_ENTRY;
                handler_adds = group == INT_IMM ? 2 : 1;
                break;
            case INTO_GROUP: handler_adds = 1; break;  // not taken; taken ends on row 76 like INT 3
            case DECIMAL_ADJUST:
            case AAD_GROUP: width = 0; break;
            default: break;
            }
            int terms = static_cast<int>(row_length(row, width, mode));
            int expected = absolute ? 0 : static_cast<int>(real_length(opcode, static_cast<uint8_t>(modrm)));
            ASSERT_EQ(handler_adds + terms, expected)
                << "opcode " << std::hex << op << " ModRM " << modrm << " row " << std::dec << int{row};
        }
    }
}

TEST_F(BiosTablesTest, FlagsWordPositions) {
    auto pack = [&](const uint8_t(&flags)[9]) {
        uint32_t word = 0xF002;
        for (int i = 0; i < 9; ++i) word += static_cast<uint32_t>(flags[i]) << t(TABLE_FLAG_POSITIONS, i);
        return word;
    };
    const uint8_t none[9] = {}, all[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(pack(none), 0xF002u);
    EXPECT_EQ(pack(all), 0xFFD7u);
    const int positions[9] = {0, 2, 4, 6, 7, 8, 9, 10, 11};  // CF PF AF ZF SF TF IF DF OF
    for (int i = 0; i < 9; ++i) {
        uint8_t one[9] = {};
        one[i] = 1;
        EXPECT_EQ(pack(one), 0xF002u | (1u << positions[i])) << "flag " << i;
    }
}

TEST_F(BiosTablesTest, ParityOfEveryByte) {
    for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(t(TABLE_PARITY, v), __builtin_parity(v) ? 0 : 1) << v;
}

TEST_F(BiosTablesTest, JumpConditionsOverAllFlagCombinations) {
    // Every register-file byte but the zero slot is nonzero, so a term that
    // names anything but a flag byte or the zero slot shows.
    for (uint32_t b = 0; b < 64; ++b) set_reg_byte(m, b, 0xA5);
    set_reg16(m, REG_ZERO_SLOT, 0);
    for (FlagOffset f : {FLAG_AF, FLAG_TF, FLAG_IF, FLAG_DF}) set_flag(m, f, 1);
    for (uint32_t combination = 0; combination < 32; ++combination) {
        bool cf = combination & 1, pf = combination & 2, zf = combination & 4, sf = combination & 8,
             of = combination & 16;
        set_flag(m, FLAG_CF, cf);
        set_flag(m, FLAG_PF, pf);
        set_flag(m, FLAG_ZF, zf);
        set_flag(m, FLAG_SF, sf);
        set_flag(m, FLAG_OF, of);
        const bool even_jumps[8] = {of, cf, zf, cf || zf, sf, pf, sf != of, zf || sf != of};
        for (int op = 0x60; op <= 0x7F; ++op) {
            uint8_t pair = (op >> 1) & 7, fourth = variant_of(static_cast<uint8_t>(op));
            uint8_t a = reg_byte(m, t(TABLE_CONDITION_TERM1, pair)), b = reg_byte(m, t(TABLE_CONDITION_TERM2, pair)),
                    e = reg_byte(m, t(TABLE_CONDITION_TERM3, pair)), f = reg_byte(m, t(fourth, pair));
            uint8_t jumps = static_cast<uint8_t>(((a ^ b) | e | f) ^ (op & 1));
            EXPECT_EQ(int{jumps}, int{even_jumps[pair] != bool(op & 1)})
                << "opcode " << std::hex << op << " flags " << combination;
        }
    }
}

struct Adjusted {
    uint8_t al;
    bool cf, af;
    bool operator==(const Adjusted&) const = default;
};

// DAA and DAS as the 8086 does them. The chip decides the high-digit
// adjustment on the original AL against 0x99, or against 0x9F when AF is
// set, and CF is that decision alone: the borrow of DAS's low adjustment
// (AL below 6) does not reach it.
Adjusted adjust_like_8086(uint8_t al, bool af, bool cf, bool subtract) {
    Adjusted out{al, false, false};
    if ((al & 0x0F) > 9 || af) {
        out.al = static_cast<uint8_t>(subtract ? out.al - 6 : out.al + 6);
        out.af = true;
    }
    if (al > (af ? 0x9F : 0x99) || cf) {
        out.al = static_cast<uint8_t>(subtract ? out.al - 0x60 : out.al + 0x60);
        out.cf = true;
    }
    return out;
}

TEST_F(BiosTablesTest, DecimalAdjustForEveryAlAfAndCf) {
    auto from_tables = [&](uint8_t opcode, uint8_t al, bool af, bool cf) {
        uint8_t v = static_cast<uint8_t>(variant_of(opcode) + 3 * af + 6 * cf);
        return Adjusted{t(v - 1u, al), t(v, al) != 0, t(v + 1u, al) != 0};
    };
    // A few results recorded on a real 8086, one per AF/CF combination and more.
    struct Recorded {
        uint8_t opcode, al;
        bool af, cf;
        Adjusted after;
    } recorded[] = {
        {0x27, 0xFA, 0, 0, {0x60, 1, 1}}, {0x27, 0x8E, 0, 0, {0x94, 0, 1}}, {0x27, 0x1C, 1, 0, {0x22, 0, 1}},
        {0x27, 0xE9, 1, 0, {0x4F, 1, 1}}, {0x27, 0x00, 0, 1, {0x60, 1, 0}}, {0x27, 0x2E, 1, 1, {0x94, 1, 1}},
        {0x2F, 0xC1, 0, 0, {0x61, 1, 0}}, {0x2F, 0x0F, 0, 0, {0x09, 0, 1}}, {0x2F, 0xC4, 1, 0, {0x5E, 1, 1}},
        {0x2F, 0x7B, 1, 0, {0x75, 0, 1}}, {0x2F, 0x2D, 0, 1, {0xC7, 1, 1}}, {0x2F, 0x00, 1, 1, {0x9A, 1, 1}},
        {0x2F, 0x00, 1, 0, {0xFA, 0, 1}},
    };
    for (const Recorded& r : recorded) {
        EXPECT_EQ(from_tables(r.opcode, r.al, r.af, r.cf), r.after) << std::hex << int{r.opcode} << " " << int{r.al};
        EXPECT_EQ(adjust_like_8086(r.al, r.af, r.cf, r.opcode == 0x2F), r.after);
    }
    for (uint8_t opcode : {0x27, 0x2F})
        for (int flags = 0; flags < 4; ++flags)
            for (int al = 0; al < 256; ++al) {
                bool af = flags & 1, cf = flags & 2;
                EXPECT_EQ(from_tables(opcode, static_cast<uint8_t>(al), af, cf),
                          adjust_like_8086(static_cast<uint8_t>(al), af, cf, opcode == 0x2F))
                    << std::hex << int{opcode} << " AL " << al << " AF " << af << " CF " << cf;
            }
}

// Decoding MOV AX, r/m with the image's address tables gives the 8086
// addressing forms. Every register slot holds a distinct value, so a table
// naming a wrong register shows; only the zero slot is 0.
TEST_F(BiosTablesTest, EffectiveAddressFormsOfEveryMode) {
    for (uint32_t w = 0; w < 20; ++w) set_reg16(m, w, static_cast<uint16_t>(0x0111 * (w + 1)));
    set_reg16(m, REG_ZERO_SLOT, 0);
    const uint16_t bx = 0x1000, bp = 0x0200, si = 0x0030, di = 0x0004, ds = 0x3000, ss = 0x4000;
    set_reg16(m, REG_BX, bx);
    set_reg16(m, REG_BP, bp);
    set_reg16(m, REG_SI, si);
    set_reg16(m, REG_DI, di);
    set_reg16(m, REG_DS, ds);
    set_reg16(m, REG_SS, ss);
    set_reg16(m, REG_CS, 0x2000);
    const uint16_t base[8] = {
        uint16_t(bx + si), uint16_t(bx + di), uint16_t(bp + si), uint16_t(bp + di), si, di, bp, bx};
    const bool on_stack[8] = {false, false, true, true, false, false, true, false};
    const uint32_t code = linear_address(0x2000, 0x0100);
    for (uint8_t mod = 0; mod < 3; ++mod) {
        for (uint8_t rm = 0; rm < 8; ++rm) {
            const uint8_t bytes[] = {0x8B, static_cast<uint8_t>(mod << 6 | rm), 0x80,
                                     0xFF};  // disp8 -128, disp16 0xFF80
            for (uint32_t i = 0; i < sizeof bytes; ++i) m.guest_ram[code + i] = bytes[i];
            m.decoded.fetch_pointer = code;
            decode_instruction(m);
            bool direct = mod == 0 && rm == 6;
            uint16_t offset = direct ? 0xFF80
                                     : static_cast<uint16_t>(base[rm] + (mod == 1   ? -128
                                                                         : mod == 2 ? 0xFF80
                                                                                    : 0));
            uint16_t segment = on_stack[rm] && !direct ? ss : ds;
            EXPECT_EQ(m.decoded.rm_linear, linear_address(segment, offset)) << "mod " << int{mod} << " rm " << int{rm};
        }
    }
}

// A bounded run counts every pass of a repeated string instruction as an
// instruction, although the run loop takes most of them at once, and stops
// in the same state as stepping instruction by instruction.
TEST_F(BiosTablesTest, BoundedRunCountsEveryRepeatedPass) {
    std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
    MachineState& r = *reference_machine;
    const uint8_t program[] = {0xF3, 0xAA, 0xEA, 0x00, 0x00, 0x00, 0x00};  // REP STOSB; JMP 0000:0000
    for (MachineState* x : {&m, &r}) {
        start_program(*x, program, sizeof program);
        set_reg16(*x, REG_ES, 0x2000);
        set_reg16(*x, REG_DI, 0);
        set_reg16(*x, REG_CX, 100);
        set_reg_byte(*x, 0, 0x5A);  // AL
    }
    uint64_t executed = 0;
    EXPECT_EQ(run_for(m, 50, &executed), -1);
    EXPECT_EQ(executed, 50u);
    ASSERT_TRUE(step_plainly(r, 50));
    for (uint32_t word = REG_AX; word <= REG_DS; ++word)
        EXPECT_EQ(reg16(m, word), reg16(r, word)) << "register " << word;
    EXPECT_EQ(reg16(m, REG_CX), 51);  // the prefix and 49 passes
    EXPECT_EQ(m.instruction_pointer, r.instruction_pointer);
    EXPECT_EQ(m.step_counter, r.step_counter);
    EXPECT_EQ(m.port_space[PORT_AUTO_COUNTDOWN], r.port_space[PORT_AUTO_COUNTDOWN]);
    EXPECT_EQ(m.repeat_prefix_countdown, r.repeat_prefix_countdown);
    EXPECT_EQ(read_byte(m, linear_address(0x2000, 48)), 0x5A);
    EXPECT_EQ(read_byte(m, linear_address(0x2000, 49)), 0);
    // The rest: 51 passes and the jump to the stop.
    EXPECT_EQ(run_for(m, 1000, &executed), 0);
    EXPECT_EQ(executed, 52u);
    EXPECT_EQ(reg16(m, REG_CX), 0);
    EXPECT_EQ(read_byte(m, linear_address(0x2000, 99)), 0x5A);
}

// An instruction run from the cache that rewrites the length of its own
// row, in the tables, completes with the length it wrote: completion reads
// the row at the moment of use, as the plain stages do.
TEST_F(BiosTablesTest, CachedInstructionCompletesWithTheRowItWrote) {
    std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
    MachineState& r = *reference_machine;
    refresh_table_cache(m);
    const uint32_t length_entry = table_address(m, TABLE_BASE_LENGTH) + opcode_row(m, 0x00);
    const uint16_t table_segment = static_cast<uint16_t>(length_entry >> 4);
    const uint8_t table_offset = static_cast<uint8_t>(length_entry & 0xF);
    const uint8_t original_length = read_byte(m, length_entry);
    // ADD [BX], AL; NOP; NOP; MOV DS, DX; MOV BX, offset; JMP to the ADD. The
    // first ADD writes scratch memory and leaves its decoding cached; the
    // second, from the cache, adds 1 to its row's length and so skips a NOP.
    const uint8_t program[] = {0x00, 0x07, 0x90, 0x90, 0x8E, 0xDA, 0xBB, table_offset, 0x00, 0xEB, 0xF5};
    for (MachineState* x : {&m, &r}) {
        start_program(*x, program, sizeof program);
        set_reg16(*x, REG_DS, 0);
        set_reg16(*x, REG_BX, 0x0500);
        set_reg16(*x, REG_DX, table_segment);
        set_reg_byte(*x, 0, 1);  // AL
    }
    const uint64_t steps = 14;
    uint64_t executed = 0;
    EXPECT_EQ(run_for(m, steps, &executed), -1);
    ASSERT_TRUE(step_plainly(r, steps));
    EXPECT_EQ(m.instruction_pointer, r.instruction_pointer);
    for (uint32_t word = REG_AX; word <= REG_DS; ++word)
        EXPECT_EQ(reg16(m, word), reg16(r, word)) << "register " << word;
    EXPECT_EQ(read_byte(m, length_entry), read_byte(r, length_entry));
    EXPECT_GT(read_byte(m, length_entry), original_length + 1);
}

// A tick that falls due while interrupts are off is taken right after the
// instruction that turns them on, by STI or by a store into the IF byte of
// the register file, also when the loop runs that code from the cache as one
// run of instructions. The first pass through the loop fills the cache; the
// tick comes at the CLI of the second.
TEST_F(BiosTablesTest, PendingTickIsTakenWhereInterruptsComeOn) {
    struct Case {
        const char* name;
        std::vector<uint8_t> enable;
    };
    const Case cases[] = {
        {"STI", {0xFB}},
        {"MOV byte [F000:002E], 1", {0xC6, 0x06, FLAG_IF, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MachineState> subject = reference_with_same_bios();
        std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
        MachineState& s = *subject;
        MachineState& r = *reference_machine;
        // L: INC AX; CLI; INC AX; <enable>; INC AX; JMP L
        std::vector<uint8_t> program = {0x40, 0xFA, 0x40};
        program.insert(program.end(), c.enable.begin(), c.enable.end());
        program.push_back(0x40);
        program.push_back(0xEB);
        program.push_back(static_cast<uint8_t>(-static_cast<int>(program.size() + 1)));
        const uint8_t handler[] = {0x43, 0xEB, 0xFE};  // INC BX; JMP $
        for (MachineState* x : {&s, &r}) {
            start_program(*x, program);
            for (uint32_t i = 0; i < sizeof handler; ++i) x->guest_ram[linear_address(0x2000, 0) + i] = handler[i];
            const uint8_t vector[] = {0x00, 0x00, 0x00, 0x20};  // 2000:0000
            for (uint32_t i = 0; i < 4; ++i) x->guest_ram[4 * TIMER_VECTOR + i] = vector[i];
            set_reg16(*x, REG_DS, 0xF000);
            set_reg16(*x, REG_SS, 0x3000);
            set_reg16(*x, REG_SP, 0x0100);
            set_flag(*x, FLAG_IF, 0);
            x->step_counter = static_cast<uint16_t>(0x10000 - 8);  // the 8th instruction ticks
        }
        const uint64_t steps = 14;
        uint64_t executed = 0;
        EXPECT_EQ(run_for(s, steps, &executed), -1) << c.name;
        ASSERT_TRUE(step_plainly(r, steps)) << c.name;
        EXPECT_EQ(reg16(r, REG_BX), 1) << c.name << ": the reference took the tick";
        for (uint32_t word = REG_AX; word <= REG_DS; ++word)
            EXPECT_EQ(reg16(s, word), reg16(r, word)) << c.name << ": register " << word;
        EXPECT_EQ(s.instruction_pointer, r.instruction_pointer) << c.name;
        EXPECT_EQ(s.step_counter, r.step_counter) << c.name;
        EXPECT_EQ(s.tick_pending, r.tick_pending) << c.name;
        EXPECT_EQ(s.port_space[PORT_AUTO_COUNTDOWN], r.port_space[PORT_AUTO_COUNTDOWN]) << c.name;
    }
}

// A tick whose interrupt comes while the loop's code is being recorded into
// a block, after each of the instructions around the recording in turn:
// the block must hold none of the handler's code, which lies in the same
// segment, as if the loop went on into it. The first CBW, which has no
// fused form, is where the translator looks; it is recorded on its
// RECORD_AFTER-th visit, about 127 passes in. The second, which writes
// nothing but a register, is one a block goes on after untested where it
// went on while recorded.
TEST_F(BiosTablesTest, TickTakenWhileARecordingRunsIsTheStages) {
    // L: CBW; INC AX; CBW; ADD BX, AX; INC DX; JMP L
    const std::vector<uint8_t> program = {0x98, 0x40, 0x98, 0x01, 0xC3, 0x42, 0xEB, 0xF8};
    constexpr uint64_t PASS = 6;
    const uint8_t handler[] = {0x46, 0xCF};  // INC SI; IRET, at 1000:0200
    for (uint64_t at = 120 * PASS; at < 136 * PASS; ++at) {
        const std::string name = "tick at instruction " + std::to_string(at);
        std::unique_ptr<MachineState> subject = reference_with_same_bios();
        std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
        MachineState& s = *subject;
        MachineState& r = *reference_machine;
        for (MachineState* x : {&s, &r}) {
            start_program(*x, program);
            for (uint32_t i = 0; i < sizeof handler; ++i) x->guest_ram[linear_address(0x1000, 0x0200) + i] = handler[i];
            const uint8_t vector[] = {0x00, 0x02, 0x00, 0x10};
            for (uint32_t i = 0; i < 4; ++i) x->guest_ram[4 * TIMER_VECTOR + i] = vector[i];
            set_reg16(*x, REG_SS, 0x3000);
            set_reg16(*x, REG_SP, 0x0100);
            set_flag(*x, FLAG_IF, 1);
            x->step_counter = static_cast<uint16_t>(0x10000 - at);
        }
        const uint64_t steps = 200 * PASS;
        uint64_t executed = 0;
        EXPECT_EQ(run_for(s, steps, &executed), -1) << name;
        ASSERT_TRUE(step_plainly(r, steps)) << name;
        EXPECT_EQ(reg16(r, REG_SI), 1) << name << ": the reference took the tick";
        for (uint32_t word = REG_AX; word <= REG_DS; ++word)
            EXPECT_EQ(reg16(s, word), reg16(r, word)) << name << ": register " << word;
        EXPECT_EQ(s.instruction_pointer, r.instruction_pointer) << name;
        EXPECT_EQ(s.step_counter, r.step_counter) << name;
    }
}

// Pushes and pops that the loop runs from the cache leave what the stages
// leave, also with the stack at the register file: the byte a push reads
// first may be SP itself, which holds SP less one only for that moment, and
// PUSH SP and POP SP see SP as the stages step it. Each program loops, so
// that its later passes run from the cache.
TEST_F(BiosTablesTest, CachedPushAndPopMatchTheStages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        uint16_t stack_segment, stack_pointer;
    };
    const Case cases[] = {
        {"PUSH AX; POP CX", {0x50, 0x59}, 0x3000, 0x0100},
        {"PUSH SP; POP DX", {0x54, 0x5A}, 0x3000, 0x0100},
        {"PUSH AX; POP SP", {0x50, 0x5C}, 0x3000, 0x0100},
        {"PUSH AX; POP CX at SP's slot", {0x50, 0x59}, 0xF000, 0x0009},
        {"PUSH SP; POP BX at SP's slot", {0x54, 0x5B}, 0xF000, 0x0009},
        {"PUSH AX; POP CX into the register page", {0x50, 0x59}, 0xF000, 0x0101},
        // SP 1 reads the first byte at SS:0000 and stores the word at SS:FFFF.
        {"PUSH AX; POP CX at SP 1", {0x50, 0x59}, 0x3000, 0x0001},
        {"PUSH AX; POP CX at SP 0", {0x50, 0x59}, 0x3000, 0x0000},
    };
    // Two passes, then the push again, and then its pop.
    for (const Case& c : cases)
        for (const uint64_t steps : {7, 8}) {
            std::unique_ptr<MachineState> subject = reference_with_same_bios();
            std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
            MachineState& s = *subject;
            MachineState& r = *reference_machine;
            for (MachineState* x : {&s, &r}) {
                start_program(*x, looping(c.body));
                x->guest_ram[linear_address(c.stack_segment, 0)] = 0x5A;
                set_reg16(*x, REG_SS, c.stack_segment);
                set_reg16(*x, REG_SP, c.stack_pointer);
                set_reg16(*x, REG_AX, 0x0734);  // a push at SP 9 stores 07 over SP's low byte, as SP is then
            }
            uint64_t executed = 0;
            EXPECT_EQ(run_for(s, steps, &executed), -1) << c.name << ", " << steps;
            ASSERT_TRUE(step_plainly(r, steps)) << c.name << ", " << steps;
            expect_same_state(s, r, std::string(c.name) + ", " + std::to_string(steps));
        }
}

// The forms that write no guest memory but register slots (MUL, TEST, RET,
// the near JMP through memory) complete without the table-change test and
// let the run go on; from the cache they leave what the stages leave. Each
// program loops, its later passes running from the cache, with the data
// word at DS:BX. So do stores into memory, also one onto CF's own byte in
// the register file, from which OF is then derived.
TEST_F(BiosTablesTest, CachedRegisterFormsMatchTheStages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        uint64_t instructions;  // in one pass, the jump back included
        uint16_t data;
        uint16_t data_segment = 0x2000;
        uint16_t data_offset = 0x0010;
    };
    const Case cases[] = {
        {"MUL WORD [BX]", {0xF7, 0x27}, 2, 0x8123},
        {"IMUL BYTE [BX]", {0xF6, 0x2F}, 2, 0x00F3},
        {"DIV WORD [BX]", {0xF7, 0x37}, 2, 0x0123},
        {"IDIV WORD [BX]", {0xF7, 0x3F}, 2, 0x8001},
        {"TEST BYTE [BX], 1", {0xF6, 0x07, 0x01}, 2, 0x0001},
        {"TEST [BX], AX", {0x85, 0x07}, 2, 0x8000},
        {"JMP [BX] to the jump back", {0xFF, 0x27}, 2, 0x0102},
        // CALL to the RET at 0105, which returns to the JMP over it.
        {"CALL; RET; JMP", {0xE8, 0x02, 0x00, 0xEB, 0x01, 0xC3}, 4, 0},
        {"CALL; RET 2; JMP", {0x50, 0xE8, 0x02, 0x00, 0xEB, 0x03, 0xC2, 0x02, 0x00}, 5, 0},
        {"ADD [BX], AX", {0x01, 0x07}, 2, 0x7FF0},
        {"ADD [BX], AL onto CF's byte", {0x00, 0x07}, 2, 0, 0xF000, FLAG_CF},
        {"SUB [BX], AL onto CF's byte", {0x28, 0x07}, 2, 0, 0xF000, FLAG_CF},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MachineState> subject = reference_with_same_bios();
        std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
        MachineState& s = *subject;
        MachineState& r = *reference_machine;
        for (MachineState* x : {&s, &r}) {
            start_program(*x, looping(c.body));
            set_reg16(*x, REG_SS, 0x3000);
            set_reg16(*x, REG_SP, 0x0100);
            set_reg16(*x, REG_DS, c.data_segment);
            set_reg16(*x, REG_BX, c.data_offset);
            set_reg16(*x, REG_AX, 0x9A37);
            x->guest_ram[linear_address(c.data_segment, c.data_offset)] = static_cast<uint8_t>(c.data);
            x->guest_ram[linear_address(c.data_segment, c.data_offset + 1)] = static_cast<uint8_t>(c.data >> 8);
        }
        const uint64_t steps = 3 * c.instructions + 1;
        uint64_t executed = 0;
        EXPECT_EQ(run_for(s, steps, &executed), -1) << c.name;
        EXPECT_EQ(executed, steps) << c.name;
        ASSERT_TRUE(step_plainly(r, steps)) << c.name;
        expect_same_state(s, r, c.name);
    }
}

// How a two-operand ALU test program names its operands.
enum class AluOperands { REGISTERS, IMMEDIATE, ACCUMULATOR_IMMEDIATE, LOAD, STORE };

// The body of a loop that sets the operands (the destination to `first`, the
// source to `second`; the memory operand is DS:BX, BX = 0010), sets or
// clears CF by `carry_opcode` (STC or CLC), and runs the operation; with the
// loop's jump back, `pass` instructions.
std::vector<uint8_t> alu_test_body(uint8_t operation, bool word, AluOperands operands, uint16_t first, uint16_t second,
                                   uint8_t carry_opcode, uint64_t& pass) {
    using enum AluOperands;
    const uint8_t w = word ? 1 : 0;
    const uint8_t op = static_cast<uint8_t>(8 * operation);
    std::vector<uint8_t> body;
    auto immediate = [&](uint16_t value) {
        body.push_back(static_cast<uint8_t>(value));
        if (word) body.push_back(static_cast<uint8_t>(value >> 8));
    };
    auto set_ax = [&](uint16_t value) {
        body.push_back(word ? 0xB8 : 0xB0);
        immediate(value);
    };
    auto set_bx = [&](uint16_t value) {
        body.push_back(word ? 0xBB : 0xB3);
        immediate(value);
    };
    auto set_memory = [&](uint16_t value) {  // MOV BX, 0010; MOV [BX], value
        body.insert(body.end(), {0xBB, 0x10, 0x00, static_cast<uint8_t>(0xC6 + w), 0x07});
        immediate(value);
    };
    switch (operands) {
    case REGISTERS:  // op BX, AX
        set_bx(first);
        set_ax(second);
        body.insert(body.end(), {carry_opcode, static_cast<uint8_t>(op + w), 0xC3});
        break;
    case IMMEDIATE:  // op BX, imm
        set_bx(first);
        body.insert(body.end(), {carry_opcode, static_cast<uint8_t>(0x80 + w), static_cast<uint8_t>(0xC3 | op)});
        immediate(second);
        break;
    case ACCUMULATOR_IMMEDIATE:  // op AX, imm
        set_ax(first);
        body.insert(body.end(), {carry_opcode, static_cast<uint8_t>(op + 4 + w)});
        immediate(second);
        break;
    case LOAD:  // op AX, [BX]
        set_memory(second);
        set_ax(first);
        body.insert(body.end(), {carry_opcode, static_cast<uint8_t>(op + 2 + w), 0x07});
        break;
    case STORE:  // op [BX], AX
        set_memory(first);
        set_ax(second);
        body.insert(body.end(), {carry_opcode, static_cast<uint8_t>(op + w), 0x07});
        break;
    }
    pass = operands == LOAD || operands == STORE ? 6 : operands == REGISTERS ? 5 : 4;
    return body;
}

// The two-operand ALU operations from the cache leave the flags, results and
// flag inputs the stages leave: every operation at both widths, on two
// registers, a register and an immediate, the accumulator and an immediate,
// a register and memory either way, over operands that carry, overflow, carry
// out of the low nibble, give zero or set the sign, with CF set and clear
// before. With a parity table of a guest's own (every entry inverted), PF
// follows that table. AF starts set, which the logical operations keep.
TEST_F(BiosTablesTest, CachedAluOperationsMatchTheStages) {
    using enum AluOperands;
    const char* const operand_names[] = {"r, r", "r, imm", "acc, imm", "r, [m]", "[m], r"};
    const char* const operation_names[] = {"ADD", "OR", "ADC", "SBB", "AND", "SUB", "XOR", "CMP"};
    const uint16_t pairs[][2] = {{0x7FFF, 0x0001}, {0xFFFF, 0x0001}, {0x0F0F, 0x0101},
                                 {0x8080, 0x8080}, {0x1234, 0x1234}, {0x0000, 0xFFFF}};
    for (const bool own_parity : {false, true})
        for (uint8_t operation = 0; operation < 8; ++operation)
            for (const bool word : {false, true})
                for (const AluOperands operands : {REGISTERS, IMMEDIATE, ACCUMULATOR_IMMEDIATE, LOAD, STORE})
                    for (const auto& pair : pairs)
                        for (const uint8_t carry : {0xF8, 0xF9}) {  // CLC, STC
                            const std::string name = std::string(operation_names[operation]) +
                                                     (word ? " word " : " byte ") +
                                                     operand_names[static_cast<int>(operands)] + ", " +
                                                     std::to_string(pair[0]) + ", " + std::to_string(pair[1]) +
                                                     (carry == 0xF9 ? ", CF" : "") + (own_parity ? ", own parity" : "");
                            uint64_t pass = 0;
                            const std::vector<uint8_t> body =
                                alu_test_body(operation, word, operands, pair[0], pair[1], carry, pass);
                            auto prepare = [own_parity](MachineState& x) {
                                set_reg16(x, REG_DS, 0x2000);
                                set_flag(x, FLAG_AF, 1);
                                if (own_parity)
                                    for (uint32_t i = 0; i < 256; ++i)
                                        x.guest_ram[table_address(x, TABLE_PARITY) + i] ^= 1;
                            };
                            const MachinePair run = expect_second_pass_as_stages(body, pass, prepare, name);
                            const uint32_t data = linear_address(0x2000, 0x0010);
                            EXPECT_EQ(read_word(*run.subject, data), read_word(*run.reference, data)) << name;
                        }
}

// INC and DEC of a word register and TEST of two registers from the cache
// leave what the stages leave, over values that overflow, wrap to zero,
// carry out of the low nibble or set the sign, with CF set before (which
// INC and DEC keep) and AF set (which TEST keeps); and so do INC and DEC with
// a zero slot that a guest has written, which takes part in the sum.
TEST_F(BiosTablesTest, CachedIncrementDecrementAndTestMatchTheStages) {
    const uint16_t values[] = {0x7FFF, 0x8000, 0xFFFF, 0x000F, 0x0000, 0x1234};
    const struct {
        const char* name;
        std::vector<uint8_t> operation;
    } operations[] = {
        {"INC AX", {0x40}}, {"DEC AX", {0x48}}, {"TEST BX, AX", {0x85, 0xC3}}, {"TEST BL, AL", {0x84, 0xC3}}};
    for (const auto& operation : operations)
        for (const uint16_t value : values)
            for (const uint16_t zero_slot : {0x0000, 0x0010}) {
                const std::string name = std::string(operation.name) + ", " + std::to_string(value) + ", zero slot " +
                                         std::to_string(zero_slot);
                // MOV AX, value; MOV BX, value rotated; STC; the operation
                const uint16_t other = static_cast<uint16_t>(value << 4 | value >> 12);
                std::vector<uint8_t> body = {0xB8, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                             0xBB, static_cast<uint8_t>(other), static_cast<uint8_t>(other >> 8),
                                             0xF9};
                body.insert(body.end(), operation.operation.begin(), operation.operation.end());
                auto prepare = [zero_slot](MachineState& x) {
                    set_flag(x, FLAG_AF, 1);
                    set_reg16(x, REG_ZERO_SLOT, zero_slot);
                };
                expect_second_pass_as_stages(body, 5, prepare, name);
            }
}

// A divide error from the cache, after another instruction of the same run,
// enters vector 0 (0000:0000 here) as the stages enter it: the frame holds
// the DIV's own address. The first pass divides by 2; the second, by 1,
// overflows AL.
TEST_F(BiosTablesTest, CachedDivideErrorMatchesTheStages) {
    std::unique_ptr<MachineState> subject = reference_with_same_bios();
    std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
    MachineState& s = *subject;
    MachineState& r = *reference_machine;
    for (MachineState* x : {&s, &r}) {
        start_program(*x, looping({0xFE, 0x0F, 0xF6, 0x37}));  // DEC BYTE [BX]; DIV BYTE [BX]
        set_reg16(*x, REG_SS, 0x3000);
        set_reg16(*x, REG_SP, 0x0100);
        set_reg16(*x, REG_DS, 0x2000);
        set_reg16(*x, REG_BX, 0x0010);
        set_reg16(*x, REG_AX, 0x0037);
        x->guest_ram[linear_address(0x2000, 0x0010)] = 3;
    }
    const uint64_t steps = 5;  // the first pass, then DEC and the DIV that fails
    uint64_t executed = 0;
    EXPECT_EQ(run_for(s, steps, &executed), -1);
    EXPECT_EQ(executed, steps);
    ASSERT_TRUE(step_plainly(r, steps));
    EXPECT_EQ(reg16(r, REG_CS), 0);
    EXPECT_EQ(read_word(r, linear_address(0x3000, 0x00FA)), 0x0102);  // the DIV's IP
    expect_same_state(s, r, "divide error from the cache");
}

// Instructions after a segment or repeat prefix that the loop runs from the
// cache leave what the stages leave, with the prefix in force for them
// only; each budget ends the run somewhere else in the second pass (after a
// prefix, after its instruction or after the one that follows), where the
// countdowns must be those the stages leave.
TEST_F(BiosTablesTest, PrefixedInstructionsFromTheCacheMatchTheStages) {
    // L: ES: MOV AX, [BX]; INC BX; ES: ADD [BX+2], AX; CS: LODSB; REP INC DX;
    //    SS: XCHG CX, [BP]; JMP L
    const std::vector<uint8_t> program = {0x26, 0x8B, 0x07, 0x43, 0x26, 0x01, 0x47, 0x02, 0x2E,
                                          0xAC, 0xF3, 0x42, 0x36, 0x87, 0x4E, 0x00, 0xEB, 0xEE};
    const uint64_t pass = 12;
    for (uint64_t steps = pass; steps <= 2 * pass + 1; ++steps) {
        std::unique_ptr<MachineState> subject = reference_with_same_bios();
        std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
        MachineState& s = *subject;
        MachineState& r = *reference_machine;
        for (MachineState* x : {&s, &r}) {
            start_program(*x, program);
            for (uint32_t i = 0; i < 0x100; ++i)
                x->guest_ram[linear_address(0x2000, 0) + i] = static_cast<uint8_t>(i * 5);
            set_reg16(*x, REG_DS, 0x3000);
            set_reg16(*x, REG_ES, 0x2000);
            set_reg16(*x, REG_SS, 0x2000);
            set_reg16(*x, REG_BP, 0x0040);
            set_reg16(*x, REG_BX, 0x0010);
            set_reg16(*x, REG_SI, 0x0120);
        }
        uint64_t executed = 0;
        EXPECT_EQ(run_for(s, steps, &executed), -1) << steps;
        EXPECT_EQ(executed, steps);
        ASSERT_TRUE(step_plainly(r, steps)) << steps;
        EXPECT_EQ(s.instruction_pointer, r.instruction_pointer) << steps;
        EXPECT_EQ(s.segment_override_countdown, r.segment_override_countdown) << steps;
        EXPECT_EQ(s.repeat_prefix_countdown, r.repeat_prefix_countdown) << steps;
        EXPECT_EQ(s.step_counter, r.step_counter) << steps;
        EXPECT_EQ(s.port_space[PORT_AUTO_COUNTDOWN], r.port_space[PORT_AUTO_COUNTDOWN]) << steps;
        EXPECT_EQ(s.flag_inputs.operand_before, r.flag_inputs.operand_before) << steps;
        EXPECT_EQ(s.flag_inputs.result_value, r.flag_inputs.result_value) << steps;
        EXPECT_EQ(0, std::memcmp(s.guest_ram + REGISTER_FILE_BASE, r.guest_ram + REGISTER_FILE_BASE, 0x100)) << steps;
        EXPECT_EQ(0,
                  std::memcmp(s.guest_ram + linear_address(0x2000, 0), r.guest_ram + linear_address(0x2000, 0), 0x100))
            << steps;
    }
}

// A long repeated STOSB whose run crosses a page of cached code, going up
// or down, stores over that code through the checked writes: the code that
// ran before the run is decoded afresh after it, in the emulator's loop as
// in the stages.
TEST_F(BiosTablesTest, RepeatedStoreOverCachedCodeMidRunDropsIt) {
    for (const bool down : {false, true}) {
        std::unique_ptr<MachineState> subject = reference_with_same_bios();
        std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
        MachineState& s = *subject;
        MachineState& r = *reference_machine;
        // The cached code sits where the run first meets its page: at the
        // page's first byte going up, at its last going down.
        const uint16_t victim = down ? 0x01FF : 0x0100;
        const uint8_t low = static_cast<uint8_t>(victim), high = static_cast<uint8_t>(victim >> 8);
        // CALL 2000:victim; MOV CX, 0300; REP STOSB; CALL 2000:victim; JMP 0000:0000
        const uint8_t program[] = {0x9A, low, high, 0x00, 0x20, 0xB9, 0x00, 0x03, 0xF3, 0xAA,
                                   0x9A, low, high, 0x00, 0x20, 0xEA, 0x00, 0x00, 0x00, 0x00};
        for (MachineState* x : {&s, &r}) {
            start_program(*x, program, sizeof program);
            x->guest_ram[linear_address(0x2000, victim)] = 0xCB;  // RETF, until the run stores INC BX over it
            x->guest_ram[linear_address(0x2000, 0x0300)] = 0xCB;
            set_reg16(*x, REG_SS, 0x3000);
            set_reg16(*x, REG_SP, 0x0100);
            set_reg16(*x, REG_ES, 0x2000);
            set_reg16(*x, REG_DI, down ? 0x02FF : 0x0000);
            set_reg16(*x, REG_AX, 0x0043);  // INC BX
            set_flag(*x, FLAG_DF, down ? 1 : 0);
        }
        uint64_t executed = 0;
        EXPECT_EQ(run_for(s, 100000, &executed), 0) << down;
        EXPECT_EQ(reg16(s, REG_BX), 0x0300 - victim) << down << ": the code under the run ran as stored";
        ASSERT_TRUE(step_plainly(r, executed)) << down;
        EXPECT_EQ(reg16(r, REG_BX), 0x0300 - victim) << down;
        EXPECT_EQ(reg16(s, REG_DI), reg16(r, REG_DI)) << down;
        EXPECT_EQ(s.step_counter, r.step_counter) << down;
        EXPECT_EQ(0,
                  std::memcmp(s.guest_ram + linear_address(0x2000, 0), r.guest_ram + linear_address(0x2000, 0), 0x400))
            << down;
    }
}

// A repeated move that the loop has cached runs all its passes at once, and
// leaves what the passes leave one by one: elements (overlapping ones too),
// SI, DI, CX, IP, the flag inputs, the countdowns of the prefixes, the tick
// counter and the ports. Each program runs its instruction twice, the second
// time from the cache, and the run ends with its last pass, or goes on with
// the instruction after it, whose decoding steps the countdowns, or stops
// halfway through the second time's passes.
TEST_F(BiosTablesTest, RepeatedMoveRunsAsItsPasses) {
    struct Case {
        const char* name;
        std::vector<uint8_t> instruction;
        uint16_t count, si, di;
        bool down;
    };
    const Case cases[] = {
        {"REP MOVSB", {0xF3, 0xA4}, 6, 0x0100, 0x0200, false},
        {"REP MOVSW down", {0xF3, 0xA5}, 5, 0x0110, 0x0210, true},
        {"REP MOVSW overlapping by a byte", {0xF3, 0xA5}, 5, 0x0100, 0x0101, false},
        {"ES: REP MOVSB", {0x26, 0xF3, 0xA4}, 4, 0x0100, 0x0200, false},
        {"REP ES: MOVSB", {0xF3, 0x26, 0xA4}, 4, 0x0100, 0x0200, false},
        {"REP STOSW", {0xF3, 0xAB}, 7, 0, 0x0300, false},
        {"REP MOVSB of one", {0xF3, 0xA4}, 1, 0x0100, 0x0200, false},
        {"REP MOVSB of none", {0xF3, 0xA4}, 0, 0x0100, 0x0200, false},
        // Short moves whose sides lie apart go at once, in chunks of 1 to 8
        // bytes, so their lengths and how near the sides lie matter.
        {"REP MOVSB of three", {0xF3, 0xA4}, 3, 0x0100, 0x0233, false},
        {"REP MOVSW of fifteen down", {0xF3, 0xA5}, 15, 0x0140, 0x0251, true},
        {"REP MOVSB of fifteen right behind its source", {0xF3, 0xA4}, 15, 0x0100, 0x010F, false},
        {"REP MOVSB of fifteen over its source's last byte", {0xF3, 0xA4}, 15, 0x0100, 0x010E, false},
        {"REP MOVSW of three right ahead of its source", {0xF3, 0xA5}, 3, 0x0106, 0x0100, false},
        {"REP MOVSW of three down, right behind its source", {0xF3, 0xA5}, 3, 0x0100, 0x0106, true},
        // Long enough to go as one block move or fill where that leaves the
        // same, and element by element where the elements repeat.
        {"long REP MOVSB", {0xF3, 0xA4}, 40, 0x0100, 0x0200, false},
        {"long REP MOVSW down, overlapping behind", {0xF3, 0xA5}, 40, 0x0150, 0x0158, true},
        {"long REP MOVSW down, overlapping ahead", {0xF3, 0xA5}, 40, 0x0158, 0x0150, true},
        {"long REP MOVSB overlapping behind", {0xF3, 0xA4}, 40, 0x0105, 0x0100, false},
        {"long REP MOVSW overlapping ahead by a byte", {0xF3, 0xA5}, 40, 0x0100, 0x0101, false},
        {"long REP STOSW", {0xF3, 0xAB}, 40, 0, 0x0301, false},
        {"long REP STOSB down", {0xF3, 0xAA}, 40, 0, 0x0340, true},
    };
    for (const Case& c : cases)
        for (const uint64_t ending : {0, 1, 2}) {
            if (ending == 2 && c.count < 4) continue;
            const std::string name = std::string(c.name) + (ending == 1   ? ", then DEC"
                                                            : ending == 2 ? ", stopped halfway"
                                                                          : "");
            std::unique_ptr<MachineState> subject = reference_with_same_bios();
            std::unique_ptr<MachineState> reference_machine = reference_with_same_bios();
            MachineState& s = *subject;
            MachineState& r = *reference_machine;
            // L: MOV CX, count; <instruction>; DEC BP; JNZ L; JMP 0000:0000
            std::vector<uint8_t> program = {0xB9, static_cast<uint8_t>(c.count), static_cast<uint8_t>(c.count >> 8)};
            program.insert(program.end(), c.instruction.begin(), c.instruction.end());
            program.push_back(0x4D);
            program.push_back(0x75);
            program.push_back(static_cast<uint8_t>(-static_cast<int>(program.size() + 1)));
            for (uint8_t b : {0xEA, 0x00, 0x00, 0x00, 0x00}) program.push_back(b);
            for (MachineState* x : {&s, &r}) {
                start_program(*x, program);
                for (uint32_t i = 0; i < 0x400; ++i)
                    x->guest_ram[linear_address(0x2000, 0) + i] = static_cast<uint8_t>(i * 7);
                set_reg16(*x, REG_DS, 0x2000);
                set_reg16(*x, REG_ES, 0x2000);
                set_reg16(*x, REG_SI, c.si);
                set_reg16(*x, REG_DI, c.di);
                set_reg16(*x, REG_BP, 2);
                set_reg16(*x, REG_AX, 0xA55A);
                set_flag(*x, FLAG_DF, c.down ? 1 : 0);
            }
            // MOV, the prefixes, the passes (one when CX is 0), and DEC and JNZ
            // between the two rounds.
            const uint64_t prefixes = c.instruction.size() - 1;
            const uint64_t round = 1 + prefixes + std::max<uint16_t>(c.count, 1);
            const uint64_t steps = ending == 2 ? round + 2 + 1 + prefixes + c.count / 2 : 2 * round + 2 + ending;
            uint64_t executed = 0;
            EXPECT_EQ(run_for(s, steps, &executed), -1) << name;
            EXPECT_EQ(executed, steps) << name;
            ASSERT_TRUE(step_plainly(r, steps)) << name;
            for (uint32_t word = REG_AX; word <= REG_DS; ++word)
                EXPECT_EQ(reg16(s, word), reg16(r, word)) << name << ": register " << word;
            EXPECT_EQ(s.instruction_pointer, r.instruction_pointer) << name;
            EXPECT_EQ(s.flag_inputs.operand_before, r.flag_inputs.operand_before) << name;
            EXPECT_EQ(s.flag_inputs.operand_other, r.flag_inputs.operand_other) << name;
            EXPECT_EQ(s.flag_inputs.result_value, r.flag_inputs.result_value) << name;
            EXPECT_EQ(s.segment_override_countdown, r.segment_override_countdown) << name;
            EXPECT_EQ(s.repeat_prefix_countdown, r.repeat_prefix_countdown) << name;
            EXPECT_EQ(s.step_counter, r.step_counter) << name;
            EXPECT_EQ(s.port_space[PORT_AUTO_COUNTDOWN], r.port_space[PORT_AUTO_COUNTDOWN]) << name;
            EXPECT_EQ(
                0, std::memcmp(s.guest_ram + linear_address(0x2000, 0), r.guest_ram + linear_address(0x2000, 0), 0x400))
                << name;
        }
}

}  // namespace
}  // namespace tabula
