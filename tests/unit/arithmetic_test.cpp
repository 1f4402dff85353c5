// The arithmetic and logic groups, run on real instruction bytes through
// decoding, dispatch and completion with a table set of the test's own that
// gives the opcodes their 8086 rows. Besides the results and flags, the tests
// check what completion reads from the handlers: the forced attribute rows,
// width_flag and the flag inputs.
#include <gtest/gtest.h>

#include <vector>

#include "decoder/complete.h"
#include "decoder/decoder.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"
#include "machine/machine.h"
#include "tests/unit/test_tables.h"

namespace tabula {
namespace {

using test::TEST_TABLES;

// 8086 FLAGS word bits, used to state a case's flags compactly.
constexpr uint16_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, TF = 0x100, IF = 0x200, DF = 0x400,
                   OF = 0x800;
// Indexed by a flag's distance from FLAG_CF, in the order CF PF AF ZF SF TF IF DF OF, so entry 8
// is OF at bit 11, which is 0x800 above. Bits 1, 3, 5 and 12 to 15 have no entry, so load_flags
// drops them and flags_now never returns them.
constexpr uint8_t FLAG_POSITIONS[FLAG_COUNT] = {0, 2, 4, 6, 7, 8, 9, 10, 11};

// Attribute switches of a row.
constexpr uint8_t SZP = 1, AF_OF = 2, CLEAR_CF_OF = 4;

// Rows of the test's table set for the opcodes' own rows; the constant rows
// that handlers force are defined as the contract describes them.
constexpr uint8_t ROW_F6_TEST_IMMEDIATE = 134;
// DAA_BASE_TABLE reaches the handler as the variant of opcode 27. The decimal adjust test fills
// the twelve tables from one below this number to ten above it, 29 to 40, so no other table the
// tests depend on may be given a number in that range.
constexpr uint8_t DAA_BASE_TABLE = 30;

// The initialisers are positional and each field is a uint8_t, so two swapped columns still
// compile. The opcode range includes both ends. The three lengths decide how far IP moves: A8 and
// A9 share 1, 1, 0 and the tests expect 2 bytes for A8 and 3 for A9, so width_length counts once
// for a byte operand and twice for a word.
struct OpcodeRow {
    uint8_t first_opcode, last_opcode, row, group, variant, switches, base_length, width_length, displacement_length;
};

// Opcodes that share a row are given as a range.
const OpcodeRow OPCODE_ROWS[] = {
    {0x00, 0x03, 100, ALU_TWO_OPERAND, 0, SZP | AF_OF, 2, 0, 1},        // ADD
    {0x08, 0x0B, 101, ALU_TWO_OPERAND, 1, SZP | CLEAR_CF_OF, 2, 0, 1},  // OR
    {0x10, 0x13, 102, ALU_TWO_OPERAND, 2, SZP, 2, 0, 1},                // ADC
    {0x18, 0x1B, 103, ALU_TWO_OPERAND, 3, SZP, 2, 0, 1},                // SBB
    {0x20, 0x23, 104, ALU_TWO_OPERAND, 4, SZP | CLEAR_CF_OF, 2, 0, 1},  // AND
    {0x28, 0x2B, 105, ALU_TWO_OPERAND, 5, SZP | AF_OF, 2, 0, 1},        // SUB
    {0x30, 0x33, 106, ALU_TWO_OPERAND, 6, SZP | CLEAR_CF_OF, 2, 0, 1},  // XOR
    {0x38, 0x3B, 107, ALU_TWO_OPERAND, 7, SZP | AF_OF, 2, 0, 1},        // CMP
    {0x88, 0x8B, 108, ALU_TWO_OPERAND, 8, 0, 2, 0, 1},                  // MOV
    {0xD8, 0xD8, 109, ALU_TWO_OPERAND, 9, 0, 2, 0, 1},                  // an ALU index past MOV
    {0x04, 0x05, 110, ALU_ACC_IMM, 0, 0, 0, 0, 0},
    {0x0C, 0x0D, 111, ALU_ACC_IMM, 1, 0, 0, 0, 0},
    {0x14, 0x15, 112, ALU_ACC_IMM, 2, 0, 0, 0, 0},
    {0x1C, 0x1D, 113, ALU_ACC_IMM, 3, 0, 0, 0, 0},
    {0x24, 0x25, 114, ALU_ACC_IMM, 4, 0, 0, 0, 0},
    {0x2C, 0x2D, 115, ALU_ACC_IMM, 5, 0, 0, 0, 0},
    {0x34, 0x35, 116, ALU_ACC_IMM, 6, 0, 0, 0, 0},
    {0x3C, 0x3D, 117, ALU_ACC_IMM, 7, 0, 0, 0, 0},
    {0x80, 0x83, 120, ALU_RM_IMM, 0, 0, 0, 0, 0},
    {0x84, 0x85, 121, TEST_RM_REG, 0, SZP | CLEAR_CF_OF, 2, 0, 1},
    {0xA8, 0xA9, 122, TEST_ACC_IMM, 0, SZP | CLEAR_CF_OF, 1, 1, 0},
    {0x40, 0x47, 128, INC_DEC_REG16, 0, 0, 1, 0, 0},  // rows with bit 2 clear
    {0x48, 0x4F, 129, INC_DEC_REG16, 1, 0, 1, 0, 0},
    {0xFE, 0xFF, 132, RM_GROUP_FF, 0, 0, 2, 0, 1},  // bit 2 set
    {0xF6, 0xF7, 133, RM_GROUP_F7, ROW_F6_TEST_IMMEDIATE, 0, 2, 0, 1},
    {0xD0, 0xD3, 135, SHIFT_ROTATE, 0, 0, 2, 0, 1},
    {0xC0, 0xC1, 136, SHIFT_ROTATE, 1, 0, 2, 0, 1},
    {0x27, 0x27, 137, DECIMAL_ADJUST, DAA_BASE_TABLE, SZP, 1, 0, 0},
    {0x37, 0x37, 138, ASCII_ADJUST, 2, SZP, 1, 0, 0},
    {0x3F, 0x3F, 139, ASCII_ADJUST, 0, SZP, 1, 0, 0},
    {0x98, 0x98, 140, CBW_GROUP, 0, 0, 1, 0, 0},
    {0x99, 0x99, 141, CWD_GROUP, 0, 0, 1, 0, 0},
    {0xD4, 0xD4, 142, AAM_GROUP, 0xFF, SZP, 2, 0, 0},
    {0xD5, 0xD5, 143, AAD_GROUP, 0xFF, SZP, 2, 0, 0},
    {0x9C, 0x9C, 144, PUSHF_GROUP, 0, 0, 1, 0, 0},
    {0x9D, 0x9D, 145, POPF_GROUP, 0, 0, 1, 0, 0},
    {0x9E, 0x9E, 146, SAHF_GROUP, 0xFF, 0, 1, 0, 0},
    {0x9F, 0x9F, 147, LAHF_GROUP, 0, 0, 1, 0, 0},
    {0xD6, 0xD6, 148, SALC_GROUP, FLAG_CF, 0, 1, 0, 0},
    {0xF5, 0xF5, 149, CMC_GROUP, FLAG_CF, 0, 1, 0, 0},
    {0xF8, 0xF8, 150, SET_FLAG, 2 * FLAG_CF + 0, 0, 1, 0, 0},
    {0xF9, 0xF9, 151, SET_FLAG, 2 * FLAG_CF + 1, 0, 1, 0, 0},
    {0xFA, 0xFA, 152, SET_FLAG, 2 * FLAG_IF + 0, 0, 1, 0, 0},
    {0xFB, 0xFB, 153, SET_FLAG, 2 * FLAG_IF + 1, 0, 1, 0, 0},
    {0xFC, 0xFC, 154, SET_FLAG, 2 * FLAG_DF + 0, 0, 1, 0, 0},
    {0xFD, 0xFD, 155, SET_FLAG, 2 * FLAG_DF + 1, 0, 1, 0, 0},
};

// The order is AX, BX, CX, DX, not the 8086 encoding order AX, CX, DX, BX, which matters because
// the cases fill it by position. The flags are in FLAGS word layout without its constant bits, so
// a case writes CF | ZF and not F043.
struct Registers {
    uint16_t ax, bx, cx, dx, flags;
};

// Each register in out is compared, so an operand the instruction must leave alone is repeated
// there with its old value, and flags expected to survive are listed again as well.
struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Registers in, out;
    uint16_t length;  // how far IP moves
};

// GoogleTest builds a new fixture for each TEST_F, so tests cannot disturb each other's tables,
// registers or memory. The cases inside one test do share a machine: whatever load does not set,
// such as SP, BP, the segment registers and guest memory, carries over from one case to the next.
class ArithmeticTest : public ::testing::Test {
protected:
    // The declaration order matters: members are initialised from top to bottom and destroyed in
    // reverse, so the host exists before create_machine receives it and outlives the machine, and
    // m is bound only once machine holds an object.
    NullHost host;
    std::unique_ptr<MachineState> machine = create_machine(host);
    MachineState& m = *machine;
    // Taken between dispatch and completion, since completion rewrites
    // operand_other when it derives AF and OF.
    FlagInputs inputs_after_handler{};
    // The row and the width are copied at the same point as the flag inputs. A handler may replace
    // the decoded row, so this can differ from the row that TABLE_OPCODE_ROW gives for the opcode.
    uint8_t row_after_handler = 0;
    uint8_t width_after_handler = 0;

