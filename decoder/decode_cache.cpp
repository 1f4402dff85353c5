// Filling the cache of decoded instructions.
#include "decoder/decode_cache.h"

#include "machine/decode_tables.h"

namespace tabula {
namespace {

constexpr uint32_t REGISTER_PAGE = REGISTER_FILE_BASE >> 8;

}  // namespace

void decode_and_remember(MachineState& m) {
    decode_instruction(m);
    const DecodedInstruction& d = m.decoded;
    const uint32_t first_page = d.fetch_pointer >> 8;
    const uint32_t last_page = (d.fetch_pointer + DECODED_SPAN - 1) >> 8;
    // Registers are written without the page check, so bytes that share
    // their page are never kept; nor is anything decoded while the tables
    // are read straight from guest memory.
    if (!m.tables.valid || first_page == REGISTER_PAGE || last_page == REGISTER_PAGE) return;

    CachedDecode& e = m.decode_cache.entry[d.fetch_pointer & (DECODE_CACHE_ENTRIES - 1)];
    e.key = (static_cast<uint64_t>(m.decode_cache.generation) << 32) | d.fetch_pointer;
    e.decoded = d;
    e.register_field = static_cast<uint32_t>(m.scratch_a);
    e.memory_operand = d.modrm_mod < 3;
    const AddressForm form = address_form(m, d.modrm_mod == 0 ? 4 : 0, d.modrm_rm);
    e.base_slot = register_slot(form.base_register);
    e.index_slot = register_slot(form.index_register);
    e.displacement_term = static_cast<uint16_t>(form.displacement_multiplier * static_cast<uint32_t>(d.displacement));
    e.segment_register = form.segment_register;
    m.watched_page[first_page] |= WATCH_DECODED;
    m.watched_page[last_page] |= WATCH_DECODED;

}

}  // namespace tabula
