// Control transfer, stack, data movement, strings and prefixes, on a small
// table set of the test's own. These tests look at what a real-CPU suite
// cannot see: the width and flag inputs left for completion, IP as a handler
// leaves it, the prefix countdowns, and the stack frames of interrupts.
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
constexpr uint8_t FOURTH_CONDITION_TABLE = 26;
constexpr uint8_t ZERO_BYTE = 2 * REG_ZERO_SLOT;  // a register-file byte that stays 0

struct OpcodeRow {
    uint8_t first_opcode, last_opcode;
    uint8_t group, variant;
    uint8_t base_length, width_length, displacement_length;
};

// The rows the sequences below run through; lengths as a BIOS image gives
// them, zero where the handler sets IP itself.
const OpcodeRow OPCODE_ROWS[] = {
    {0x26, 0x26, SEGMENT_PREFIX, REG_ES, 1, 0, 0},
    {0x2E, 0x2E, SEGMENT_PREFIX, REG_CS, 1, 0, 0},
    {0x50, 0x57, PUSH_REG16, 0, 1, 0, 0},
    {0x58, 0x5F, POP_REG16, 0, 1, 0, 0},
    {0x70, 0x7F, COND_JUMP, FOURTH_CONDITION_TABLE, 2, 0, 0},
    {0x8C, 0x8C, MOV_SREG_LEA_POP_RM, 0, 2, 0, 1},
    {0x8D, 0x8D, MOV_SREG_LEA_POP_RM, REG_ZERO_SLOT, 2, 0, 1},
    {0x8E, 0x8E, MOV_SREG_LEA_POP_RM, 0, 2, 0, 1},
    {0x8F, 0x8F, MOV_SREG_LEA_POP_RM, 0, 2, 0, 1},
    {0x90, 0x97, XCHG_ACC_REG16, 0, 1, 0, 0},
    {0xA0, 0xA3, MOV_ACC_MEMORY, 0, 1, 0, 1},
    {0xA4, 0xA5, MOVE_STRING, 0, 1, 0, 0},
    {0xA6, 0xA7, COMPARE_STRING, 0, 1, 0, 0},
    {0xAA, 0xAB, MOVE_STRING, 1, 1, 0, 0},
    {0xAC, 0xAD, MOVE_STRING, 2, 1, 0, 0},
    {0xAE, 0xAF, COMPARE_STRING, 1, 1, 0, 0},
    {0xB0, 0xBF, MOV_REG_IMM, 0, 1, 1, 0},
    {0xCD, 0xCD, INT_IMM, 0xFF, 2, 0, 0},
    {0xCF, 0xCF, RETURN, 3, 0, 0, 0},
    {0xF2, 0xF3, REPEAT_PREFIX, 0, 1, 0, 0},
};
constexpr uint8_t FIRST_OPCODE_ROW = 100;  // clear of the constant rows

class ControlTest : public ::testing::Test {
protected:
    NullHost host;
    std::unique_ptr<MachineState> machine = create_machine(host);
    MachineState& m = *machine;
    DecodedInstruction& d = m.decoded;
    FlagInputs& in = m.flag_inputs;

    static uint32_t table_start(uint32_t n) { return TEST_TABLES + 0x100 * n; }
    void poke_table(uint32_t table, uint32_t index, uint8_t value) { write_byte(m, table_start(table) + index, value); }