    // Each table takes 0x100 bytes, one for each possible index, so table 30 begins 0x1E00 bytes
    // after TEST_TABLES. The index is not checked: a value of 256 or more would land in the
    // following table.
    static uint32_t table_start(uint32_t n) { return TEST_TABLES + 0x100 * n; }
    void poke_table(uint32_t table, uint32_t index, uint8_t value) { write_byte(m, table_start(table) + index, value); }

    // The switches are stored as the masked bit itself, so an enabled AF_OF is written as 2 and an
    // enabled CLEAR_CF_OF as 4. In these tables "on" therefore means nonzero, not 1.
    void define_row(uint8_t row, uint8_t group, uint8_t variant, uint8_t switches, uint8_t base, uint8_t width,
                    uint8_t displacement) {
        poke_table(TABLE_GROUP, row, group);
        poke_table(TABLE_VARIANT, row, variant);
        poke_table(TABLE_DERIVE_SZP, row, switches & SZP);
        poke_table(TABLE_DERIVE_AF_OF, row, switches & AF_OF);
        poke_table(TABLE_CLEAR_CF_OF, row, switches & CLEAR_CF_OF);
        poke_table(TABLE_BASE_LENGTH, row, base);
        poke_table(TABLE_WIDTH_LENGTH, row, width);
        poke_table(TABLE_DISPLACEMENT_LENGTH, row, displacement);
    }

    // The order counts. The common test tables go in first and the rows are written over them,
    // then all 256 opcodes get the do-nothing row before OPCODE_ROWS claims its own; filling with
    // 255 after that loop would erase the assignments. Registers are set last, giving code at
    // linear 10100 and a stack that grows down from 30100.
    void SetUp() override {
        test::install_test_tables(m);

        // The rows handlers force: ModRM length without the immediate.
        // ADD OR ADC SBB, then AND SUB XOR CMP.
        // clang-format off
        const uint8_t alu_immediate_switches[8] = {SZP | AF_OF, SZP | CLEAR_CF_OF, SZP, SZP,
                                                   SZP | CLEAR_CF_OF, SZP | AF_OF, SZP | CLEAR_CF_OF, SZP | AF_OF};
        // clang-format on
        for (uint8_t n = 0; n < 8; ++n)
            define_row(ROW_ALU_IMMEDIATE_BASE + n, ALU_TWO_OPERAND, n, alu_immediate_switches[n], 2, 0, 1);
        // The one-byte INC and DEC forms get length 1 and SZP alone. AF and OF are not switched on
        // here, so the changes the tests expect in them do not come from this row.
        define_row(ROW_INC_DEC_ONE_BYTE, INC_DEC_REG16, 0, SZP, 1, 0, 0);
        // The lengths in this row and the next are zero, so neither adds anything to an IP that a
        // handler has just loaded. The divide-error test depends on this kind of result: it
        // expects IP to be exactly 5678 after the vector is taken.
        define_row(ROW_ABSOLUTE_TRANSFER, 0xFF, 0, 0, 0, 0, 0);
        define_row(ROW_INTERRUPT_ENTRY, 0xFF, 0, 0, 0, 0, 0);
        // Its number is passed to the F6 and F7 handler as the variant of row 133. Group 0xFF is
        // enough because the row is wanted after dispatch, for its flag switches and lengths.
        // Those lengths leave out the immediate, yet F6 C3 81 must move IP by 3.
        define_row(ROW_F6_TEST_IMMEDIATE, 0xFF, 0, SZP | CLEAR_CF_OF, 2, 0, 1);
        for (uint32_t opcode = 0; opcode < 256; ++opcode) poke_table(TABLE_OPCODE_ROW, opcode, 255);
        define_row(255, 0xFF, 0, 0, 1, 0, 0);  // unassigned opcodes do nothing
        for (const OpcodeRow& r : OPCODE_ROWS) {
            define_row(r.row, r.group, r.variant, r.switches, r.base_length, r.width_length, r.displacement_length);
            // The counter is wider than the uint8_t bounds for a reason: the range FE to FF ends
            // at 0xFF, and a uint8_t counter would wrap to 0 there and satisfy the condition
            // forever.
            for (uint32_t opcode = r.first_opcode; opcode <= r.last_opcode; ++opcode)
                poke_table(TABLE_OPCODE_ROW, opcode, r.row);
        }

        // The three segments start at linear 10000, 20000 and 30000, so code, data and stack stay
        // apart at the small offsets used here, and none of them touches the interrupt vector at
        // linear 0.
        set_reg16(m, REG_CS, 0x1000);
        set_reg16(m, REG_DS, 0x2000);
        set_reg16(m, REG_SS, 0x3000);
        set_reg16(m, REG_SP, 0x0100);
        m.instruction_pointer = 0x0100;
    }

    uint32_t code_linear() const { return linear_address(reg16(m, REG_CS), m.instruction_pointer); }

    // One instruction from CS:IP; NOPs follow it, as the next instruction's
    // bytes that one-byte forms decode as their ModRM byte.
    void execute(const std::vector<uint8_t>& bytes) {
        // The address is taken once, before anything runs, because a handler may change CS or IP.
        // Bytes are written at the current CS:IP, so consecutive calls without a reset of IP place
        // each instruction directly after the previous one.
        uint32_t at = code_linear();
        for (uint32_t i = 0; i < 8; ++i) m.guest_ram[at + i] = i < bytes.size() ? bytes[i] : 0x90;
        // decode_instruction is called directly here, so the fetch pointer has to be set by hand
        // to the bytes just written. The calls below must then stay in the order decode, dispatch,
        // complete, as each uses what the one before left in the machine.
        m.decoded.fetch_pointer = at;
        decode_instruction(m);
        dispatch_group(m);
        inputs_after_handler = m.flag_inputs;
        row_after_handler = m.decoded.attribute_row;
        width_after_handler = m.decoded.width_flag;
        complete_instruction(m);
    }

