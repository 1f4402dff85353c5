// Filling the cache of decoded instructions.
#include "decoder/decode_cache.h"

#include "decoder/fused_forms.h"
#include "machine/decode_tables.h"

namespace tabula {

void decode_and_remember(MachineState& m) {
    decode_instruction(m);
    const DecodedInstruction& d = m.decoded;
    const uint32_t first_page = d.fetch_pointer >> WATCH_PAGE_SHIFT;
    const uint32_t last_page = (d.fetch_pointer + DECODED_SPAN - 1) >> WATCH_PAGE_SHIFT;
    // Registers are written without the page check, so bytes that share
    // their page are never kept; nor is anything decoded while the tables
    // are read straight from guest memory.
    if (!m.tables.valid || first_page == REGISTER_FILE_PAGE || last_page == REGISTER_FILE_PAGE) return;

    CachedDecode& e = decode_entry(m.decode_cache, d.fetch_pointer);
    e.key = decode_key(m.decode_cache, d.fetch_pointer);
    e.decoded = d;
    e.register_field = static_cast<uint32_t>(m.scratch_a);
    e.memory_operand = d.modrm_mod < 3;
    const AddressForm form = address_form(m, d.modrm_mod == 0 ? 4 : 0, d.modrm_rm);
    e.base_slot = register_slot(form.base_register);
    e.index_slot = register_slot(form.index_register);
    e.displacement_term = static_cast<uint16_t>(form.displacement_multiplier * static_cast<uint32_t>(d.displacement));
    e.segment_register = form.segment_register;
    FusedForm& fused = fused_form(m.decode_cache, d.fetch_pointer);
    // A link to the form it replaces must not hold.
    if (key_is_current(m.decode_cache, fused.key))
        unlink_forms_to(m.decode_cache, d.fetch_pointer & (DECODE_CACHE_ENTRIES - 1));
    plan_fused_form(m, e, fused);
    // A jump's first guess at what follows is its target (or the
    // instruction after it); any other form starts unlinked.
    fused.successor = form_may_jump(fused.kind) ? &fused_form(m.decode_cache, d.fetch_pointer + fused.ip_advance)
                                                : &m.decode_cache.unlinked;
    m.watched_page[first_page] |= WATCH_DECODED;
    m.watched_page[last_page] |= WATCH_DECODED;
    mark_code_bytes(m, d.fetch_pointer, d.fetch_pointer + DECODED_SPAN);
}

}  // namespace tabula