    void SetUp() override {
        test::install_test_tables(m);
        // Condition pairs: 2 JZ, 3 JBE (CF or ZF), 7 JLE ((SF xor OF) or ZF).
        const uint8_t terms[][5] = {
            {2, FLAG_ZF, ZERO_BYTE, ZERO_BYTE, ZERO_BYTE},
            {3, FLAG_CF, ZERO_BYTE, FLAG_ZF, ZERO_BYTE},
            {7, FLAG_SF, FLAG_OF, ZERO_BYTE, FLAG_ZF},
        };
        for (const auto& t : terms) {
            poke_table(TABLE_CONDITION_TERM1, t[0], t[1]);
            poke_table(TABLE_CONDITION_TERM2, t[0], t[2]);
            poke_table(TABLE_CONDITION_TERM3, t[0], t[3]);
            poke_table(FOURTH_CONDITION_TABLE, t[0], t[4]);
        }
        uint8_t row = FIRST_OPCODE_ROW;
        for (const OpcodeRow& r : OPCODE_ROWS) {
            for (uint32_t op = r.first_opcode; op <= r.last_opcode; ++op) poke_table(TABLE_OPCODE_ROW, op, row);
            poke_table(TABLE_GROUP, row, r.group);
            poke_table(TABLE_VARIANT, row, r.variant);
            poke_table(TABLE_BASE_LENGTH, row, r.base_length);
            poke_table(TABLE_WIDTH_LENGTH, row, r.width_length);
            poke_table(TABLE_DISPLACEMENT_LENGTH, row, r.displacement_length);
            ++row;
        }
        poke_table(TABLE_BASE_LENGTH, ROW_STRING_COMPARE, 1);
        poke_table(TABLE_DERIVE_SZP, ROW_STRING_COMPARE, 1);
        poke_table(TABLE_DERIVE_AF_OF, ROW_STRING_COMPARE, 1);
        // Groups this file does not own keep their opcodes out of the way.
        for (uint32_t op = 0; op < 256; ++op)
            if (m.guest_ram[table_start(TABLE_OPCODE_ROW) + op] == 0) poke_table(TABLE_OPCODE_ROW, op, 255);
        poke_table(TABLE_GROUP, 255, GROUP_COUNT);

        set_reg16(m, REG_CS, 0x1000);
        set_reg16(m, REG_DS, 0x2000);
        set_reg16(m, REG_ES, 0x3000);
        set_reg16(m, REG_SS, 0x4000);
        set_reg16(m, REG_SP, 0x0100);
        m.instruction_pointer = 0x0100;
    }

    uint32_t code_at_ip() const { return linear_address(reg16(m, REG_CS), m.instruction_pointer); }

    void place(uint32_t linear, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) m.guest_ram[linear + i] = bytes[i];
    }

    // Decodes the bytes placed at CS:IP, so that a handler can be called on
    // exactly what decoding leaves.
    void decode(const std::vector<uint8_t>& bytes) {
        place(code_at_ip(), bytes);
        d.fetch_pointer = code_at_ip();
        decode_instruction(m);
    }

    // One full pass of the fetch-execute loop at CS:IP.
    void step() {
        d.fetch_pointer = code_at_ip();
        step_instruction(m);
    }

    void run(const std::vector<uint8_t>& bytes) {
        place(code_at_ip(), bytes);
        step();
    }

    uint16_t word_at(uint16_t segment, uint16_t offset) const { return read_word(m, linear_address(segment, offset)); }
};

// ---------------------------------------------------------------- stack

TEST_F(ControlTest, PushReadsTheOldTopByTheDecodedWidthAndLeavesWidthFour) {
    struct Case {
        uint8_t opcode;
        uint16_t ss, sp;
        uint32_t old_top;       // linear address of the byte or word read first
        uint16_t old_top_word;  // placed there
        uint32_t expected_before;
        uint32_t stored_at;
        uint16_t expected_word;
    } cases[] = {
        // PUSH AX: even opcode, the old top is read as a byte
        {0x50, 0x4000, 0x0100, 0x400FF, 0xBEEF, 0xEF, 0x400FE, 0x1111},
        // PUSH CX: odd opcode, a word
        {0x51, 0x4000, 0x0100, 0x400FF, 0xBEEF, 0xBEEF, 0x400FE, 0x2222},
        // PUSH SP stores SP after its first step down: old SP - 2
        {0x54, 0x4000, 0x0100, 0x400FF, 0x0000, 0x0000, 0x400FE, 0x00FE},
        // SP 0 wraps within the segment
        {0x50, 0x4000, 0x0000, 0x4FFFF, 0x0000, 0x00, 0x4FFFE, 0x1111},
        // SP 1: the first read is at offset 0, the word goes to FFFF and the
        // byte past the segment
        {0x51, 0x4000, 0x0001, 0x40000, 0xA55A, 0xA55A, 0x4FFFF, 0x2222},
        // no wrap at 1 MiB
        {0x50, 0xFFFF, 0x0000, 0x10FFEF, 0x0000, 0x00, 0x10FFEE, 0x1111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        set_reg16(m, REG_AX, 0x1111);
        set_reg16(m, REG_CX, 0x2222);
        set_reg16(m, REG_SS, c.ss);
        set_reg16(m, REG_SP, c.sp);
        write_word(m, c.old_top, c.old_top_word);
        decode({c.opcode});
        push_reg16(m);
        EXPECT_EQ(d.width_flag, 4);
        EXPECT_EQ(reg16(m, REG_SP), static_cast<uint16_t>(c.sp - 2));
        EXPECT_EQ(read_word(m, c.stored_at), c.expected_word);
        EXPECT_EQ(in.operand_before, c.expected_before);
        EXPECT_EQ(in.operand_other, c.expected_word);
        EXPECT_EQ(in.result_value, c.expected_word);
    }
}

TEST_F(ControlTest, PopReadsTheDestinationAfterSpMoves) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t sp;
        uint32_t destination;
        uint16_t expected_sp;
        uint32_t expected_before;
    } cases[] = {
        // POP AX from SP FFFF: the word at SS:FFFF, SP wraps to 1
        {{0x58}, 0xFFFF, register_slot(REG_AX), 0x0001, 0x5555},
        // POP SP: the destination is read as the incremented SP, and SP ends
        // as the popped word
        {{0x5C}, 0x0100, register_slot(REG_SP), 0xCAFE, 0x0102},
        // POP [BX] (8F 07): memory destination, resolved at decoding
        {{0x8F, 0x07}, 0x0100, 0x20010, 0x0102, 0x7777},
    };
    for (const Case& c : cases) {
        set_reg16(m, REG_AX, 0x5555);
        set_reg16(m, REG_BX, 0x0010);
        write_word(m, 0x20010, 0x7777);
        set_reg16(m, REG_SP, c.sp);
        write_word(m, linear_address(0x4000, c.sp), 0xCAFE);
        decode(c.bytes);
        if (c.bytes[0] == 0x8F)
            mov_sreg_lea_pop_rm(m);
        else
            pop_reg16(m);
        EXPECT_EQ(d.width_flag, 4);
        EXPECT_EQ(read_word(m, c.destination), 0xCAFE);
        EXPECT_EQ(reg16(m, REG_SP), c.expected_sp);
        EXPECT_EQ(in.operand_before, c.expected_before);
        EXPECT_EQ(in.operand_other, 0xCAFEu);
        EXPECT_EQ(in.result_value, 0xCAFEu);
    }
}