    // Each flag has a register byte of its own, holding 0 or 1, and this spreads the word over
    // them. It goes by FLAG_POSITIONS and not by the machine's own position table, so it still
    // works when a test corrupts that table.
    void load_flags(uint16_t word) {
        for (uint32_t i = 0; i < FLAG_COUNT; ++i)
            set_reg_byte(m, FLAG_CF + i, static_cast<uint8_t>((word >> FLAG_POSITIONS[i]) & 1));
    }

    // Because it does not call pack_flags, this gives the tests an independent reading. The
    // constant bits are absent: with all flags clear it returns 0, where pack_flags returns F002.
    uint16_t flags_now() const {
        uint16_t word = 0;
        for (uint32_t i = 0; i < FLAG_COUNT; ++i)
            word = static_cast<uint16_t>(word | ((reg_byte(m, FLAG_CF + i) & 1) << FLAG_POSITIONS[i]));
        return word;
    }

    // This sets four registers and the nine flags and nothing else. Tests that need SP, BP or a
    // segment register at a known value must set it themselves.
    void load(const Registers& r) {
        set_reg16(m, REG_AX, r.ax);
        set_reg16(m, REG_BX, r.bx);
        set_reg16(m, REG_CX, r.cx);
        set_reg16(m, REG_DX, r.dx);
        load_flags(r.flags);
    }

    void expect_registers(const Registers& r) {
        EXPECT_EQ(reg16(m, REG_AX), r.ax);
        EXPECT_EQ(reg16(m, REG_BX), r.bx);
        EXPECT_EQ(reg16(m, REG_CX), r.cx);
        EXPECT_EQ(reg16(m, REG_DX), r.dx);
        EXPECT_EQ(flags_now(), r.flags);
    }

    // IP is put back for each case, but CS and SP are not. Instructions that push, pop or enter an
    // interrupt would therefore affect the cases after them, which is why divide errors, PUSHF and
    // POPF have tests of their own.
    void run_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            m.instruction_pointer = 0x0100;
            load(c.in);
            execute(c.bytes);
            expect_registers(c.out);
            EXPECT_EQ(m.instruction_pointer, 0x0100 + c.length);
        }
    }

    // Whether the control helpers' stack and interrupt routines are linked in
    // (and not their empty stand-ins): a push must move SP.
    bool stack_present() {
        // SP is restored before returning, so the callers may rely on 0100 afterwards. The word
        // the push wrote below SP is not restored, so a test must not expect old contents there.
        uint16_t sp = reg16(m, REG_SP);
        push_word(m, 0);
        bool moved = reg16(m, REG_SP) != sp;
        set_reg16(m, REG_SP, sp);
        return moved;
    }
};

// Registers: AX, BX, CX, DX, FLAGS. Register operands throughout: ModRM D8 is
// AL/AX with BL/BX, C0 is AL/AX alone, C3 is BL/BX.
TEST_F(ArithmeticTest, TwoOperandResultsFlagsAndLengths) {
    // Several cases pick values where a shortcut fails. 1234 + FFFF + 1 gives 1234 again, so a
    // carry found by checking whether the result is below the first operand would be missed. 00 -
    // FF - 1 gives 00 with a borrow in the same way. 8000 - 1 gives 7FFF: the sign flips, so OF is
    // set, and the low digit borrows, so AF is set.
    std::vector<Case> cases = {
        {"byte ADD FF+01 carries out", {0x00, 0xD8}, {0xFF, 0x01, 0, 0, 0}, {0x00, 0x01, 0, 0, CF | ZF | PF | AF}, 2},
        {"byte ADD 7F+01 overflows", {0x00, 0xD8}, {0x7F, 0x01, 0, 0, 0}, {0x80, 0x01, 0, 0, SF | OF | AF}, 2},
        {"word ADD of 0 clears OF", {0x01, 0xD8}, {0x8000, 0, 0, 0, OF | CF}, {0x8000, 0, 0, 0, SF | PF}, 2},
        {"word ADC FFFF+CF keeps A", {0x11, 0xD8}, {0x1234, 0xFFFF, 0, 0, CF | OF}, {0x1234, 0xFFFF, 0, 0, CF | AF}, 2},
        {"byte ADC 7F+00+1 overflows", {0x10, 0xD8}, {0x7F, 0x00, 0, 0, CF}, {0x80, 0x00, 0, 0, SF | OF | AF}, 2},
        {"byte SBB 00-FF-1", {0x18, 0xD8}, {0x00, 0xFF, 0, 0, CF}, {0x00, 0xFF, 0, 0, CF | AF | ZF | PF}, 2},
        {"byte SBB 80-00-1 overflows", {0x18, 0xD8}, {0x80, 0x00, 0, 0, CF}, {0x7F, 0x00, 0, 0, OF | AF}, 2},
        {"word SUB 0-1 borrows", {0x29, 0xD8}, {0x0000, 0x0001, 0, 0, 0}, {0xFFFF, 0x0001, 0, 0, CF | SF | PF | AF}, 2},
        {"word CMP 1 with 2", {0x39, 0xD8}, {0x0001, 0x0002, 0, 0, 0}, {0x0001, 0x0002, 0, 0, CF | SF | PF | AF}, 2},
        {"word CMP 8000 with 1", {0x39, 0xD8}, {0x8000, 0x0001, 0, 0, 0}, {0x8000, 0x0001, 0, 0, OF | AF | PF}, 2},
        {"word CMP of equals sets ZF", {0x39, 0xD8}, {0x8000, 0x8000, 0, 0, CF}, {0x8000, 0x8000, 0, 0, ZF | PF}, 2},
        {"byte OR keeps AF", {0x08, 0xD8}, {0x0F, 0xF0, 0, 0, CF | OF | AF}, {0xFF, 0xF0, 0, 0, SF | PF | AF}, 2},
        {"word AND", {0x21, 0xD8}, {0xF0F0, 0x0FF0, 0, 0, CF}, {0x00F0, 0x0FF0, 0, 0, PF}, 2},
        {"byte XOR with itself", {0x30, 0xC0}, {0x1255, 0, 0, 0, 0}, {0x1200, 0, 0, 0, ZF | PF}, 2},
        {"MOV sets no flag", {0x89, 0xD8}, {0x0001, 0x8000, 0, 0, CF | ZF}, {0x8000, 0x8000, 0, 0, CF | ZF}, 2},
        {"MOV r8, r/m8 into AH", {0x8A, 0xE3}, {0x0000, 0x00AB, 0, 0, 0}, {0xAB00, 0x00AB, 0, 0, 0}, 2},
        {"ALU index past MOV does nothing", {0xD8, 0xD8}, {0x0001, 0x0002, 0, 0, CF}, {0x0001, 0x0002, 0, 0, CF}, 2},
    };
    run_cases(cases);
}

