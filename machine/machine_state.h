// The one record of the emulated machine: guest memory with the register
// file inside it, the port array, the instruction being decoded, the values
// that flags are derived from, the prefix state and the little device state
// of the run loop. Everything else in the emulator is a function over it.
#pragma once

#include <cstdint>

namespace tabula {

// Guest memory is 2 MiB although segment:offset reaches only 0x10FFEF: the
// BIOS image may extend past 1 MiB, and nothing ever wraps at 1 MiB.
constexpr uint32_t GUEST_RAM_BYTES = 0x200000;
constexpr uint32_t GUEST_ADDRESS_MASK = GUEST_RAM_BYTES - 1;

constexpr uint32_t REGISTER_FILE_BASE = 0xF0000;
constexpr uint32_t BIOS_LOAD_ADDRESS = 0xF0100;
constexpr uint32_t BIOS_MAX_BYTES = 0xF0000;
constexpr uint32_t TABLE_DIRECTORY_ADDRESS = 0xF0103;
constexpr uint32_t KEY_BUFFER_ADDRESS = 0x4A6;
constexpr uint32_t SECTOR_SHIFT = 9;
constexpr uint32_t PORT_COUNT = 0x10000;

// Table numbers 0-51 are the ones decoding reaches by number; their
// directory entries are kept decoded in the machine record (see
// decode_tables.h).
constexpr uint32_t CACHED_TABLES = 52;

constexpr uint8_t TIMER_VECTOR = 8;
constexpr uint8_t KEY_VECTOR = 7;
// The keyboard's bit in the interrupt mask port, as on a PC's interrupt
// controller: while it is set, keys stay with the host.
constexpr uint8_t KEYBOARD_MASK_BIT = 0x02;

// Word indexes of the register file, as instruction fields and the decode
// tables name them.
enum RegisterIndex : uint8_t {
    REG_AX = 0,
    REG_CX = 1,
    REG_DX = 2,
    REG_BX = 3,
    REG_SP = 4,
    REG_BP = 5,
    REG_SI = 6,
    REG_DI = 7,
    REG_ES = 8,
    REG_CS = 9,
    REG_SS = 10,
    REG_DS = 11,
    REG_ZERO_SLOT = 12,       // the absent register of an addressing form; stays 0
    REG_IMMEDIATE_SLOT = 13,  // immediate of the ALU-with-immediate forms
};

// Byte offsets of the flag bytes in the register file; flag i of the flags
// word order (CF PF AF ZF SF TF IF DF OF) sits at FLAG_CF + i.
enum FlagOffset : uint8_t {
    FLAG_CF = 40,
    FLAG_PF = 41,
    FLAG_AF = 42,
    FLAG_ZF = 43,
    FLAG_SF = 44,
    FLAG_TF = 45,
    FLAG_IF = 46,
    FLAG_DF = 47,
    FLAG_OF = 48,
};
constexpr int FLAG_COUNT = 9;

// Ports whose bytes the machine itself reads or changes.
enum MachinePort : uint16_t {
    PORT_DISPLAY_ENABLE = 0x0000,
    PORT_AUTO_CLEAR = 0x0020,
    PORT_INTERRUPT_MASK = 0x0021,
    PORT_AUTO_COUNTDOWN = 0x0040,
    PORT_DISPLAY_PAGE = 0x03B8,
    PORT_STATUS_TOGGLE = 0x03DA,
};

// What decoding found at CS:IP. Every field is set anew for each
// instruction; several handlers overwrite some of them on purpose.
struct DecodedInstruction {
    uint32_t fetch_pointer;    // linear CS*16+IP of the opcode byte
    uint8_t opcode;            // the opcode byte
    uint8_t opcode_low3;       // register number of the one-byte register forms
    uint8_t width_flag;        // 0 byte operation, any other value word operation
    uint8_t direction_bit;     // 1: the ModRM reg field names the destination
    uint8_t modrm_mod;         // 0-3
    uint8_t modrm_reg;         // 0-7; several groups reuse it as a sub-operation
    uint8_t modrm_rm;          // 0-7
    uint8_t attribute_row;     // row of the attribute tables; handlers may force one
    uint8_t group_id;          // handler group, table 8 at attribute_row
    uint8_t group_variant;     // per-row parameter, table 14 at attribute_row
    uint16_t segment_operand;  // word at offset 3: segment of far-pointer immediates
    int32_t operand0;          // word at offset 1, sign-extended
    int32_t displacement;      // ModRM displacement, sign-extended
    int32_t operand2;          // immediate after the ModRM bytes, sign-extended
    uint32_t rm_linear;        // the r/m operand: memory, or a register slot for mod 3
    uint32_t dest_linear;      // destination operand
    uint32_t source_linear;    // source operand
};

// The three values from which completion derives flags.
struct FlagInputs {
    uint32_t operand_before;  // destination before the operation
    uint32_t operand_other;   // the second operand (or a derived XOR)
    uint32_t result_value;    // the result, normally zero-extended to its width
};

class HostPlatform;
struct Translator;
struct TranslatorStats;

// The attributes of one row, as tables 8 and 14-20 give them.
struct RowAttributes {
    uint8_t group_id;
    uint8_t group_variant;
    uint8_t derive_szp;           // table 15
    uint8_t derive_af_of;         // table 16
    uint8_t clear_cf_of;          // table 17
    uint8_t base_length;          // table 18
    uint8_t width_length;         // table 19
    uint8_t displacement_length;  // table 20
};

// One addressing form of a mode: tables 0-3 (or 4-7) at one r/m value.
struct AddressForm {
    uint8_t base_register;
    uint8_t index_register;
    uint8_t displacement_multiplier;
    uint8_t segment_register;
};

// Copies of the tables that every instruction reads, kept equal to the
// guest bytes they come from: every write into a page that holds one of
// them (or the directory) is checked, and a write that lands on one
// rebuilds the copies. While `valid` is false (a table that wraps at the end
// of guest memory, or shares the register file's page, whose writes go
// unchecked), every lookup reads guest memory instead.
struct TableCopies {
    bool valid;
    uint8_t opcode_row[256];         // table 51
    RowAttributes row[256];          // tables 8, 14-20
    uint8_t parity[256];             // table 50
    bool true_parity;                // parity[i] is 1 for an even count of bits in i, else 0
    AddressForm address_form[2][8];  // [0] tables 0-3 (mod 1, 2), [1] tables 4-7 (mod 0)
};

// Decoding at one fetch address, kept so that the next execution there
// needs only the parts that depend on registers and prefixes. Every field
// but the operand addresses is what decode_instruction leaves for the bytes
// at the address and the tables now in force; a guest write over those
// bytes, or any change of the tables, drops it.
struct alignas(64) CachedDecode {  // one cache line each
    uint64_t key;                  // generation << 32 | fetch address; 0 never matches
    // The record as decoding left it. A register operand's addresses hold
    // for every run; a memory operand's are those of the first decoding,
    // formed again from the registers (load_cached_operands) where a
    // handler reads them.
    DecodedInstruction decoded;
    uint32_t register_field;  // slot named by the reg field at this width
    uint32_t base_slot;       // address registers of the memory operand
    uint32_t index_slot;
    uint16_t displacement_term;  // displacement times its multiplier
    uint8_t segment_register;    // default segment of the memory operand
    uint8_t memory_operand;      // mod is 0-2
};

// Direct-mapped by the low bits of the fetch address. 16 KiB of code
// without a collision covers the loops that matter; four times as many
// entries ran FreeDOS's boot no faster, as zeroing them cost what they saved.
constexpr uint32_t DECODE_CACHE_ENTRIES = 0x4000;
// Bytes decoding reads from the fetch address on: opcode, ModRM, two
// displacement and two immediate bytes.
constexpr uint32_t DECODED_SPAN = 6;

// The most common instruction forms run from the cache in one step each:
// the handler and completion of their group with everything that the bytes
// and tables decide worked out when the entry was made. A form holds while
// its entry does.
struct alignas(64) FusedForm {
    uint64_t key;              // the entry's key while it has a form; 0 for none
    RowAttributes row;         // completion's row, after the handler's changes
    uint8_t kind;              // FusedKind (decoder/fused_forms.h); 0 none
    uint8_t operation;         // ALU operation, INC/DEC step or loop form
    uint8_t width_flag;        // the width the handler works at
    uint8_t final_width;       // the width completion sees
    uint8_t memory_operand;    // the r/m operand is in memory
    uint8_t direction_bit;     // the reg field names the destination
    uint8_t segment_register;  // default segment of the memory operand
    uint8_t opcode;
    uint8_t condition_table;     // the jump's fourth term, the loop's tested flag
    uint8_t flag_rules;          // the row derives or clears any flag
    uint8_t completion_row;      // the row's number, for a completion after a table change
    uint8_t displacement_bytes;  // what completion counts of the ModRM displacement
    uint16_t ip_advance;         // everything added to IP but a taken jump
    uint16_t immediate;          // immediate, relative offset or stack adjustment
    uint16_t displacement_term;  // displacement times its multiplier
    // Register-file byte offsets: the address registers, the reg field's
    // operand and the register form of the r/m operand.
    uint16_t base_offset;
    uint16_t index_offset;
    uint16_t register_offset;
    uint16_t rm_offset;
    // The register-only forms' destination and source slots.
    uint16_t dest_offset;
    uint16_t source_offset;
    // Shifts by a count: whether CL holds it, and the row a zero count
    // completes by.
    uint8_t count_from_cl;
    uint8_t zero_count_row;
    // Conditional jumps: the register-file bytes of the first three flag
    // terms, and where the fourth table's term for the opcode lies.
    uint8_t condition_terms[3];
    uint32_t fourth_term_linear;
    // For a form that never jumps, its link: the current form at the address
    // after it, which a run of forms goes on with once this one has moved IP
    // on by its advance, or the cache's `unlinked` placeholder until a run
    // has found it. A link is made only across an advance of at most
    // DECODED_SPAN bytes, so the forms linked to a slot lie in the slots just
    // before it, where unlink_forms_to finds them when the slot's form stops
    // being current; a link never outlives the form it names.
    // For a jump, call or return, the form that ran after it the last time
    // (at first, the one at its target): only a guess, which its key
    // confirms or not.
    FusedForm* successor;
};

struct DecodeCache {
    CachedDecode entry[DECODE_CACHE_ENTRIES];
    FusedForm fused[DECODE_CACHE_ENTRIES];  // kept with the entry of the same index
    // The generation in the high half of every current key, raised to drop
    // every entry at once.
    uint64_t generation_key;
    // The successor of every form not linked yet: no key and kind 0, which
    // sends a run of forms to the lookup by address.
    FusedForm unlinked;
};
static_assert(sizeof(CachedDecode) == 64);
static_assert(sizeof(FusedForm) == 64);

// The key an entry for this fetch address carries while it is current.
inline uint64_t decode_key(const DecodeCache& cache, uint32_t fetch_pointer) {
    return cache.generation_key | fetch_pointer;
}
// Before the form in `slot` stops being current (dropped or replaced; a new
// generation makes every form stale at once, and a stale form never runs,
// so its links are never followed): no form may stay linked to it.
inline void unlink_forms_to(DecodeCache& cache, uint32_t slot) {
    const FusedForm* target = &cache.fused[slot];
    for (uint32_t back = 1; back <= DECODED_SPAN; ++back) {
        FusedForm& before = cache.fused[(slot - back) & (DECODE_CACHE_ENTRIES - 1)];
        if (before.successor == target) before.successor = &cache.unlinked;
    }
}
// Whether a form's key is current in some address's entry.
inline bool key_is_current(const DecodeCache& cache, uint64_t key) {
    return key != 0 && (key >> 32) == (cache.generation_key >> 32);
}
inline CachedDecode& decode_entry(DecodeCache& cache, uint32_t fetch_pointer) {
    return cache.entry[fetch_pointer & (DECODE_CACHE_ENTRIES - 1)];
}
inline const CachedDecode& decode_entry(const DecodeCache& cache, uint32_t fetch_pointer) {
    return cache.entry[fetch_pointer & (DECODE_CACHE_ENTRIES - 1)];
}

// Writes are watched by pages of 256 bytes. The register file's page is
// written unchecked (registers are stored straight into their slots), so
// nothing derived from guest bytes may come from it.
constexpr uint32_t WATCH_PAGE_SHIFT = 8;
constexpr uint32_t REGISTER_FILE_PAGE = REGISTER_FILE_BASE >> WATCH_PAGE_SHIFT;

// What a page's byte in MachineState::watched_page says: a guest write into
// that page must be checked against the table copies, the decode cache, or
// both.
enum PageWatch : uint8_t {
    WATCH_TABLES = 1,
    WATCH_DECODED = 2,
    WATCH_RECORD = 4,  // send every write through the check, to be recorded (WrittenPages)
    // The register file's own page: the stages store there unchecked, but a
    // fused form's plain store must not land there, as a write into the
    // flags or CS concerns a run of forms.
    WATCH_REGISTER_FILE = 8,
    // Bytes of translated blocks (translator/): a write into them drops the
    // blocks they belong to.
    WATCH_TRANSLATED = 16,
};

// Where a check that runs two machines side by side keeps the pages one of
// them has written: every write that passes the check (write_watched,
// note_guest_write_range) while MachineState::written_pages is set. A
// machine whose pages are all marked WATCH_RECORD records every write but
// the register stores into the register file's own page. Past CAPACITY
// pages the list is given up as too long: the check then compares all.
struct WrittenPages {
    static constexpr uint32_t CAPACITY = 64;
    uint32_t count;  // pages listed; above CAPACITY, too many to list
    uint16_t page[CAPACITY];