// ---------------------------------------------------------------- calls and returns

TEST_F(ControlTest, FarCallAtTheTopOfTheSegmentWrapsTheReturnAddress) {
    set_reg16(m, REG_CS, 0x10AB);
    m.instruction_pointer = 0xFFFD;
    write_word(m, linear_address(0x4000, 0x00FD), 0x9876);  // old SP - 3
    decode({0x9A, 0x34, 0x12, 0x00, 0x50});
    call_far_imm(m);
    EXPECT_EQ(word_at(0x4000, 0x00FE), 0x10AB);  // CS
    EXPECT_EQ(word_at(0x4000, 0x00FC), 0x0002);  // IP + 5, wrapped
    EXPECT_EQ(in.operand_other, 0x10002u);
    EXPECT_EQ(in.result_value, 0x0002u);
    // The second push reads its old top as a word, as the first left width
    // 4; its high byte is the low byte of the CS just pushed.
    EXPECT_EQ(in.operand_before, 0xAB76u);
    EXPECT_EQ(d.width_flag, 4);
    EXPECT_EQ(reg16(m, REG_CS), 0x5000);
    EXPECT_EQ(m.instruction_pointer, 0x1234);
}

TEST_F(ControlTest, NearCallPushesTheNextInstructionAndLeavesTheTargetForCompletion) {
    m.instruction_pointer = 0x1000;
    decode({0xE8, 0x10, 0x00});
    jump_call_direct(m);
    EXPECT_EQ(word_at(0x4000, 0x00FE), 0x1003);
    EXPECT_EQ(m.instruction_pointer, 0x1013);
    EXPECT_EQ(d.width_flag, 4);
    EXPECT_EQ(in.result_value, 0x1003u);
}

TEST_F(ControlTest, ReturnsPopAndAdjust) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t variant;
        uint16_t expected_sp, expected_cs;
        uint32_t expected_before, expected_popped;  // flag inputs of the last pop
    } cases[] = {
        {{0xC3}, 0, 0x0102, 0x1000, 0x0100, 0x0222},              // RET
        {{0xC2, 0x04, 0x00}, 0, 0x0106, 0x1000, 0x0100, 0x0222},  // RET 4
        {{0xCB}, 1, 0x0104, 0x3333, 0x1000, 0x3333},              // RETF
        {{0xCA, 0x02, 0x00}, 1, 0x0106, 0x3333, 0x1000, 0x3333},  // RETF 2
    };
    for (const Case& c : cases) {
        set_reg16(m, REG_SP, 0x0100);
        set_reg16(m, REG_CS, 0x1000);
        m.instruction_pointer = 0x0100;
        place(linear_address(0x4000, 0x0100), {0x22, 0x02, 0x33, 0x33, 0x44, 0x44});
        decode(c.bytes);
        d.group_variant = c.variant;
        return_group(m);
        EXPECT_EQ(m.instruction_pointer, 0x0222);
        EXPECT_EQ(reg16(m, REG_SP), c.expected_sp);
        EXPECT_EQ(reg16(m, REG_CS), c.expected_cs);
        EXPECT_EQ(d.width_flag, 4);
        EXPECT_EQ(in.operand_before, c.expected_before);
        EXPECT_EQ(in.result_value, c.expected_popped);
    }
}