// The opcode rows for these forms hold zero lengths, so IP depends on the forced row. That row
// gives 2 bytes whatever the form, yet the cases are 2 to 4 bytes long, so the difference comes
// from outside the row. In 83 C0 FF the byte widens to FFFF, and 0005 + FFFF leaves 0004 with CF
// and AF set.
TEST_F(ArithmeticTest, ImmediateFormsTakeTheirImmediateAndLength) {
    std::vector<Case> cases = {
        {"83 /0 adds FF as FFFF", {0x83, 0xC0, 0xFF}, {0x0005, 0, 0, 0, 0}, {0x0004, 0, 0, 0, CF | AF}, 3},
        {"81 /0 takes the whole word", {0x81, 0xC0, 0x34, 0x12}, {0x0001, 0, 0, 0, 0}, {0x1235, 0, 0, 0, PF}, 4},
        {"80 /7 compares and writes nothing", {0x80, 0xF8, 0x05}, {0x0005, 0, 0, 0, CF}, {0x0005, 0, 0, 0, ZF | PF}, 3},
        {"82 /2 ADC, AF OF here", {0x82, 0xD3, 0x7F}, {0, 0x0000, 0, 0, CF}, {0, 0x0080, 0, 0, SF | OF | AF}, 3},
        {"81 /1 ORs a word", {0x81, 0xCB, 0x00, 0x80}, {0, 0x0001, 0, 0, CF | OF}, {0, 0x8001, 0, 0, SF}, 4},
        {"04 adds a byte to AL", {0x04, 0x01}, {0x12FF, 0, 0, 0, 0}, {0x1200, 0, 0, 0, CF | ZF | PF | AF}, 2},
        {"05 adds a word to AX", {0x05, 0x00, 0x01}, {0x00FF, 0, 0, 0, 0}, {0x01FF, 0, 0, 0, PF}, 3},
        {"15 adds with carry, A unchanged", {0x15, 0xFF, 0xFF}, {0x0001, 0, 0, 0, CF}, {0x0001, 0, 0, 0, CF | AF}, 3},
        {"2C subtracts a byte from AL", {0x2C, 0x01}, {0x0000, 0, 0, 0, 0}, {0x00FF, 0, 0, 0, CF | SF | PF | AF}, 2},
        {"3D compares AX with a word", {0x3D, 0x00, 0x80}, {0x8000, 0, 0, 0, 0}, {0x8000, 0, 0, 0, ZF | PF}, 3},
    };
    run_cases(cases);
}

// PF looks at the low byte alone, even for words. 8001 AND 8000 is 8000, whose low byte 00 has an
// even number of set bits, so SF and PF are set; the byte result 80 has one set bit, so PF stays
// clear. The cases that start with CF and OF set prove that TEST clears them.
TEST_F(ArithmeticTest, TestsSetFlagsAndWriteNothing) {
    std::vector<Case> cases = {
        {"84 TEST AL, BL", {0x84, 0xD8}, {0x0080, 0x0080, 0, 0, CF | OF}, {0x0080, 0x0080, 0, 0, SF}, 2},
        {"A8 TEST AL with a byte", {0xA8, 0x0F}, {0x00F0, 0, 0, 0, 0}, {0x00F0, 0, 0, 0, ZF | PF}, 2},
        {"A9 TEST AX with a word", {0xA9, 0x00, 0x80}, {0x8001, 0, 0, 0, 0}, {0x8001, 0, 0, 0, SF | PF}, 3},
        {"F6 /0 TEST BL with a byte", {0xF6, 0xC3, 0x81}, {0, 0x0080, 0, 0, CF | OF}, {0, 0x0080, 0, 0, SF}, 3},
        {"F7 /0 TEST BX with a word", {0xF7, 0xC3, 0x00, 0x80}, {0, 0x8000, 0, 0, 0}, {0, 0x8000, 0, 0, SF | PF}, 4},
    };
    run_cases(cases);
}

// INC and DEC must leave CF as it was, so some cases enter with CF set and expect it back, while
// NEG sets or clears it. 00FF + 1 gives 0100: ZF stays clear because the whole word counts, though
// PF is taken from the 00. For F6 /1 the length is 2, so its third byte is not consumed.
TEST_F(ArithmeticTest, IncrementDecrementNotNeg) {
    std::vector<Case> cases = {
        {"40 INC AX 7FFF", {0x40}, {0x7FFF, 0, 0, 0, CF}, {0x8000, 0, 0, 0, CF | OF | AF | SF | PF}, 1},
        {"43 INC BX 00FF carries into the high byte", {0x43}, {0, 0x00FF, 0, 0, 0}, {0, 0x0100, 0, 0, AF | PF}, 1},
        {"4B DEC BX 8000 overflows", {0x4B}, {0, 0x8000, 0, 0, 0}, {0, 0x7FFF, 0, 0, OF | AF | PF}, 1},
        {"48 DEC AX 0001 to zero", {0x48}, {0x0001, 0, 0, 0, CF}, {0x0000, 0, 0, 0, CF | ZF | PF}, 1},
        {"FE /0 INC AL FF", {0xFE, 0xC0}, {0x12FF, 0, 0, 0, 0}, {0x1200, 0, 0, 0, ZF | PF | AF}, 2},
        {"FE /1 DEC AL 80 overflows", {0xFE, 0xC8}, {0x0080, 0, 0, 0, 0}, {0x007F, 0, 0, 0, OF | AF}, 2},
        {"FF /0 INC AX 7FFF overflows", {0xFF, 0xC0}, {0x7FFF, 0, 0, 0, 0}, {0x8000, 0, 0, 0, OF | AF | SF | PF}, 2},
        {"F6 /1 does nothing", {0xF6, 0xCB, 0x55}, {0x1111, 0x2222, 0, 0, CF | ZF}, {0x1111, 0x2222, 0, 0, CF | ZF}, 2},
        {"F6 /2 NOT BL, flags kept", {0xF6, 0xD3}, {0, 0x120F, 0, 0, CF}, {0, 0x12F0, 0, 0, CF}, 2},
        {"F7 /2 NOT BX", {0xF7, 0xD3}, {0, 0x00FF, 0, 0, 0}, {0, 0xFF00, 0, 0, 0}, 2},
        {"F6 /3 NEG of 0 clears CF", {0xF6, 0xDB}, {0, 0x0000, 0, 0, CF}, {0, 0x0000, 0, 0, ZF | PF}, 2},
        {"F6 /3 NEG of 80 overflows", {0xF6, 0xDB}, {0, 0x0080, 0, 0, 0}, {0, 0x0080, 0, 0, CF | OF | SF}, 2},
        {"F7 /3 NEG of 1", {0xF7, 0xDB}, {0, 0x0001, 0, 0, 0}, {0, 0xFFFF, 0, 0, CF | SF | PF | AF}, 2},
    };
    run_cases(cases);
}