    bool overflowed() const { return count > CAPACITY; }
    void mark(uint32_t linear, uint32_t bytes) {
        const uint32_t first = linear >> WATCH_PAGE_SHIFT;
        const uint32_t last = (linear + bytes - 1) >> WATCH_PAGE_SHIFT;
        for (uint32_t p = first; p <= last && !overflowed(); ++p) {
            const auto listed = static_cast<uint16_t>(p & (GUEST_ADDRESS_MASK >> WATCH_PAGE_SHIFT));
            bool known = false;
            for (uint32_t i = count; i-- > 0 && !known;) known = page[i] == listed;
            if (known) continue;
            if (count < CAPACITY) page[count] = listed;
            ++count;
        }
    }
};

struct MachineState {
    uint8_t guest_ram[GUEST_RAM_BYTES];
    // One spare byte past the last port, so a word access at 0xFFFF stays
    // inside the array.
    uint8_t port_space[PORT_COUNT + 1];

    uint16_t instruction_pointer;
    DecodedInstruction decoded;
    FlagInputs flag_inputs;

    // Per-instruction temporary: decoding leaves the reg field's operand
    // address in it; the flags-word handlers work in it.
    int32_t scratch_a;

    // Prefix state. The two countdowns sit side by side so that decoding
    // can see with one load that neither is running.
    uint8_t segment_override_countdown;
    uint8_t repeat_prefix_countdown;
    uint8_t repeat_mode;        // 0 repeat while not equal, 1 while equal
    uint16_t override_segment;  // word index of the overriding segment register