TEST_F(ControlTest, IndirectTransfersReadThePointerAfterThePushes) {
    set_reg16(m, REG_BX, 0x0040);
    place(0x20040, {0x78, 0x56, 0x11, 0x60});  // at [BX]: 6011:5678
    place(0x20050, {0x89, 0x67, 0x00, 0x70});  // at [BX+10]: 7000:6789
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t expected_ip, expected_cs, expected_sp;
        std::vector<uint16_t> pushed;  // from the old top down
        uint8_t expected_width;
    } cases[] = {
        {{0xFF, 0x17}, 0x5678, 0x1000, 0x00FE, {0x0102}, 4},                // CALL [BX]
        {{0xFF, 0x5F, 0x10}, 0x6789, 0x7000, 0x00FC, {0x1000, 0x0103}, 4},  // CALL FAR [BX+10]
        {{0xFF, 0x27}, 0x5678, 0x1000, 0x0100, {}, 1},                      // JMP [BX]
        {{0xFF, 0x2F}, 0x5678, 0x6011, 0x0100, {}, 1},                      // JMP FAR [BX]
        {{0xFE, 0x2F}, 0x0078, 0x1011, 0x0100, {}, 0},                      // byte form: low bytes only
    };
    for (const Case& c : cases) {
        set_reg16(m, REG_CS, 0x1000);
        set_reg16(m, REG_SP, 0x0100);
        m.instruction_pointer = 0x0100;
        decode(c.bytes);
        indirect_transfer(m);
        EXPECT_EQ(m.instruction_pointer, c.expected_ip);
        EXPECT_EQ(reg16(m, REG_CS), c.expected_cs);
        EXPECT_EQ(reg16(m, REG_SP), c.expected_sp);
        for (size_t i = 0; i < c.pushed.size(); ++i)
            EXPECT_EQ(word_at(0x4000, static_cast<uint16_t>(0x00FE - 2 * i)), c.pushed[i]);
        EXPECT_EQ(d.attribute_row, ROW_ABSOLUTE_TRANSFER);
        EXPECT_EQ(d.width_flag, c.expected_width);
        EXPECT_EQ(in.operand_before, static_cast<uint32_t>(0x0100 + c.bytes.size()));
        EXPECT_EQ(in.result_value, c.expected_ip);
    }
}

TEST_F(ControlTest, ShortJumpsAndLoopsLeaveIpOnTheirOwnOpcode) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t ip, cx;
        uint8_t cf, zf, sf, of;
        uint16_t expected_ip, expected_cx;
    } cases[] = {
        {{0x74, 0xFE}, 0x0100, 0, 0, 1, 0, 0, 0x00FE, 0},  // JZ taken back onto itself
        {{0x75, 0xFE}, 0x0100, 0, 0, 1, 0, 0, 0x0100, 0},  // JNZ with ZF 1
        {{0x74, 0x7F}, 0xFFF0, 0, 0, 1, 0, 0, 0x006F, 0},  // IP wraps
        {{0x76, 0x10}, 0x0100, 0, 1, 0, 0, 0, 0x0110, 0},  // JBE on CF
        {{0x77, 0x10}, 0x0100, 0, 0, 1, 0, 0, 0x0100, 0},  // JA with ZF 1
        {{0x7E, 0x10}, 0x0100, 0, 0, 0, 1, 0, 0x0110, 0},  // JLE on SF != OF
        {{0x7F, 0x10}, 0x0100, 0, 0, 0, 1, 1, 0x0110, 0},  // JG with SF == OF
        {{0xE2, 0x10}, 0x0100, 1, 0, 0, 0, 0, 0x0100, 0},  // LOOP to 0: falls through
        {{0xE2, 0x10}, 0x0100, 0, 0, 0, 0, 0, 0x0110, 0xFFFF},
        {{0xE1, 0x10}, 0x0100, 5, 0, 1, 0, 0, 0x0110, 4},  // LOOPZ
        {{0xE1, 0x10}, 0x0100, 5, 0, 0, 0, 0, 0x0100, 4},
        {{0xE0, 0x10}, 0x0100, 5, 0, 0, 0, 0, 0x0110, 4},  // LOOPNZ
        {{0xE3, 0xF0}, 0x0100, 0, 0, 0, 0, 0, 0x00F0, 0},  // JCXZ leaves CX
        {{0xE3, 0xF0}, 0x0100, 3, 0, 0, 0, 0, 0x0100, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.bytes[0]} << " cx " << c.cx);
        m.instruction_pointer = c.ip;
        set_reg16(m, REG_CX, c.cx);
        set_flag(m, FLAG_CF, c.cf);
        set_flag(m, FLAG_ZF, c.zf);
        set_flag(m, FLAG_SF, c.sf);
        set_flag(m, FLAG_OF, c.of);
        in = {0x11, 0x22, 0x33};
        decode(c.bytes);
        const uint8_t decoded_width = d.width_flag;
        if (c.bytes[0] < 0x80) {
            cond_jump(m);
        } else {
            d.group_variant = FLAG_ZF;
            loop_jcxz(m);
        }
        EXPECT_EQ(m.instruction_pointer, c.expected_ip);
        EXPECT_EQ(reg16(m, REG_CX), c.expected_cx);
        EXPECT_EQ(d.width_flag, decoded_width);
        EXPECT_EQ(in.result_value, 0x33u);
    }
}