// ZF follows the full product and SF the low half. 10 x 10 gives 0100, so ZF is clear although AL
// is 0, while IMUL 40 x 02 gives 0080 and sets SF. Division truncates toward zero and the
// remainder takes the dividend's sign: -7 by 2 leaves FD (-3) in AL and FF (-1) in AH. The
// division cases expect their flags unchanged.
TEST_F(ArithmeticTest, MultiplyAndDivide) {
    std::vector<Case> cases = {
        {"byte MUL 10x10 needs AH", {0xF6, 0xE3}, {0x0010, 0x0010, 0, 0, 0}, {0x0100, 0x0010, 0, 0, CF | OF | PF}, 2},
        {"byte MUL 02x03 fits AL", {0xF6, 0xE3}, {0xFF02, 0x0003, 0, 0, CF | OF}, {0x0006, 0x0003, 0, 0, PF}, 2},
        {"word MUL FFFFxFFFF", {0xF7, 0xE3}, {0xFFFF, 0xFFFF, 0, 0x1234, 0}, {0x0001, 0xFFFF, 0, 0xFFFE, CF | OF}, 2},
        {"byte IMUL -1x2 fits", {0xF6, 0xEB}, {0x00FF, 0x0002, 0, 0, CF | OF}, {0xFFFE, 0x0002, 0, 0, SF}, 2},
        {"byte IMUL 40x02", {0xF6, 0xEB}, {0x0040, 0x0002, 0, 0, 0}, {0x0080, 0x0002, 0, 0, CF | OF | SF}, 2},
        {"word IMUL 8000x8000", {0xF7, 0xEB}, {0x8000, 0x8000, 0, 0, 0}, {0x0000, 0x8000, 0, 0x4000, CF | OF | PF}, 2},
        {"word IMUL -1x1 fills DX", {0xF7, 0xEB}, {0xFFFF, 0x0001, 0, 0, CF}, {0xFFFF, 0x0001, 0, 0xFFFF, SF | PF}, 2},
        {"byte DIV 00FF by 10", {0xF6, 0xF3}, {0x00FF, 0x0010, 0, 0, CF}, {0x0F0F, 0x0010, 0, 0, CF}, 2},
        {"word DIV 1:0000 by 2", {0xF7, 0xF3}, {0x0000, 0x0002, 0, 0x0001, 0}, {0x8000, 0x0002, 0, 0x0000, 0}, 2},
        {"byte IDIV -7 by 2", {0xF6, 0xFB}, {0xFFF9, 0x0002, 0, 0, 0}, {0xFFFD, 0x0002, 0, 0, 0}, 2},
        {"byte IDIV quotient -128 is accepted", {0xF6, 0xFB}, {0xFF00, 0x0002, 0, 0, 0}, {0x0080, 0x0002, 0, 0, 0}, 2},
        {"word IDIV to -32768", {0xF7, 0xFB}, {0x0000, 0x0002, 0, 0xFFFF, 0}, {0x8000, 0x0002, 0, 0x0000, 0}, 2},
        {"word IDIV 7 by -2", {0xF7, 0xFB}, {0x0007, 0xFFFE, 0, 0x0000, 0}, {0xFFFD, 0xFFFE, 0, 0x0001, 0}, 2},
    };
    run_cases(cases);
}

// A quotient too large for its register counts as an error just like a zero divisor: 0100 by 1
// needs nine bits, and 0080 by 1 gives 128, above the signed byte limit of 127. For -2^31 by -1
// the quotient 2^31 does not even fit a signed 32-bit integer, so a plain host division of that
// width would be undefined behaviour.
TEST_F(ArithmeticTest, DivideErrorsLeaveTheOperandsAndEnterInterruptZero) {
    struct ErrorCase {
        const char* what;
        std::vector<uint8_t> bytes;
        Registers in;
    } cases[] = {
        {"byte DIV by 0", {0xF6, 0xF3}, {0x1234, 0x0000, 0, 0x5678, 0}},
        {"byte DIV quotient 100", {0xF6, 0xF3}, {0x0100, 0x0001, 0, 0, 0}},
        {"word DIV quotient 10000", {0xF7, 0xF3}, {0x0000, 0x0001, 0, 0x0001, 0}},
        {"byte IDIV quotient 128", {0xF6, 0xFB}, {0x0080, 0x0001, 0, 0, 0}},
        {"byte IDIV -32768 by -1", {0xF6, 0xFB}, {0x8000, 0x00FF, 0, 0, 0}},
        {"word IDIV -2^31 by -1", {0xF7, 0xFB}, {0x0000, 0xFFFF, 0, 0x8000, 0}},
        {"word IDIV by 0", {0xF7, 0xFB}, {0x0001, 0x0000, 0, 0x0000, 0}},
        {"AAM with base 0", {0xD4, 0x00}, {0x1234, 0, 0, 0, 0}},
    };
    // Vector 0 at linear 0.
    write_word(m, 0, 0x5678);
    // A vector holds the offset word first and the segment word second, so interrupt 0 leads to
    // 1234:5678. Neither value matches the starting CS or IP, so a jump that did not happen cannot
    // pass the checks.
    write_word(m, 2, 0x1234);
    // The probe runs once before the loop. Without working stack routines the loop still checks
    // that the operands survive, and skips the checks on CS, IP and the pushed words.
    const bool interrupts = stack_present();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A taken interrupt leaves CS at 1234 and SP at 00FA, so both must be restored before the
        // next case, or its code and its stack frame would land at other addresses.
        set_reg16(m, REG_CS, 0x1000);
        set_reg16(m, REG_SP, 0x0100);
        m.instruction_pointer = 0x0100;
        load(c.in);
        execute(c.bytes);
        // AX, BX and DX must keep their values, since a failed division may not store a partial
        // quotient or remainder. CX and the flags are not compared.
        EXPECT_EQ(reg16(m, REG_AX), c.in.ax);
        EXPECT_EQ(reg16(m, REG_BX), c.in.bx);
        EXPECT_EQ(reg16(m, REG_DX), c.in.dx);
        if (!interrupts) continue;
        // The pushed return address is the dividing instruction's own.
        EXPECT_EQ(reg16(m, REG_CS), 0x1234);
        EXPECT_EQ(m.instruction_pointer, 0x5678);
        // Three words are pushed from 0100 down: FLAGS at 00FE, CS at 00FC and IP at 00FA. The
        // FLAGS word is the one not checked here.
        EXPECT_EQ(reg16(m, REG_SP), 0x00FA);
        EXPECT_EQ(read_word(m, linear_address(0x3000, 0x00FA)), 0x0100);
        EXPECT_EQ(read_word(m, linear_address(0x3000, 0x00FC)), 0x1000);
    }
}

