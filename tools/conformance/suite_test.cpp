// Reading the suite's test files and metadata. Files are trusted no further
// than their format: every value is range-checked, and a malformed record
// stops the run with the file and the test named.
#include "tools/conformance/suite_test.h"

#include <zlib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tabula::conformance {

// Turns JSON text, compressed or plain, into SuiteTest records or a per-opcode metadata table, and
// splits an instruction's bytes into prefixes, opcode and the byte after it. Both loaders fetch
// the whole text first, parse it, then walk the parsed tree, passing numbers through bounded
// before they are narrowed. The inner helpers throw with only the local detail; the loaders catch
// that and put the path in front, and for a test its position too. The names here double as the
// JSON keys and are indexed by SuiteRegister, so their order must follow that enum.
const std::array<const char*, SUITE_REGISTER_COUNT> SUITE_REGISTER_NAMES = {
    "ax", "bx", "cx", "dx", "cs", "ss", "ds", "es", "sp", "bp", "si", "di", "ip", "flags"};

namespace {

using nlohmann::json;

// gzread passes a file that is not compressed through unchanged, so one
// reader serves .json and .json.gz.
std::string read_whole_file(const std::filesystem::path& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error(path.string() + ": cannot open");
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        int got = gzread(file, buffer, sizeof buffer);
        if (got < 0) {
            int code = 0;
            // The message belongs to the open handle, so it is copied into a string before gzclose
            // frees it.
            std::string message = gzerror(file, &code);
            gzclose(file);
            throw std::runtime_error(path.string() + ": " + message);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    gzclose(file);
    return text;
}

uint32_t bounded(const json& value, uint32_t limit, const char* what) {
    // The parser stores only non-negative integer literals as unsigned, so negatives, fractions
    // and strings fail the first check. The comparison is made in 64 bits because narrowing first
    // would let 4294967297 pass as 1.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > limit)
        throw std::runtime_error(std::string(what) + " out of range: " + value.dump());
    return value.get<uint32_t>();
}

// With all_required false, a register absent from the JSON keeps whatever `into` already held, so
// the caller must fill the array beforehand.
void read_registers(const json& regs, std::array<uint16_t, SUITE_REGISTER_COUNT>& into, bool all_required) {
    for (size_t r = 0; r < SUITE_REGISTER_COUNT; ++r) {
        auto it = regs.find(SUITE_REGISTER_NAMES[r]);
        if (it == regs.end()) {
            if (all_required) throw std::runtime_error(std::string("missing register ") + SUITE_REGISTER_NAMES[r]);
            continue;
        }
        into[r] = static_cast<uint16_t>(bounded(*it, 0xFFFF, SUITE_REGISTER_NAMES[r]));
    }
}

// Entries keep the file's order, and an address listed twice stays twice.
std::vector<MemoryByte> read_ram(const json& ram) {
    std::vector<MemoryByte> bytes;
    bytes.reserve(ram.size());
    for (const json& pair : ram) {
        if (!pair.is_array() || pair.size() != 2) throw std::runtime_error("ram entry is not [address, byte]");
        bytes.push_back(
            {bounded(pair[0], 0xFFFFF, "ram address"), static_cast<uint8_t>(bounded(pair[1], 0xFF, "ram byte"))});
    }
    return bytes;
}

SuiteTest read_test(const json& record) {
    SuiteTest test;
    test.name = record.value("name", "");
    for (const json& b : record.at("bytes")) test.bytes.push_back(static_cast<uint8_t>(bounded(b, 0xFF, "byte")));
    if (test.bytes.empty()) throw std::runtime_error("no instruction bytes");
    read_registers(record.at("initial").at("regs"), test.initial.regs, true);
    test.initial.ram = read_ram(record.at("initial").at("ram"));
    // The copy has to come before the overlay: if AX starts as 5 and the final record lists only
    // ip, the final AX is still 5.
    test.final.regs = test.initial.regs;
    read_registers(record.at("final").at("regs"), test.final.regs, false);
    test.final.ram = read_ram(record.at("final").at("ram"));
    // The sample spells them hash and idx; the suite's own files, test_hash
    // and test_num.
    test.hash = record.contains("hash") ? record.value("hash", "") : record.value("test_hash", "");
    test.idx = record.contains("idx") ? record.value("idx", -1) : record.value("test_num", -1);
    return test;
}

}  // namespace

std::vector<SuiteTest> read_suite_file(const std::filesystem::path& path) {
    json document;
    try {
        // A failed read throws runtime_error with the path already in it, so it passes the
        // json::exception handler below without being prefixed twice.
        document = json::parse(read_whole_file(path));
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + ": not valid JSON: " + e.what());
    }
    if (!document.is_array()) throw std::runtime_error(path.string() + ": expected an array of tests");
    std::vector<SuiteTest> tests;
    tests.reserve(document.size());
    for (size_t i = 0; i < document.size(); ++i) {
        try {
            tests.push_back(read_test(document[i]));
            // A record without a number is named by its place in the file.
            if (tests.back().idx < 0) tests.back().idx = static_cast<int>(i);
        } catch (const std::exception& e) {
            throw std::runtime_error(path.string() + ": test " + std::to_string(i) + ": " + e.what());
        }
    }
    return tests;
}

