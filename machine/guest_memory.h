// Guest memory access on linear addresses. Every address the CPU forms from a
// segment and an offset lies below 0x110000 plus a word, and every register
// slot a table or variant can name lies within 512 bytes of the register
// file, so these helpers need no bounds checks. Table addresses, which come
// from the BIOS image, are confined separately (decode_tables.h); writes are
// watched for the tables the machine keeps copies of.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "machine/machine_state.h"

namespace tabula {

// Rebuilds the cached directory and table copies from guest memory and
// drops every cached decoding (decode_tables.cpp).
void refresh_table_cache(MachineState& m);
// A write into watched pages: the `count` low bytes of `value` stored (one
// or two), with what that changes for the table copies, the cached
// decodings and a check's record of pages written. The value comes in a
// register, so that the plain stores' callers keep it out of memory.
void write_watched(MachineState& m, uint32_t linear, uint16_t value, uint32_t count);

// The bytes from..to - 1 as bytes code was decoded from (code_byte).
inline void mark_code_bytes(MachineState& m, uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; ++at) {
        const uint32_t byte = at & GUEST_ADDRESS_MASK;
        m.code_byte[byte >> 3] |= static_cast<uint8_t>(1u << (byte & 7));
    }
}

// Whether a write of one or two bytes at `linear` into pages marked
// `watch` may change what decoding reads: the pages hold the table
// directory or a copied table, a check records the write, or it reaches
// a byte that a cached decoding or a block was decoded from.
// Out of line: the plain stores' callers keep their short path short.
bool write_reaches_watched(const MachineState& m, uint32_t linear, uint32_t count, uint8_t watch);

// Every guest write passes here: a write into a page that holds the table
// directory, a copied table or cached decodings may change what decoding
// reads.
inline bool pages_watched_for_write(const MachineState& m, uint32_t linear, uint32_t count) {
    const uint8_t watch =
        m.watched_page[linear >> 8] | m.watched_page[((linear + count - 1) >> 8) & (GUEST_ADDRESS_MASK >> 8)];
    return (watch & ~WATCH_REGISTER_FILE) != 0 && write_reaches_watched(m, linear, count, watch);
}

// For bulk writes (disk transfers, clock records) into guest memory, after
// the bytes are stored.
void note_guest_write_range(MachineState& m, uint32_t linear, uint32_t count);

inline uint8_t read_byte(const MachineState& m, uint32_t linear) { return m.guest_ram[linear]; }

// Guest words are little-endian and may be unaligned; on a little-endian
// host one unaligned load or store moves them whole.
static_assert(std::endian::native == std::endian::little, "guest words are read as host words");

inline uint16_t read_word(const MachineState& m, uint32_t linear) {
    uint16_t value;
    std::memcpy(&value, m.guest_ram + linear, sizeof value);
    return value;
}

inline void write_byte(MachineState& m, uint32_t linear, uint8_t value) {
    if (pages_watched_for_write(m, linear, 1)) [[unlikely]]
        write_watched(m, linear, value, 1);
    else
        m.guest_ram[linear] = value;
}

inline void write_word(MachineState& m, uint32_t linear, uint16_t value) {
    if (pages_watched_for_write(m, linear, 2)) [[unlikely]]
        write_watched(m, linear, value, 2);
    else
        std::memcpy(m.guest_ram + linear, &value, sizeof value);
}

// A byte or a word by the width flag: 0 is a byte, anything else a word.
inline uint32_t read_sized(const MachineState& m, uint32_t linear, uint8_t width_flag) {
    return width_flag ? read_word(m, linear) : read_byte(m, linear);
}

inline void write_sized(MachineState& m, uint32_t linear, uint8_t width_flag, uint32_t value) {
    if (width_flag)
        write_word(m, linear, static_cast<uint16_t>(value));
    else
        write_byte(m, linear, static_cast<uint8_t>(value));
}

inline uint32_t linear_address(uint16_t segment, uint16_t offset) {
    return static_cast<uint32_t>(segment) * 16u + offset;
}

// Register file: word register n at byte offset 2n, flags and other slots by
// byte offset.
inline uint32_t register_slot(uint32_t word_index) { return REGISTER_FILE_BASE + 2 * word_index; }

inline uint16_t reg16(const MachineState& m, uint32_t word_index) { return read_word(m, register_slot(word_index)); }

// Registers and flags written by their fixed slots (offsets below 256) need
// no check: the table copies are only kept while no copied table shares the
// register file's page, and no decoding of bytes in that page is cached.
inline void set_register_file_word(MachineState& m, uint32_t byte_offset, uint16_t value) {
    std::memcpy(m.guest_ram + REGISTER_FILE_BASE + byte_offset, &value, sizeof value);
}

// A byte or word into the register file's own page, by the width flag, for
// slots known to end below offset 256; or anywhere the caller has found
// pages_watched_for_write false.
inline void set_register_file_sized(MachineState& m, uint32_t linear, uint8_t width_flag, uint32_t value) {
    if (width_flag) {
        const uint16_t word = static_cast<uint16_t>(value);
        std::memcpy(m.guest_ram + linear, &word, sizeof word);
    } else {
        m.guest_ram[linear] = static_cast<uint8_t>(value);
    }
}

inline void set_reg16(MachineState& m, uint32_t word_index, uint16_t value) {
    if (word_index < 127)
        set_register_file_word(m, 2 * word_index, value);
    else
        write_word(m, register_slot(word_index), value);
}

inline uint8_t reg_byte(const MachineState& m, uint32_t byte_offset) {
    return m.guest_ram[REGISTER_FILE_BASE + byte_offset];
}

inline void set_reg_byte(MachineState& m, uint32_t byte_offset, uint8_t value) {
    if (byte_offset < 256)
        m.guest_ram[REGISTER_FILE_BASE + byte_offset] = value;
    else
        write_byte(m, REGISTER_FILE_BASE + byte_offset, value);
}

inline uint8_t flag(const MachineState& m, FlagOffset f) { return reg_byte(m, f); }
inline void set_flag(MachineState& m, FlagOffset f, uint8_t value) { set_reg_byte(m, f, value); }

// Slot of register n as an instruction field names it: the word register for
// any nonzero width, else the byte register (AL CL DL BL AH CH DH BH).
inline uint32_t register_operand_address(uint32_t n, uint8_t width_flag) {
    return width_flag ? REGISTER_FILE_BASE + 2 * n : REGISTER_FILE_BASE + (((n >> 2) + 2 * n) & 7);
}

}  // namespace tabula