// A count in CL is taken modulo 32, so 33 acts as 1 and 32 as 0, but an immediate count is not.
// Rotates through CF treat the flag as an extra bit: turning 8001 with CF set right by 16 in a
// ring of 17 equals one step left, giving 0003 and CF set. Rotates leave SF, ZF and PF alone,
// shifts set them, and a count of 0 changes no flag.
TEST_F(ArithmeticTest, ShiftsAndRotates) {
    std::vector<Case> cases = {
        {"ROL word 8001 by 1", {0xD1, 0xC0}, {0x8001, 0, 0, 0, 0}, {0x0003, 0, 0, 0, CF | OF}, 2},
        {"ROR byte 01 by 1", {0xD0, 0xC8}, {0x0001, 0, 0, 0, 0}, {0x0080, 0, 0, 0, CF | OF}, 2},
        {"ROL word by CL 17 is by 1", {0xD3, 0xC0}, {0x8001, 0, 17, 0, 0}, {0x0003, 0, 17, 0, CF | OF}, 2},
        {"ROR word 1234 by CL 4", {0xD3, 0xC8}, {0x1234, 0, 4, 0, CF}, {0x4123, 0, 4, 0, OF}, 2},
        {"RCL byte 80 by 1", {0xD0, 0xD0}, {0x0080, 0, 0, 0, 0}, {0x0000, 0, 0, 0, CF | OF}, 2},
        {"RCR word 0001 by 1 with CF", {0xD1, 0xD8}, {0x0001, 0, 0, 0, CF}, {0x8000, 0, 0, 0, CF | OF}, 2},
        {"RCR word 8001 by CL 16 with CF", {0xD3, 0xD8}, {0x8001, 0, 16, 0, CF}, {0x0003, 0, 16, 0, CF}, 2},
        {"RCL byte 81 by CL 3 with CF", {0xD2, 0xD0}, {0x0081, 0, 3, 0, CF}, {0x000E, 0, 3, 0, 0}, 2},
        // Counts that a rotate reduces to 0: the value comes back round; CF
        // and OF as the 8086 leaves them after the full turn.
        {"ROL word by CL 16", {0xD3, 0xC0}, {0x9C56, 0, 16, 0, CF | OF}, {0x9C56, 0, 16, 0, OF}, 2},
        {"ROR byte by CL 16", {0xD2, 0xC8}, {0x0010, 0, 16, 0, CF | OF}, {0x0010, 0, 16, 0, 0}, 2},
        {"RCL byte by CL 9 keeps CF", {0xD2, 0xD0}, {0x0012, 0, 9, 0, CF}, {0x0012, 0, 9, 0, CF | OF}, 2},
        {"RCR word by CL 17 keeps CF", {0xD3, 0xD8}, {0x4000, 0, 17, 0, 0}, {0x4000, 0, 17, 0, OF}, 2},
        {"SHL word 4000 by 1", {0xD1, 0xE0}, {0x4000, 0, 0, 0, 0}, {0x8000, 0, 0, 0, OF | SF | PF}, 2},
        {"SHL word by CL 17 clears all", {0xD3, 0xE0}, {0xFFFF, 0, 17, 0, CF | OF}, {0x0000, 0, 17, 0, ZF | PF}, 2},
        {"SHL word by CL 16", {0xD3, 0xE0}, {0x0001, 0, 16, 0, 0}, {0x0000, 0, 16, 0, CF | OF | ZF | PF}, 2},
        {"SHR byte 81 by 1", {0xD0, 0xE8}, {0x0081, 0, 0, 0, 0}, {0x0040, 0, 0, 0, CF | OF}, 2},
        {"SHR by CL 33 is by 1", {0xD2, 0xE8}, {0x0081, 0, 33, 0, 0}, {0x0040, 0, 33, 0, CF | OF}, 2},
        {"SAR byte 81 by 1", {0xD0, 0xF8}, {0x0081, 0, 0, 0, OF}, {0x00C0, 0, 0, 0, CF | SF | PF}, 2},
        {"SAR word 8000 by CL 20", {0xD3, 0xF8}, {0x8000, 0, 20, 0, 0}, {0xFFFF, 0, 20, 0, CF | SF | PF}, 2},
        {"SAR word 4000 by CL 15", {0xD3, 0xF8}, {0x4000, 0, 15, 0, 0}, {0x0000, 0, 15, 0, CF | ZF | PF}, 2},
        {"sub-operation 6 by 1", {0xD0, 0xF0}, {0x0081, 0, 0, 0, OF}, {0x0002, 0, 0, 0, CF | OF}, 2},
        {"count CL 0", {0xD2, 0xE0}, {0x0081, 0, 0, 0, CF | ZF | AF}, {0x0081, 0, 0, 0, CF | ZF | AF}, 2},
        {"count CL 32 is 0", {0xD3, 0xC0}, {0x8001, 0, 32, 0, OF}, {0x8001, 0, 32, 0, OF}, 2},
        {"immediate count 0", {0xC0, 0xE0, 0x00}, {0x0081, 0, 0, 0, SF}, {0x0081, 0, 0, 0, SF}, 3},
        {"SHL word by immediate 3", {0xC1, 0xE0, 0x03}, {0x1001, 0, 0, 0, 0}, {0x8008, 0, 0, 0, OF | SF}, 3},
        {"ROL byte by immediate 200 is by 0", {0xC0, 0xC0, 200}, {0x0081, 0, 0, 0, 0}, {0x0081, 0, 0, 0, CF}, 3},
        // Immediate counts of 32 and more shift everything out, as bit by bit.
        {"SHR byte by immediate 40", {0xC0, 0xE8, 40}, {0x00FF, 0, 0, 0, CF}, {0x0000, 0, 0, 0, OF | ZF | PF}, 3},
        {"SAR byte 80 by immediate 200", {0xC0, 0xF8, 200}, {0x0080, 0, 0, 0, 0}, {0x00FF, 0, 0, 0, CF | SF | PF}, 3},
        {"SHL word by immediate 255", {0xC1, 0xE0, 255}, {0xFFFF, 0, 0, 0, CF}, {0x0000, 0, 0, 0, ZF | PF}, 3},
    };
    run_cases(cases);
}

TEST_F(ArithmeticTest, ImmediateShiftCountFollowsTheDisplacement) {
    // ROL byte [BP+5], 3: the count is the byte after the displacement.
    set_reg16(m, REG_BP, 0x0010);
    // ModRM 46 means [BP+disp8] with sub-operation 0, and BP addresses the stack segment by
    // default, so the operand lies at 3000:0015 and not in DS.
    write_byte(m, linear_address(0x3000, 0x0015), 0x81);
    execute({0xC0, 0x46, 0x05, 0x03});
    // 81 rotated left by 3 is 0C with CF clear. Had the displacement 05 been taken as the count,
    // the result would be 30, so the two bytes cannot be confused unnoticed.
    EXPECT_EQ(read_byte(m, linear_address(0x3000, 0x0015)), 0x0C);
    EXPECT_EQ(flag(m, FLAG_CF), 0);
    EXPECT_EQ(m.instruction_pointer, 0x0104);
}

// AAA and AAS work on the whole of AX before AL is cut to its low digit: 00FA + 0106 is 0200, so
// AH gains 2, and 000B - 0106 is FF05. AAM puts the quotient in AH and the remainder in AL, so 79
// by 10 gives 0709. AAD keeps one byte of the sum: FF x 0A + 09 is 9FF, which leaves 00FF.
TEST_F(ArithmeticTest, AdjustmentsAndSignExtension) {
    std::vector<Case> cases = {
        {"AAA of 0B", {0x37}, {0x000B, 0, 0, 0, 0}, {0x0101, 0, 0, 0, CF | AF}, 1},
        {"AAA of FA carries into AH", {0x37}, {0x00FA, 0, 0, 0, 0}, {0x0200, 0, 0, 0, CF | AF | ZF | PF}, 1},
        {"AAA with AF set", {0x37}, {0x1208, 0, 0, 0, AF}, {0x130E, 0, 0, 0, CF | AF}, 1},
        {"AAA of 35, no adjustment", {0x37}, {0x1235, 0, 0, 0, CF}, {0x1205, 0, 0, 0, PF}, 1},
        {"AAS of 0B", {0x3F}, {0x000B, 0, 0, 0, 0}, {0xFF05, 0, 0, 0, CF | AF | PF}, 1},
        {"CBW of 80", {0x98}, {0x1280, 0, 0, 0, 0}, {0xFF80, 0, 0, 0, 0}, 1},
        {"CBW of 7F", {0x98}, {0xFF7F, 0, 0, 0, 0}, {0x007F, 0, 0, 0, 0}, 1},
        {"CWD of 7FFF", {0x99}, {0x7FFF, 0, 0, 0x1234, 0}, {0x7FFF, 0, 0, 0x0000, 0}, 1},
        {"CWD of 8000", {0x99}, {0x8000, 0, 0, 0, 0}, {0x8000, 0, 0, 0xFFFF, 0}, 1},
        {"AAM 10 of 79", {0xD4, 0x0A}, {0x124F, 0, 0, 0, 0}, {0x0709, 0, 0, 0, PF}, 2},
        {"AAM 16 of FF", {0xD4, 0x10}, {0x00FF, 0, 0, 0, 0}, {0x0F0F, 0, 0, 0, PF}, 2},
        {"AAD 10 of 0709", {0xD5, 0x0A}, {0x0709, 0, 0, 0, 0}, {0x004F, 0, 0, 0, 0}, 2},
        {"AAD 7 of 0203", {0xD5, 0x07}, {0x0203, 0, 0, 0, 0}, {0x0011, 0, 0, 0, PF}, 2},
        {"AAD keeps only the low byte", {0xD5, 0x0A}, {0xFF09, 0, 0, 0, 0}, {0x00FF, 0, 0, 0, SF | PF}, 2},
    };
    run_cases(cases);
}