// ---------------------------------------------------------------- interrupts

TEST_F(ControlTest, InterruptFrameOfInt21h) {
    set_reg16(m, REG_SS, 0x2000);
    set_reg16(m, REG_SP, 0x0100);
    set_flag(m, FLAG_IF, 1);
    set_flag(m, FLAG_TF, 1);
    set_flag(m, FLAG_CF, 1);
    write_word(m, 0x84, 0x4321);
    write_word(m, 0x86, 0x8765);
    const uint16_t flags_before = static_cast<uint16_t>(pack_flags(m));
    run({0xCD, 0x21});
    EXPECT_EQ(word_at(0x2000, 0x00FA), 0x0102);
    EXPECT_EQ(word_at(0x2000, 0x00FC), 0x1000);
    EXPECT_EQ(word_at(0x2000, 0x00FE), flags_before);
    EXPECT_EQ(reg16(m, REG_SP), 0x00FA);
    EXPECT_EQ(reg16(m, REG_CS), 0x8765);
    EXPECT_EQ(m.instruction_pointer, 0x4321);  // row 76 adds nothing
    EXPECT_EQ(flag(m, FLAG_IF), 0);
    EXPECT_EQ(flag(m, FLAG_TF), 1);
    EXPECT_EQ(d.attribute_row, ROW_INTERRUPT_ENTRY);
    EXPECT_EQ(d.width_flag, 4);
    EXPECT_EQ(in.operand_before, 0x0102u);
    EXPECT_EQ(in.operand_other, 0x4321u);
    EXPECT_EQ(in.result_value, 0x4321u);

    // IRET takes back IP, CS and the flags word, and never adjusts SP.
    place(linear_address(0x8765, 0x4321), {0xCF, 0x08, 0x00});
    m.scratch_a = 0x12340000 | 0xAAAA;
    d.fetch_pointer = code_at_ip();
    decode_instruction(m);
    m.scratch_a = 0x12340000 | 0xAAAA;
    dispatch_group(m);
    complete_instruction(m);
    EXPECT_EQ(m.instruction_pointer, 0x0102);
    EXPECT_EQ(reg16(m, REG_CS), 0x1000);
    EXPECT_EQ(reg16(m, REG_SP), 0x0100);
    EXPECT_EQ(static_cast<uint16_t>(pack_flags(m)), flags_before);
    EXPECT_EQ(static_cast<uint32_t>(m.scratch_a), 0x12340000u | flags_before);
    EXPECT_EQ(in.operand_before, 0xAAAAu);
    EXPECT_EQ(in.result_value, flags_before);
}

TEST_F(ControlTest, VectorIsReadAfterThePushes) {
    set_reg16(m, REG_SS, 0);
    set_reg16(m, REG_SP, 0x0400);
    const uint16_t flags_before = static_cast<uint16_t>(pack_flags(m));
    run({0xCD, 0xFF});
    // The frame covers 0x3FA-0x3FF and vector FF is 0x3FC-0x3FF: the pushed
    // CS and FLAGS.
    EXPECT_EQ(m.instruction_pointer, 0x1000);
    EXPECT_EQ(reg16(m, REG_CS), flags_before);
}

TEST_F(ControlTest, IntoWithoutOverflowOnlyCountsItsByte) {
    in = {1, 2, 3};
    decode({0xCE});
    d.group_variant = FLAG_OF;
    into_group(m);
    EXPECT_EQ(m.instruction_pointer, 0x0101);
    EXPECT_EQ(reg16(m, REG_SP), 0x0100);
    EXPECT_EQ(d.width_flag, 0);
    EXPECT_EQ(in.result_value, 3u);
}