    // Run loop and devices.
    uint16_t step_counter;    // instructions modulo 65536; wrap = tick
    int32_t tick_pending;     // a timer interrupt is due
    int32_t disk_handles[3];  // 0 hard disk, 1 floppy, 2 BIOS image
    HostPlatform* host;       // the world outside; never null while running

    // The directory entries of tables 0-51 as the guest bytes at
    // TABLE_DIRECTORY_ADDRESS hold them now: every write into the directory
    // refreshes them, so a lookup sees a changed entry at once.
    uint32_t table_base[CACHED_TABLES];
    TableCopies tables;
    // Per page of 256 bytes, PageWatch bits: the page holds the directory
    // or a copied table, or bytes of a cached decoding.
    uint8_t watched_page[GUEST_RAM_BYTES >> 8];
    // One bit per guest byte: a cached decoding or a block was decoded from
    // it since the machine started. A write into a page watched for nothing
    // else that reaches no such byte changes no decoding and no block: data
    // beside code is stored as if unwatched.
    uint8_t code_byte[GUEST_RAM_BYTES / 8];
    DecodeCache decode_cache;

    WrittenPages* written_pages;  // null but during such a check

    // Whether the run loops translate blocks of guest code (translator/);
    // the translator itself, while a loop runs with it; and where a loop
    // adds up what its translator did, when someone asks.
    bool translate_blocks;
    Translator* translator;
    TranslatorStats* translator_report;
    // Set when a block is dropped or the tables change: the block running
    // leaves after the instruction that did it.
    bool blocks_dropped;
    // A run of fused forms stopped at a jump back (a loop's head, most
    // likely): the run loop asks the translator there although a form is
    // current, so that loops made only of forms become blocks too.
    bool block_wanted_next;
    // The passes a block's repeated move ran besides the one instruction
    // the block counts it as, for the block to add to its count.
    uint32_t block_extra_passes;
    // The most passes a block's repeated move may run: what the block's
    // instructions leave of the most it and the blocks before it may run.
    uint32_t block_passes_room;

    // Set by the host layer to end the run from outside the guest (the
    // window's close button, the console's reserved quit key, the end of
    // input while the guest waits for a key).
    bool stop_requested;
    int stop_status;
    // The exit status of a run that ends at linear 0: 0 unless the guest
    // asked for another through the host service.
    uint8_t exit_status;
};

}  // namespace tabula
