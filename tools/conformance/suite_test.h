// The records of the 8086 single-step test suite: one instruction run from a
// recorded machine state on the real chip, with the state it left, and the
// suite's per-opcode metadata (status, flags the chip leaves undefined).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tabula::conformance {

// The suite's fourteen registers, in the order they are reported.
enum SuiteRegister : uint8_t {
    SR_AX,
    SR_BX,
    SR_CX,
    SR_DX,
    SR_CS,
    SR_SS,
    SR_DS,
    SR_ES,
    SR_SP,
    SR_BP,
    SR_SI,
    SR_DI,
    SR_IP,
    SR_FLAGS,
    SUITE_REGISTER_COUNT,
};

extern const std::array<const char*, SUITE_REGISTER_COUNT> SUITE_REGISTER_NAMES;

// A byte of the chip's 1 MiB, at its 20-bit physical address.
struct MemoryByte {
    uint32_t address;
    uint8_t value;
};

struct MachineRecord {
    std::array<uint16_t, SUITE_REGISTER_COUNT> regs{};
    std::vector<MemoryByte> ram;
};

struct SuiteTest {
    std::string name;  // disassembly, for people only
    std::vector<uint8_t> bytes;
    MachineRecord initial;
    MachineRecord final;  // every register filled in, changed or not
    std::string hash;
    int idx = 0;
};

// Reads one test file, plain JSON or gzip-compressed. Throws
// std::runtime_error naming the file and what is wrong with it.
std::vector<SuiteTest> read_suite_file(const std::filesystem::path& path);

// The shape of a test's instruction as its bytes give it.
struct InstructionShape {
    std::vector<uint8_t> prefixes;  // segment overrides, LOCK and repeats in front of the opcode
    uint8_t opcode = 0;
    uint8_t modrm = 0;  // the byte after the opcode, whatever it means for this opcode
    bool repeat_prefix = false;

    uint8_t modrm_reg() const { return (modrm >> 3) & 7; }
};

InstructionShape instruction_shape(const std::vector<uint8_t>& bytes);

struct OpcodeInfo {
    std::string status = "unknown";  // normal, undocumented, alias, undefined, fpu, prefix
    uint16_t flags_mask = 0xFFFF;    // FLAGS bits the chip defines for this instruction
};

class SuiteMetadata {
public:
    SuiteMetadata();
    // Throws std::runtime_error when the file cannot be read or parsed.
    static SuiteMetadata load(const std::filesystem::path& path);
    const OpcodeInfo& lookup(uint8_t opcode, uint8_t modrm_reg) const { return entries_[opcode][modrm_reg]; }

private:
    std::array<std::array<OpcodeInfo, 8>, 256> entries_;
};

}  // namespace tabula::conformance