// ---------------------------------------------------------------- strings and prefixes

TEST_F(ControlTest, RepMovsbTraceKeepsThePrefixInForceThroughEveryPass) {
    set_reg16(m, REG_CX, 2);
    place(0x20000, {0xA1, 0xA2});
    place(code_at_ip(), {0xF3, 0xA4, 0x90});
    struct Pass {
        uint8_t countdown;  // after completion
        uint16_t ip, cx;
    } passes[] = {
        {2, 0x0101, 2},  // F3
        {2, 0x0101, 1},  // A4, repeats
        {1, 0x0102, 0},  // A4, last pass
        {0, 0x0103, 0},  // 90
    };
    for (const Pass& p : passes) {
        step();
        EXPECT_EQ(m.repeat_prefix_countdown, p.countdown);
        EXPECT_EQ(m.instruction_pointer, p.ip);
        EXPECT_EQ(reg16(m, REG_CX), p.cx);
    }
    EXPECT_EQ(read_word(m, 0x30000), 0xA2A1);
    EXPECT_EQ(reg16(m, REG_SI), 2);
    EXPECT_EQ(reg16(m, REG_DI), 2);
}

TEST_F(ControlTest, RepeatAndOverridePrefixesRaiseEachOther) {
    const std::vector<uint8_t> orders[] = {{0x2E, 0xF3, 0xA4}, {0xF3, 0x2E, 0xA4}};
    for (const auto& prefixes : orders) {
        SCOPED_TRACE(int{prefixes[0]});
        m.instruction_pointer = 0x0100;
        set_reg16(m, REG_SI, 0x0200);
        set_reg16(m, REG_DI, 0);
        set_reg16(m, REG_CX, 3);
        std::vector<uint8_t> program = prefixes;
        program.push_back(0xA4);  // unprefixed MOVSB after the repeated one
        place(code_at_ip(), program);
        place(linear_address(0x1000, 0x0200), {'c', 's', '!', 'x'});
        place(linear_address(0x2000, 0x0203), {'d'});
        for (int i = 0; i < 2 + 3; ++i) step();
        EXPECT_EQ(m.repeat_prefix_countdown, 1);
        EXPECT_EQ(m.segment_override_countdown, 1);
        EXPECT_EQ(m.instruction_pointer, 0x0103);
        EXPECT_EQ(reg16(m, REG_CX), 0);
        step();  // neither prefix is in force now: DS:SI, no repeat
        EXPECT_EQ(m.repeat_prefix_countdown, 0);
        EXPECT_EQ(m.segment_override_countdown, 0);
        EXPECT_EQ(std::vector<uint8_t>(&m.guest_ram[0x30000], &m.guest_ram[0x30004]),
                  (std::vector<uint8_t>{'c', 's', '!', 'd'}));
        EXPECT_EQ(reg16(m, REG_CX), 0);
        EXPECT_EQ(m.instruction_pointer, 0x0104);
    }
}

TEST_F(ControlTest, RepeatWithZeroCountDoesNothingAndLodsNeverRepeats) {
    struct Case {
        uint8_t opcode;
        uint16_t cx;
        uint16_t expected_si, expected_di, expected_cx;
        uint8_t expected_al;
    } cases[] = {
        {0xA4, 0, 0x0010, 0x0020, 0, 0x00},  // REP MOVSB, CX 0
        {0xAC, 5, 0x0011, 0x0020, 5, 0x61},  // REP LODSB: one element, CX kept
        {0xAC, 0, 0x0010, 0x0020, 0, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cx);
        m.instruction_pointer = 0x0100;
        set_reg16(m, REG_AX, 0);
        set_reg16(m, REG_SI, 0x0010);
        set_reg16(m, REG_DI, 0x0020);
        set_reg16(m, REG_CX, c.cx);
        place(0x20010, {0x61, 0x62});
        write_byte(m, 0x30020, 0xEE);
        in = {7, 8, 9};
        place(code_at_ip(), {0xF3, c.opcode});
        step();
        step();
        EXPECT_EQ(m.instruction_pointer, 0x0102);
        EXPECT_EQ(reg16(m, REG_SI), c.expected_si);
        EXPECT_EQ(reg16(m, REG_DI), c.expected_di);
        EXPECT_EQ(reg16(m, REG_CX), c.expected_cx);
        EXPECT_EQ(reg_byte(m, 0), c.expected_al);
        EXPECT_EQ(read_byte(m, 0x30020), 0xEE);
        if (c.cx == 0) {
            EXPECT_EQ(in.result_value, 9u);
        }
    }
}