// For 26 F3 A4 the prefixes are 26 and F3, repeat_prefix is set, opcode is A4 and modrm stays 0
// because no byte follows. Bytes that run out early leave the remaining fields at their defaults.
InstructionShape instruction_shape(const std::vector<uint8_t>& bytes) {
    InstructionShape shape;
    size_t i = 0;
    for (; i < bytes.size(); ++i) {
        uint8_t b = bytes[i];
        bool prefix = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || (b >= 0xF0 && b <= 0xF3);
        if (!prefix) break;
        shape.prefixes.push_back(b);
        if (b == 0xF2 || b == 0xF3) shape.repeat_prefix = true;
    }
    if (i < bytes.size()) shape.opcode = bytes[i];
    if (i + 1 < bytes.size()) shape.modrm = bytes[i + 1];
    return shape;
}

// Entries start from OpcodeInfo's defaults, so an opcode the metadata omits looks up as "unknown"
// with all flags defined.
SuiteMetadata::SuiteMetadata() = default;

SuiteMetadata SuiteMetadata::load(const std::filesystem::path& path) {
    json document;
    try {
        document = json::parse(read_whole_file(path));
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + ": not valid JSON: " + e.what());
    }
    SuiteMetadata metadata;
    try {
        auto read_entry = [](const json& entry) {
            OpcodeInfo info;
            info.status = entry.at("status").get<std::string>();
            // Without a mask the default 0xFFFF stands, and every flag bit counts as defined.
            if (entry.contains("flags-mask"))
                info.flags_mask = static_cast<uint16_t>(bounded(entry.at("flags-mask"), 0xFFFF, "flags-mask"));
            return info;
        };
        for (const auto& [key, entry] : document.at("opcodes").items()) {
            size_t used = 0;
            unsigned long opcode = std::stoul(key, &used, 16);
            // stoul stops at the first character that is not a hex digit, so "8G" would read as 8;
            // comparing `used` with the key's length rejects it.
            if (used != key.size() || opcode > 0xFF) throw std::runtime_error("bad opcode key " + key);
            auto& row = metadata.entries_[opcode];
            // A reg object gives separate entries for values of the ModRM reg field, and values it
            // leaves out keep their defaults.
            if (entry.contains("reg")) {
                for (const auto& [reg_key, reg_entry] : entry.at("reg").items()) {
                    unsigned long reg = std::stoul(reg_key);
                    if (reg > 7) throw std::runtime_error("bad reg key " + reg_key);
                    row[reg] = read_entry(reg_entry);
                }
            } else {
                // One entry fills all eight columns, so lookup gives the same answer whatever
                // modrm_reg holds, even when the byte after the opcode is not a ModRM byte.
                row.fill(read_entry(entry));
            }
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
    return metadata;
}

}  // namespace tabula::conformance
