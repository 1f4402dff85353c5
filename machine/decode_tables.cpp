// The cached table directory and the copies of the tables every instruction
// reads, the watch on the guest pages they and cached decodings come from,
// and what a write into a watched page drops.
#include "machine/decode_tables.h"

#include <bit>
#include <cstring>

#if TABULA_TRANSLATOR
#include "translator/translator.h"
#endif

namespace tabula {
namespace {

constexpr uint32_t PAGE_SHIFT = WATCH_PAGE_SHIFT;
constexpr uint32_t DIRECTORY_BYTES = 4 * CACHED_TABLES;

struct CopiedTable {
    uint8_t table;
    uint16_t length;
};

// Every table that TableCopies holds, with the index range decoding uses,
// and the first three terms of the jump conditions, which fused forms take
// when they are planned.
constexpr CopiedTable COPIED_TABLES[] = {
    {0, 8},
    {1, 8},
    {2, 8},
    {3, 8},
    {4, 8},
    {5, 8},
    {6, 8},
    {7, 8},
    {TABLE_GROUP, 256},
    {TABLE_VARIANT, 256},
    {TABLE_DERIVE_SZP, 256},
    {TABLE_DERIVE_AF_OF, 256},
    {TABLE_CLEAR_CF_OF, 256},
    {TABLE_BASE_LENGTH, 256},
    {TABLE_WIDTH_LENGTH, 256},
    {TABLE_DISPLACEMENT_LENGTH, 256},
    {TABLE_PARITY, 256},
    {TABLE_OPCODE_ROW, 256},
    {TABLE_CONDITION_TERM1, 8},
    {TABLE_CONDITION_TERM2, 8},
    {TABLE_CONDITION_TERM3, 8},
};

bool overlaps(uint32_t start, uint32_t length, uint32_t other_start, uint32_t other_length) {
    return start < other_start + other_length && other_start < start + length;
}

void watch(MachineState& m, uint32_t start, uint32_t length) {
    for (uint32_t page = start >> PAGE_SHIFT; page <= (start + length - 1) >> PAGE_SHIFT; ++page)
        m.watched_page[page] |= WATCH_TABLES;
}

void fill_copies(MachineState& m) {
    TableCopies& t = m.tables;
    t.true_parity = true;
    for (uint32_t i = 0; i < 256; ++i) {
        t.opcode_row[i] = table_byte(m, TABLE_OPCODE_ROW, i);
        t.parity[i] = table_byte(m, TABLE_PARITY, i);
        t.true_parity = t.true_parity && t.parity[i] == (std::popcount(i) % 2 == 0 ? 1 : 0);
        t.row[i] = {table_byte(m, TABLE_GROUP, i),        table_byte(m, TABLE_VARIANT, i),
                    table_byte(m, TABLE_DERIVE_SZP, i),   table_byte(m, TABLE_DERIVE_AF_OF, i),
                    table_byte(m, TABLE_CLEAR_CF_OF, i),  table_byte(m, TABLE_BASE_LENGTH, i),
                    table_byte(m, TABLE_WIDTH_LENGTH, i), table_byte(m, TABLE_DISPLACEMENT_LENGTH, i)};
    }
    for (uint32_t set = 0; set < 2; ++set)
        for (uint32_t rm = 0; rm < 8; ++rm)
            t.address_form[set][rm] = {table_byte(m, 4 * set + TABLE_EA_BASE_REGISTER, rm),
                                       table_byte(m, 4 * set + TABLE_EA_INDEX_REGISTER, rm),
                                       table_byte(m, 4 * set + TABLE_EA_DISPLACEMENT, rm),
                                       table_byte(m, 4 * set + TABLE_EA_SEGMENT, rm)};
}

// Every cached decoding was made with the tables as they were.
void forget_all_decoded(MachineState& m) {
    constexpr uint64_t ONE_GENERATION = uint64_t{1} << 32;
    DecodeCache& cache = m.decode_cache;
    cache.generation_key += ONE_GENERATION;
    if (cache.generation_key == 0) {
        for (CachedDecode& e : cache.entry) e.key = 0;
        for (FusedForm& f : cache.fused) f.key = 0;
        cache.generation_key = ONE_GENERATION;
    }
#if TABULA_TRANSLATOR
    if (m.translator) translator_forget_all(m);
#endif
}

// Drops the cached decodings that read any of the written bytes: those
// starting up to DECODED_SPAN - 1 bytes before them.
void forget_decoded(MachineState& m, uint32_t linear, uint32_t count) {
    DecodeCache& cache = m.decode_cache;
    if (count >= DECODE_CACHE_ENTRIES) {
        forget_all_decoded(m);
        return;
    }
    const uint32_t first = linear >= DECODED_SPAN - 1 ? linear - (DECODED_SPAN - 1) : 0;
    for (uint32_t at = first; at < linear + count; ++at) {
        CachedDecode& e = decode_entry(cache, at);
        if (e.key == decode_key(cache, at)) {
            e.key = 0;
            const uint32_t slot = at & (DECODE_CACHE_ENTRIES - 1);
            if (key_is_current(cache, cache.fused[slot].key)) unlink_forms_to(cache, slot);
            cache.fused[slot].key = 0;
        }
    }
}

bool pages_watched(const MachineState& m, uint32_t linear, uint32_t count, uint8_t watch) {
    for (uint32_t page = linear >> PAGE_SHIFT; page <= (linear + count - 1) >> PAGE_SHIFT; ++page)
        if (m.watched_page[page & (GUEST_ADDRESS_MASK >> PAGE_SHIFT)] & watch) return true;
    return false;
}

}  // namespace

void refresh_table_cache(MachineState& m) {
    for (uint32_t table = 0; table < CACHED_TABLES; ++table) m.table_base[table] = read_directory_entry(m, table);
    forget_all_decoded(m);
    // The code bytes' marks stay: marking more than is cached only sends a
    // write the long way, and clearing them here would cost every table
    // write a pass over all of them.
    for (uint8_t& page : m.watched_page) page &= WATCH_RECORD;  // a check's marks stay
    m.watched_page[REGISTER_FILE_PAGE] |= WATCH_REGISTER_FILE;
    watch(m, TABLE_DIRECTORY_ADDRESS, DIRECTORY_BYTES);
    bool copyable = true;
    for (const CopiedTable& c : COPIED_TABLES) {
        uint32_t start = m.table_base[c.table];
        // A table that wraps at the end of guest memory, or that shares the
        // page of the register file (whose writes are not checked), is read
        // from guest memory at every lookup instead.
        if (start > GUEST_RAM_BYTES - c.length || overlaps(start, c.length, REGISTER_FILE_PAGE << PAGE_SHIFT, 256))
            copyable = false;
    }
    m.tables.valid = copyable;
    if (!copyable) return;
    for (const CopiedTable& c : COPIED_TABLES) watch(m, m.table_base[c.table], c.length);
    fill_copies(m);
}

static void watched_page_written(MachineState& m, uint32_t linear, uint32_t count) {
    if (pages_watched(m, linear, count, WATCH_DECODED)) forget_decoded(m, linear, count);
#if TABULA_TRANSLATOR
    if (m.translator && pages_watched(m, linear, count, WATCH_TRANSLATED)) translator_forget_range(m, linear, count);
#endif
    if (!pages_watched(m, linear, count, WATCH_TABLES)) return;
    bool relevant = overlaps(linear, count, TABLE_DIRECTORY_ADDRESS, DIRECTORY_BYTES);
    if (m.tables.valid)
        for (const CopiedTable& c : COPIED_TABLES)
            relevant = relevant || overlaps(linear, count, m.table_base[c.table], c.length);
    if (relevant) refresh_table_cache(m);
}

bool write_reaches_watched(const MachineState& m, uint32_t linear, uint32_t count, uint8_t watch) {
    if ((watch & ~(WATCH_DECODED | WATCH_TRANSLATED | WATCH_REGISTER_FILE)) != 0) return true;
    const uint32_t last = (linear + count - 1) & GUEST_ADDRESS_MASK;
    return ((m.code_byte[linear >> 3] >> (linear & 7)) | (m.code_byte[last >> 3] >> (last & 7))) & 1;
}

void write_watched(MachineState& m, uint32_t linear, uint16_t value, uint32_t count) {
    if (m.written_pages) m.written_pages->mark(linear, count);
    std::memcpy(m.guest_ram + linear, &value, count);
    watched_page_written(m, linear, count);
}

void note_guest_write_range(MachineState& m, uint32_t linear, uint32_t count) {
    if (count == 0) return;
    if (m.written_pages) m.written_pages->mark(linear, count);
    if (pages_watched(m, linear, count, WATCH_TABLES | WATCH_DECODED | WATCH_TRANSLATED))
        watched_page_written(m, linear, count);
}

}  // namespace tabula