TEST_F(ControlTest, IndexStepFollowsWidthAndDirection) {
    struct Case {
        uint8_t width, df;
        uint16_t si, expected;
    } cases[] = {{0, 0, 0xFFFF, 0x0000}, {1, 0, 0x0010, 0x0012}, {0, 1, 0x0010, 0x000F}, {1, 1, 0x0000, 0xFFFE}};
    for (const Case& c : cases) {
        d.width_flag = c.width;
        set_flag(m, FLAG_DF, c.df);
        set_reg16(m, REG_SI, c.si);
        string_index_step(m, REG_SI);
        EXPECT_EQ(reg16(m, REG_SI), c.expected);
    }
}

TEST_F(ControlTest, CompareAndScanStopOnZeroFlag) {
    struct Case {
        std::vector<uint8_t> program;
        std::vector<uint8_t> source, destination;
        uint16_t cx;
        int passes;
        uint16_t expected_cx, expected_si, expected_di;
        uint8_t expected_zf;
    } cases[] = {
        // REPE CMPSB: 61 62 against 61 78, stops after the differing pair
        {{0xF3, 0xA6}, {0x61, 0x62}, {0x61, 0x78}, 5, 2, 3, 2, 2, 0},
        // REPNE SCASB for AL 0 over 1 2 0 3
        {{0xF2, 0xAE}, {}, {1, 2, 0, 3}, 10, 3, 7, 0, 3, 1},
    };
    for (const Case& c : cases) {
        m.instruction_pointer = 0x0100;
        set_reg16(m, REG_AX, 0);
        set_reg16(m, REG_SI, 0);
        set_reg16(m, REG_DI, 0);
        set_reg16(m, REG_CX, c.cx);
        place(0x20000, c.source);
        place(0x30000, c.destination);
        place(code_at_ip(), c.program);
        step();
        for (int i = 0; i < c.passes; ++i) step();
        EXPECT_EQ(m.instruction_pointer, 0x0102);
        EXPECT_EQ(reg16(m, REG_CX), c.expected_cx);
        EXPECT_EQ(reg16(m, REG_SI), c.expected_si);
        EXPECT_EQ(reg16(m, REG_DI), c.expected_di);
        EXPECT_EQ(flag(m, FLAG_ZF), c.expected_zf);
        EXPECT_EQ(d.attribute_row, ROW_STRING_COMPARE);
    }
}

TEST_F(ControlTest, CompareKeepsTheFullDifferenceAndSetsTheBorrow) {
    place(0x20000, {0x01});
    place(0x30000, {0x02});
    decode({0xA6});
    compare_string(m);
    EXPECT_EQ(in.operand_before, 1u);
    EXPECT_EQ(in.operand_other, 2u);
    EXPECT_EQ(in.result_value, 0xFFFFFFFFu);
    EXPECT_EQ(flag(m, FLAG_CF), 1);
    EXPECT_EQ(flag(m, FLAG_ZF), 0);
    EXPECT_EQ(d.attribute_row, ROW_STRING_COMPARE);
    complete_instruction(m);
    EXPECT_EQ(flag(m, FLAG_SF), 1);
    EXPECT_EQ(flag(m, FLAG_AF), 1);
    EXPECT_EQ(flag(m, FLAG_OF), 0);
}

// ---------------------------------------------------------------- data moves

TEST_F(ControlTest, LeaIgnoresAnOverridePrefix) {
    set_reg16(m, REG_BX, 0x1000);
    set_reg16(m, REG_SI, 0x0234);
    place(code_at_ip(), {0x26, 0x8D, 0x40, 0x04});  // ES: LEA AX,[BX+SI+4]
    step();
    step();
    EXPECT_EQ(reg16(m, REG_AX), 0x1238);
    EXPECT_EQ(in.result_value, 0x1238u);
    EXPECT_EQ(d.width_flag, 1);
    EXPECT_EQ(m.instruction_pointer, 0x0104);
    EXPECT_EQ(m.segment_override_countdown, 1);
}