TEST_F(ArithmeticTest, DecimalAdjustReadsTheTripleOfAfAndCf) {
    // Block b of the base table's twelve holds new AL 0x10*b + 7 at the old
    // AL, CF = bit 0 of b and AF = bit 1 of b; b is AF + 2 CF on entry.
    constexpr uint8_t OLD_AL = 0x9A;
    // For b = 2 this fills tables 35, 36 and 37: new AL 27, CF 0 and AF 1. The flag entries are 80
    // and 02, not 1, while the checks below expect the flags to read exactly 1, so a nonzero entry
    // must not be copied into the flag as it stands.
    for (uint32_t b = 0; b < 4; ++b) {
        poke_table(DAA_BASE_TABLE - 1 + 3 * b, OLD_AL, static_cast<uint8_t>(0x10 * b + 7));
        poke_table(DAA_BASE_TABLE + 3 * b, OLD_AL, static_cast<uint8_t>((b & 1) ? 0x80 : 0));
        poke_table(DAA_BASE_TABLE + 1 + 3 * b, OLD_AL, static_cast<uint8_t>((b & 2) ? 0x02 : 0));
    }
    for (uint32_t b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        m.instruction_pointer = 0x0100;
        set_reg16(m, REG_AX, 0x5500 | OLD_AL);
        // The bits are assigned the other way round on entry than in the tables. With b = 1 the
        // instruction starts with AF set and CF clear and must end with CF set and AF clear, so a
        // handler that left the flags alone would fail.
        set_flag(m, FLAG_AF, b & 1);
        set_flag(m, FLAG_CF, (b >> 1) & 1);
        execute({0x27});
        EXPECT_EQ(reg16(m, REG_AX), 0x5500 | (0x10 * b + 7));
        EXPECT_EQ(flag(m, FLAG_CF), b & 1);
        EXPECT_EQ(flag(m, FLAG_AF), (b >> 1) & 1);
        // The variant is left pointing at the chosen block, 33 for b = 1 and 36 for b = 2. It must
        // start again from 30 at each decode, as an offset added to the previous value would
        // drift.
        EXPECT_EQ(m.decoded.group_variant, DAA_BASE_TABLE + 3 * b);
        EXPECT_EQ(width_after_handler, 0);  // the opcode's width bit is 1
        EXPECT_EQ(inputs_after_handler.result_value, 0x10 * b + 7);
    }
}

// SAHF replaces five flags and must keep OF, DF, IF and TF: D5 sets SF, ZF, AF, PF and CF
// together, and 00 clears them. LAHF with CF and ZF gives 43, which is 40 for ZF, 01 for CF and
// the constant 02. The remaining cases carry an unrelated flag where they can, to show that it
// survives.
TEST_F(ArithmeticTest, FlagInstructions) {
    std::vector<Case> cases = {
        {"SAHF of D5", {0x9E}, {0xD500, 0, 0, 0, OF | DF}, {0xD500, 0, 0, 0, OF | DF | SF | ZF | AF | PF | CF}, 1},
        {"SAHF of 0 keeps OF", {0x9E}, {0x0000, 0, 0, 0, OF | CF | ZF | IF}, {0x0000, 0, 0, 0, OF | IF}, 1},
        {"LAHF sets bit 1", {0x9F}, {0x0055, 0, 0, 0, CF | ZF | OF}, {0x4355, 0, 0, 0, CF | ZF | OF}, 1},
        {"SALC with CF", {0xD6}, {0x1234, 0, 0, 0, CF}, {0x12FF, 0, 0, 0, CF}, 1},
        {"SALC without CF", {0xD6}, {0x12FF, 0, 0, 0, ZF}, {0x1200, 0, 0, 0, ZF}, 1},
        {"CMC sets", {0xF5}, {0, 0, 0, 0, ZF}, {0, 0, 0, 0, ZF | CF}, 1},
        {"CMC clears", {0xF5}, {0, 0, 0, 0, CF | ZF}, {0, 0, 0, 0, ZF}, 1},
        {"CLC", {0xF8}, {0, 0, 0, 0, CF | IF}, {0, 0, 0, 0, IF}, 1},
        {"STC", {0xF9}, {0, 0, 0, 0, IF}, {0, 0, 0, 0, CF | IF}, 1},
        {"CLI", {0xFA}, {0, 0, 0, 0, CF | IF}, {0, 0, 0, 0, CF}, 1},
        {"STI", {0xFB}, {0, 0, 0, 0, DF}, {0, 0, 0, 0, IF | DF}, 1},
        {"CLD", {0xFC}, {0, 0, 0, 0, DF | TF}, {0, 0, 0, 0, TF}, 1},
        {"STD", {0xFD}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, DF}, 1},
    };
    run_cases(cases);
}

TEST_F(ArithmeticTest, PackAndUnpackTheFlagsWord) {
    // No flags have been loaded yet, so this also relies on a new machine having all nine clear.
    // What remains is the constant part, bit 1 and bits 12 to 15; with all flags set, 0FD5 joins
    // it and gives FFD7.
    EXPECT_EQ(pack_flags(m), 0xF002u);
    unpack_flags(m, 0xFFFF);
    for (uint32_t i = 0; i < FLAG_COUNT; ++i) EXPECT_EQ(reg_byte(m, FLAG_CF + i), 1) << i;
    EXPECT_EQ(pack_flags(m), 0xFFD7u);
    unpack_flags(m, 0x0028);  // bits 3 and 5 belong to no flag
    for (uint32_t i = 0; i < FLAG_COUNT; ++i) EXPECT_EQ(reg_byte(m, FLAG_CF + i), 0) << i;
    unpack_flags(m, 0x0801);
    EXPECT_EQ(flags_now(), OF | CF);

    // Positions from an image are not trusted to be below 32.
    poke_table(TABLE_FLAG_POSITIONS, 8, 200);
    // Index 8 is OF, whose position is now 200. OF is then set by hand, so packing must leave it
    // out and give F002 again. Unpacking all ones must write 0 to it: had it merely skipped the
    // flag, the 1 set here would still be there.
    unpack_flags(m, 0);
    set_flag(m, FLAG_OF, 1);
    EXPECT_EQ(pack_flags(m), 0xF002u);
    unpack_flags(m, 0xFFFFFFFF);
    EXPECT_EQ(flag(m, FLAG_OF), 0);
}

TEST_F(ArithmeticTest, PushfAndPopfGoThroughTheStack) {
    if (!stack_present()) GTEST_SKIP() << "stack primitives not linked in";
    load_flags(CF | ZF | OF);
    execute({0x9C});
    // The word pushed is F843, the constant F002 joined with CF, ZF and OF. It must also be left
    // in scratch_a, which is checked separately from guest memory.
    EXPECT_EQ(reg16(m, REG_SP), 0x00FE);
    EXPECT_EQ(read_word(m, linear_address(0x3000, 0x00FE)), 0xF002 | CF | ZF | OF);
    EXPECT_EQ(static_cast<uint32_t>(m.scratch_a), 0xF002u | CF | ZF | OF);

    // The saved word is replaced by 0 and all nine flags are set, so POPF passes only if it clears
    // each of them. IP is not reset in this test, so each instruction runs directly after the one
    // before.
    write_word(m, linear_address(0x3000, 0x00FE), 0x0000);
    load_flags(0x0FD5);
    execute({0x9D});
    EXPECT_EQ(reg16(m, REG_SP), 0x0100);
    EXPECT_EQ(flags_now(), 0);

    // SP is moved back so that the same slot can be popped again. FFFF must give 0FD5, as the bits
    // that belong to no flag are dropped.
    set_reg16(m, REG_SP, 0x00FE);
    write_word(m, linear_address(0x3000, 0x00FE), 0xFFFF);
    execute({0x9D});
    EXPECT_EQ(flags_now(), 0x0FD5);
}

