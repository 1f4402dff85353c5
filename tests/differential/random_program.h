// Random but valid 8086 programs for the differential test: straight code
// over registers and memory operands, forward branches, counted loops,
// near and far calls and jumps, repeated string instructions under every
// prefix, segment loads, software and divide-error interrupts, a timer tick
// with interrupts enabled, port and host-service calls, stores into code
// ahead (also over code a loop has run), and windows in which the BIOS
// tables are rewritten (a prefix's register, an opcode's row, flag rules,
// the parity table, jump conditions) and then put back. A program is made
// of pieces, each standing alone, so that a failing program can be shrunk
// by blanking pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tabula::differential {

// Where a program's parts lie.
constexpr uint16_t HARNESS_SEGMENT = 0x0050;  // harness.asm: IRET at 0, the divide error at 1
constexpr uint16_t CODE_SEGMENT = 0x1000;
constexpr uint16_t DATA_SEGMENTS[] = {0x2000, 0x2800, 0x3000, 0x3800, 0x4000};
constexpr uint16_t STACK_SEGMENTS[] = {0x5000, 0x5800};
// Random bytes fill the data and stack segments.
constexpr uint32_t RANDOM_MEMORY_START = 0x20000;
constexpr uint32_t RANDOM_MEMORY_END = 0x68000;
// The fake disk, every byte of which is a one-byte instruction, so that a
// read over code leaves valid code.
constexpr uint32_t DISK_BYTES = 0x10000;

// The BIOS image's tables, as the program rewrites them.
struct TableLayout {
    uint32_t entry[52];          // directory entries: linear addresses
    std::vector<uint8_t> image;  // the image as loaded at 0xF0100
    uint8_t byte(uint32_t table, uint32_t index) const;
};
TableLayout table_layout(const std::vector<uint8_t>& bios_image);

struct Piece {
    uint32_t start, end;  // code offsets
    std::string what;
    bool blankable;  // may be filled with NOPs without breaking the rest
};

struct Program {
    std::vector<uint8_t> code;  // at CODE_SEGMENT:0000
    std::vector<Piece> pieces;
    uint16_t words[8];  // AX CX DX BX SP BP SI DI
    uint16_t ds, es, ss;
    uint8_t flags[9];       // CF PF AF ZF SF TF IF DF OF
    uint16_t step_counter;  // near its wrap for a tick within the program
    uint64_t memory_seed;   // of the random bytes
    uint32_t keys;          // keys the host has waiting
};

Program random_program(uint64_t seed, const TableLayout& tables);

// The random bytes of the data and stack segments and of the fake disk.
void fill_random(uint8_t* bytes, uint32_t count, uint64_t seed);
void fill_disk(uint8_t* bytes, uint32_t count, uint64_t seed);

// Bytes that are whole instructions by themselves and safe anywhere in a
// program: what code ahead may be overwritten with.
extern const std::vector<uint8_t> ONE_BYTE_INSTRUCTIONS;

}  // namespace tabula::differential