TEST_F(ControlTest, SegmentMovesReachRegisterFileWordsEightToFifteen) {
    set_reg16(m, REG_AX, 0x9999);
    set_reg16(m, REG_IMMEDIATE_SLOT, 0x4321);
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t written;
        uint16_t expected;
        uint8_t expected_width;  // 8 + the reg field
    } cases[] = {
        {{0x8C, 0xCB}, register_slot(REG_BX), 0x1000, 9},          // MOV BX, CS
        {{0x8C, 0xEB}, register_slot(REG_BX), 0x4321, 13},         // reg 5: word 13
        {{0x8E, 0xE0}, register_slot(REG_ZERO_SLOT), 0x9999, 12},  // reg 4: word 12
        {{0x8C, 0x07}, 0x20000 + 0x9999, 0x3000, 8},               // MOV [BX], ES with the zero slot now set
    };
    for (const Case& c : cases) {
        set_reg16(m, REG_BX, 0);
        set_reg16(m, REG_ES, 0x3000);
        decode(c.bytes);
        mov_sreg_lea_pop_rm(m);
        EXPECT_EQ(read_word(m, c.written), c.expected);
        EXPECT_EQ(in.result_value, c.expected);
        EXPECT_EQ(d.width_flag, c.expected_width);
    }
}

TEST_F(ControlTest, LoadingSsDoesNotHoldOffTheTimer) {
    write_word(m, 4 * TIMER_VECTOR, 0x0500);
    write_word(m, 4 * TIMER_VECTOR + 2, 0x0000);
    set_reg16(m, REG_CS, 0x1000);
    m.instruction_pointer = 0x0100;
    set_reg16(m, REG_AX, 0x5000);
    set_reg16(m, REG_SS, 0x4000);
    set_reg16(m, REG_SP, 0x0100);
    place(code_at_ip(), {0x8E, 0xD0, 0xBC, 0x00, 0x02});  // MOV SS,AX; MOV SP,0200
    set_flag(m, FLAG_IF, 1);
    m.tick_pending = 1;
    step();
    // Taken right after MOV SS, onto the new SS with the old SP.
    EXPECT_EQ(reg16(m, REG_CS), 0x0000);
    EXPECT_EQ(m.instruction_pointer, 0x0500);
    EXPECT_EQ(word_at(0x5000, 0x00FA), 0x0102);
}

TEST_F(ControlTest, ExchangesLeaveTheirFlagInputs) {
    // XCHG AX,AX exchanges nothing and keeps the previous inputs.
    set_reg16(m, REG_AX, 0x1234);
    in = {0xA, 0xB, 0xC};
    decode({0x90});
    dispatch_group(m);
    EXPECT_EQ(reg16(m, REG_AX), 0x1234);
    EXPECT_EQ(d.width_flag, 7);
    EXPECT_EQ(in.operand_before, 0xAu);
    EXPECT_EQ(in.operand_other, 0xBu);
    EXPECT_EQ(in.result_value, 0xCu);

    set_reg16(m, REG_BX, 0x00FF);
    decode({0x93});
    dispatch_group(m);
    EXPECT_EQ(reg16(m, REG_AX), 0x00FF);
    EXPECT_EQ(reg16(m, REG_BX), 0x1234);
    EXPECT_EQ(in.operand_before, 0x12CBu);
    EXPECT_EQ(in.operand_other, 0x1234u);
    EXPECT_EQ(in.result_value, 0x00FFu);
}

TEST_F(ControlTest, AccumulatorMovesTakeTheOverrideAndKeepTheDirectForm) {
    write_word(m, linear_address(0x3000, 0x0010), 0xBEEF);
    place(code_at_ip(), {0x26, 0xA1, 0x10, 0x00, 0xA2, 0x20, 0x00});  // ES: MOV AX,[10]; MOV [20],AL
    step();
    step();
    EXPECT_EQ(reg16(m, REG_AX), 0xBEEF);
    EXPECT_EQ(d.modrm_mod, 0);
    EXPECT_EQ(d.modrm_rm, 6);
    EXPECT_EQ(m.instruction_pointer, 0x0104);
    write_byte(m, linear_address(0x2000, 0x0020), 0x55);
    step();
    EXPECT_EQ(read_byte(m, linear_address(0x2000, 0x0020)), 0xEF);
    EXPECT_EQ(in.operand_before, 0x55u);
    EXPECT_EQ(in.result_value, 0xEFu);
    EXPECT_EQ(m.instruction_pointer, 0x0107);
}

TEST_F(ControlTest, XlatWrapsWithinTheSegment) {
    set_reg16(m, REG_BX, 0xFFFF);
    set_reg16(m, REG_AX, 0x0002);
    write_byte(m, linear_address(0x2000, 0x0001), 0x7A);
    decode({0xD7});
    d.group_variant = REG_DS;
    xlat_group(m);
    EXPECT_EQ(reg_byte(m, 0), 0x7A);
}

}  // namespace
}  // namespace tabula