// What completion reads from the handlers: the row, the width and the flag
// inputs as the handler left them.
TEST_F(ArithmeticTest, HandlersLeaveRowWidthAndFlagInputs) {
    // Rows 17 to 24 are the forced set, one for each ALU index: 19 is index 2 with SZP alone, 22
    // is SUB and 24 is CMP. Width is 0 for a byte, 1 for a word and 2 for INC on a 16-bit
    // register. TEST r/m, reg records the register as operand_before and the r/m value as
    // operand_other, the reverse of ADD.
    struct Contract {
        const char* what;
        std::vector<uint8_t> bytes;
        Registers in;
        uint8_t row, width;
        uint32_t before, other, result;
    } cases[] = {
        {"ADD r/m keeps the decoded row", {0x00, 0xD8}, {0xFF, 0x01, 0, 0, 0}, 100, 0, 0xFF, 0x01, 0x00},
        {"ADC leaves X in operand_other", {0x11, 0xD8}, {0x1234, 0xFFFF, 0, 0, CF}, 102, 1, 0x1234, 0xFFFF, 0x1234},
        {"CMP keeps 32 bits", {0x39, 0xD8}, {0x0001, 0x0002, 0, 0, 0}, 107, 1, 0x0001, 0x0002, 0xFFFFFFFF},
        {"MOV records the old destination", {0x89, 0xD8}, {0x1111, 0x2222, 0, 0, 0}, 108, 1, 0x1111, 0x2222, 0x2222},
        {"83 /7 forces row 24", {0x83, 0xF8, 0xFF}, {0x0005, 0, 0, 0, 0}, 24, 1, 0x0005, 0xFFFF, 0xFFFF0006},
        {"04 forces row 17", {0x04, 0x01}, {0x00FF, 0, 0, 0, 0}, 17, 0, 0xFF, 0x01, 0x00},
        {"TEST r/m, reg", {0x84, 0xD8}, {0x00F0, 0x003C, 0, 0, 0}, 121, 0, 0x3C, 0xF0, 0x30},
        {"TEST AX, imm", {0xA9, 0x0F, 0xF0}, {0x1234, 0, 0, 0, 0}, 122, 1, 0x1234, 0xF00F, 0x1004},
        {"INC reg16, width 2", {0x40}, {0x7FFF, 0, 0, 0, 0}, 57, 2, 0x7FFF, 0x7FFF ^ 1 ^ 0x8000, 0x8000},
        {"FE /1 forces row 19", {0xFE, 0xC8}, {0x0080, 0, 0, 0, 0}, 19, 0, 0x80, 0x80 ^ 1 ^ 0x7F, 0x7F},
        {"F6 /0, variant row", {0xF6, 0xC3, 0x0F}, {0, 0x00F5, 0, 0, 0}, ROW_F6_TEST_IMMEDIATE, 0, 0xF5, 0x0F, 0x05},
        {"NOT", {0xF6, 0xD3}, {0, 0x000F, 0, 0, 0}, 133, 0, 0x0F, 0x0F, 0xF0},
        {"NEG forces row 22", {0xF7, 0xDB}, {0, 0x0001, 0, 0, 0}, 22, 1, 0, 0x0001, 0xFFFF},
        {"IMUL forces row 19, full product", {0xF6, 0xEB}, {0x00FF, 0x0002, 0, 0, 0}, 19, 0, 0, 0, 0xFFFFFFFE},
        {"MUL forces row 19, full product", {0xF7, 0xE3}, {0xFFFF, 0xFFFF, 0, 0, 0}, 19, 1, 0, 0, 0xFFFE0001},
        {"rotate keeps the decoded row", {0xD1, 0xC0}, {0x8001, 0, 0, 0, 0}, 135, 1, 0x0002, 0x0001, 0x0003},
        {"SHL forces row 19", {0xD1, 0xE0}, {0x4000, 0, 0, 0, 0}, 19, 1, 0x4000, 1, 0x8000},
        {"SAR before and fill", {0xD0, 0xF8}, {0x0081, 0, 0, 0, 0}, 19, 0, 0x40, 0x80, 0xC0},
        {"SHL by CL 0 keeps the row and inputs", {0xD2, 0xE0}, {0x0081, 0, 0, 0, 0}, 135, 0, 0, 0, 0},
        {"RCR leaves the wrapped bits unmasked", {0xD0, 0xD8}, {0x0003, 0, 0, 0, CF}, 135, 0, 0x01, 0x0300, 0x81},
        {"ALU index past MOV leaves the inputs", {0xD8, 0xD8}, {0x0001, 0x0002, 0, 0, 0}, 109, 0, 0, 0, 0},
        {"AAD leaves width 0 and the masked sum", {0xD5, 0x0A}, {0x0709, 0, 0, 0, 0}, 143, 0, 0, 0, 0x4F},
        {"AAA leaves the new AL", {0x37}, {0x000B, 0, 0, 0, 0}, 138, 1, 0, 0, 0x01},
    };
    for (const Contract& c : cases) {
        SCOPED_TRACE(c.what);
        // Some instructions leave the flag inputs untouched, such as a shift by 0 or an ALU index
        // past MOV. Without this reset they would show the previous case's values and the expected
        // zeros would fail.
        m.flag_inputs = {};
        m.instruction_pointer = 0x0100;
        load(c.in);
        execute(c.bytes);
        EXPECT_EQ(row_after_handler, c.row);
        EXPECT_EQ(width_after_handler, c.width);
        // A case with 0 for both operands does not have them compared, as for IMUL, AAD and AAA.
        // If either is nonzero both are checked, which is how NEG can expect 0 before and 1 as the
        // other.
        if (c.before || c.other) {
            EXPECT_EQ(inputs_after_handler.operand_before, c.before);
            EXPECT_EQ(inputs_after_handler.operand_other, c.other);
        }
        // The comparison covers all 32 bits. CMP of 1 with 2 must leave FFFFFFFF and 0005 - FFFF
        // must leave FFFF0006, so a result cut to 16 bits fails, whereas NEG of 1 is expected
        // already cut to FFFF.
        EXPECT_EQ(inputs_after_handler.result_value, c.result);
    }
}

TEST_F(ArithmeticTest, ImmediateLandsInTheImmediateSlot) {
    execute({0x83, 0xC3, 0x80});  // ADD BX, -128
    // The byte 80 is widened with its sign before it is stored. The slot is a register of two
    // bytes in the register file, so the source address points at it as it would at any other
    // operand; the sum is FF80 because BX starts at 0 on a new machine.
    EXPECT_EQ(reg16(m, REG_IMMEDIATE_SLOT), 0xFF80);
    EXPECT_EQ(m.decoded.source_linear, REGISTER_FILE_BASE + 2 * REG_IMMEDIATE_SLOT);
    EXPECT_EQ(reg16(m, REG_BX), 0xFF80);
}

TEST_F(ArithmeticTest, IncrementAddsTheZeroSlot) {
    // A guest that wrote the zero slot sees it in every increment.
    set_reg16(m, REG_ZERO_SLOT, 0x0010);
    execute({0x43});  // INC BX
    // BX starts at 0, so the result is 0 + 1 + 0010. A handler that simply added 1 would give 0001
    // and fail here, though it would pass the ordinary increment cases.
    EXPECT_EQ(reg16(m, REG_BX), 0x0011);
}

}  // namespace
}  // namespace tabula
