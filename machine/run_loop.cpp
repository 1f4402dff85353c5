// The fetch-execute loop: the stop test at linear 0, then the five stages of
// every instruction in their fixed order.
#include <algorithm>
#include <cstdint>

#include "decoder/complete.h"
#include "decoder/decode_cache.h"
#include "decoder/decoder.h"
#include "decoder/fused_forms.h"
#include "groups/handlers.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"
#if TABULA_TRANSLATOR
#include "translator/translator.h"
#endif

namespace tabula {

void execute_decoded(MachineState& m) {
    dispatch_group(m);
    complete_instruction(m);
    count_instruction(m);
    deliver_interrupts(m);
}

void step_instruction(MachineState& m) {
    decode_instruction(m);
    execute_decoded(m);
}

namespace {

// The passes of a repeated string instruction after its first, at most
// `limit` of them, while each is an ordinary pass: the decoding at the
// opcode still cached, no tick due (so no host callback and no display), no
// stop asked for. Such a pass differs from any other only in what needs no
// redoing: its bytes and tables are unchanged, so decoding leaves the same
// fields but for the operand addresses, which string handlers do not use;
// and no interrupt may follow it, as the repeat countdown is in force. The
// handler and completion run as always, so registers, memory (with its
// write checks), flags, IP and the countdowns are those of the full stages.
// Returns the passes run; each counts as an instruction.
uint64_t repeat_string_passes(MachineState& m, uint64_t limit) {
    DecodedInstruction& d = m.decoded;
    const uint32_t p = d.fetch_pointer;
    const CachedDecode& e = decode_entry(m.decode_cache, p);
    const bool moves = d.group_id == MOVE_STRING;
    uint64_t done = 0;
    while (done < limit) {
        // The pass just done must have gone back onto its opcode with the
        // repeat prefix raised again; it may also have written CS or IP's
        // neighbours, or the bytes or tables it was decoded from.
        const uint32_t next = linear_address(reg16(m, REG_CS), m.instruction_pointer);
        if (next != p || m.repeat_prefix_countdown != 2 || m.stop_requested || m.step_counter == 0xFFFF ||
            e.key != decode_key(m.decode_cache, p))
            break;
        // The passes that would only move or compare elements, at once; the
        // one after them runs in full, and a tick stays a full pass's work.
        const uint64_t room = std::min<uint64_t>(0xFFFEu - m.step_counter, limit - done - 1);
        const uint32_t bulk = repeat_in_bulk(m, d.group_id, d.group_variant, d.width_flag, static_cast<uint32_t>(room));
        m.step_counter = static_cast<uint16_t>(m.step_counter + bulk);
        m.port_space[PORT_AUTO_COUNTDOWN] = static_cast<uint8_t>(m.port_space[PORT_AUTO_COUNTDOWN] - bulk);
        done += bulk;

        d.attribute_row = e.decoded.attribute_row;  // compare_string forces its own
        step_decoding_counters(m);
        if (moves)
            move_string(m);
        else
            compare_string(m);
        complete_instruction(m);
        m.step_counter = static_cast<uint16_t>(m.step_counter + 1);
        ++done;
    }
    return done;
}

// Decoding's port steps and the tick counter for `instructions` that ran
// with no tick among them and nothing reading either in between.
void step_counters_at_once(MachineState& m, uint64_t instructions) {
    m.port_space[PORT_AUTO_CLEAR] = 0;
    m.port_space[PORT_AUTO_COUNTDOWN] = static_cast<uint8_t>(m.port_space[PORT_AUTO_COUNTDOWN] - instructions);
    m.step_counter = static_cast<uint16_t>(m.step_counter + instructions);
}

// The form current for `key` (the generation and the next fetch address),
// or null if none is.
[[gnu::always_inline]] inline FusedForm* form_at(FusedForm* forms, uint64_t key) {
    FusedForm* found = &forms[static_cast<uint32_t>(key) & (DECODE_CACHE_ENTRIES - 1)];
    return found->key == key ? found : nullptr;
}

// As form_at after the jump, call or return `form`: first the form that
// followed it last time, which needs no address arithmetic to find, so
// that the next form's fields do not wait on this one's IP; else the lookup
// by address, whose hit becomes the guess for next time.
[[gnu::always_inline]] inline FusedForm* form_after_jump(FusedForm* forms, FusedForm& form, uint64_t key) {
    FusedForm* found = form.successor;
    if (found->key != key) [[unlikely]] {
        found = form_at(forms, key);
        if (found == nullptr) return nullptr;
        form.successor = found;
    }
    return found;
}

// Links to `next`, the current form at linear `at`, the unlinked forms
// that end right before it: the one that just ran is among them, found by
// its advance rather than kept in a register through every form of a run.
// Any other is as sound a link, being current and followed only when IP
// lands on `at`.
void link_forms_before(DecodeCache& cache, uint64_t generation, uint32_t at, FusedForm& next) {
    for (uint32_t back = 1; back <= DECODED_SPAN; ++back) {
        FusedForm& before = fused_form(cache, at - back);
        if (before.key == (generation | (at - back)) && before.ip_advance == back &&
            before.successor == &cache.unlinked && !form_may_jump(before.kind))
            before.successor = &next;
    }
}

// Every form kind, in a macro call each, for the run's dispatch table.
// clang-format off
#define TABULA_KINDS_FROM(M, high)                                                                \
    M(0x##high##0) M(0x##high##1) M(0x##high##2) M(0x##high##3) M(0x##high##4) M(0x##high##5)     \
    M(0x##high##6) M(0x##high##7) M(0x##high##8) M(0x##high##9) M(0x##high##A) M(0x##high##B)     \
    M(0x##high##C) M(0x##high##D) M(0x##high##E) M(0x##high##F)
#define TABULA_EVERY_KIND(M)                                                                      \
    TABULA_KINDS_FROM(M, 0) TABULA_KINDS_FROM(M, 1) TABULA_KINDS_FROM(M, 2) TABULA_KINDS_FROM(M, 3) \
    TABULA_KINDS_FROM(M, 4) TABULA_KINDS_FROM(M, 5) TABULA_KINDS_FROM(M, 6) TABULA_KINDS_FROM(M, 7) \
    TABULA_KINDS_FROM(M, 8) TABULA_KINDS_FROM(M, 9) TABULA_KINDS_FROM(M, A) TABULA_KINDS_FROM(M, B) \
    TABULA_KINDS_FROM(M, C) TABULA_KINDS_FROM(M, D) TABULA_KINDS_FROM(M, E) TABULA_KINDS_FROM(M, F)
// clang-format on
static_assert(FORM_AFTER_MOVE_STRING <= 0x100);

// The jumps after which a run of forms stops where they went back, for the
// translator to look there: all but the returns, which go back to their
// caller's next instruction wherever the function lies.
constexpr bool ends_run_at_loop(uint8_t kind) {
    return form_may_jump(kind) && kind != FORM_RETURN_NEAR && kind != FORM_RETURN_FAR;
}

// Fused forms one after another, from the fetch pointer, while each is
// current and ordinary: up to `limit` instructions, never as many as would
// bring the tick. Run only while no prefix countdown is running and no
// interrupt is due (no tick pending, or IF clear); then nothing between two
// such instructions has anything to do but step decoding's counters and the
// tick counter, which nothing in a fused form reads (no form does port I/O,
// none calls the host): so those steps are made once for the whole run, and
// finding the next form is all that is left between instructions (no form
// is kept at linear 0, so a missing form there leaves the stop to the
// loop). After a form that never jumps, kept IP from wrapping and changed
// nothing that forms depend on, that is the form linked to it, with no test
// at all, as a link is dropped with the form it names; an unlinked form
// sends the run to the lookup by address, whose hit becomes its link.
// After a jump it is the form that followed it last time, or the one at
// the address, whichever its key shows current.
// The stop flag only changes in host callbacks, which none of these
// instructions makes. A form that sets IF while a tick is pending ends the
// run after it. So does one that leaves a countdown (a prefix, LEA), but
// for a repeat prefix right before a repeated move that runs whole: then
// the instruction after the move, if it has a current form, has its
// decoding step the repeat countdown (the last pass leaves it at 1) and the
// run goes on with it. Returns the instructions run, 0 if the first has no
// current form.
//
// Each kind has its own copy of the step to the next form, ending in a jump
// through the dispatch table: no way back to a shared head, and one indirect
// jump per kind, which the host predicts from the kind it follows. IP is
// kept in a local for the run, which the forms read and move on, and stored
// in the machine when the run ends; CS's base likewise, read again after
// each form that may write memory.
template <bool TickPending>
uint64_t run_fused_forms(MachineState& m, uint64_t limit) {
#define TABULA_KIND_LABEL(k) &&form_##k,
    static const void* const dispatch[0x100] = {TABULA_EVERY_KIND(TABULA_KIND_LABEL)};
#undef TABULA_KIND_LABEL
    const uint64_t room = std::min<uint64_t>(limit, 0xFFFFu - m.step_counter);
    DecodeCache& cache = m.decode_cache;
    FusedForm* const forms = cache.fused;
    uint32_t p = m.decoded.fetch_pointer;
    // The count of instructions left steps down after each one, so that
    // the test for the next is the step itself.
    uint64_t left = room;
    // Only forms that may write memory can change the generation; after
    // the others it stays in a register.
    uint64_t generation = cache.generation_key;
    uint16_t ip = m.instruction_pointer;
    uint32_t code_base = linear_address(reg16(m, REG_CS), 0);
    // With a translator, a repeat prefix ends the run before it unless the
    // run began there: a block may hold its repeated move.
    const bool stops_at_repeat = m.translator != nullptr;
    // So does a jump back, where the translator counts its visits.
    const bool stops_at_loops = m.translator != nullptr;
    FusedForm* f = &forms[p & (DECODE_CACHE_ENTRIES - 1)];
    if (left == 0 || f->key != (generation | p)) return 0;
    goto* dispatch[f->kind];

    // After the form of kind `k`, what it leaves for the run. Kind 0 is
    // the placeholder of a form not linked yet; a kind no form has ends
    // the run.
#define TABULA_KIND_STEP(k)                                                                                 \
    form_##k : if constexpr (k == FORM_NONE) goto link_to_next;                                             \
    else if constexpr (k >= FORM_AFTER_MOVE_STRING) goto run_done;                                          \
    else {                                                                                                  \
        if constexpr (k == FORM_REPEAT_PREFIX)                                                              \
            if (stops_at_repeat && left != room) goto run_done;                                             \
        [[maybe_unused]] const uint32_t from = code_base + ip;                                              \
        const FormOutcome outcome = execute_fused_form<k>(m, *f, generation, ip);                           \
        /* Moved on by its advance alone, with every form as it was: */                                     \
        /* the form it links to is the next. */                                                             \
        if (!form_may_jump(k) && outcome == RUN_GOES_ON_IF_KEPT && ip >= f->ip_advance) [[likely]] {        \
            if (--left == 0) goto run_done;                                                                 \
            f = f->successor;                                                                               \
            goto* dispatch[f->kind];                                                                        \
        }                                                                                                   \
        if (outcome != RUN_GOES_ON_IF_KEPT) {                                                               \
            generation = cache.generation_key;                                                              \
            code_base = linear_address(reg16(m, REG_CS), 0);                                                \
        }                                                                                                   \
        p = code_base + ip;                                                                                 \
        if (outcome == RUN_ENDS) [[unlikely]]                                                               \
            goto after_countdown_left;                                                                      \
        if (TickPending && outcome == RUN_GOES_ON && flag(m, FLAG_IF)) {                                    \
            --left;                                                                                         \
            goto run_done; /* delivered after it by the loop */                                             \
        }                                                                                                   \
        if (--left == 0) goto run_done;                                                                     \
        if constexpr (ends_run_at_loop(k))                                                                  \
            if (stops_at_loops && p <= from) {                                                              \
                m.block_wanted_next = true;                                                                 \
                goto run_done;                                                                              \
            }                                                                                               \
        f = form_may_jump(k) ? form_after_jump(forms, *f, generation | p) : form_at(forms, generation | p); \
        if (f == nullptr) goto run_done;                                                                    \
        goto* dispatch[f->kind];                                                                            \
    }
    TABULA_EVERY_KIND(TABULA_KIND_STEP)
#undef TABULA_KIND_STEP

link_to_next:
    // The form that ran was not linked yet: the form now at IP becomes its
    // link.
    p = code_base + ip;
    f = form_at(forms, generation | p);
    if (f == nullptr) goto run_done;
    link_forms_before(cache, generation, p, *f);
    goto* dispatch[f->kind];

after_countdown_left:
    // A prefix or LEA: the run goes on only through a repeated move.
    --left;
    if (f->kind != FORM_REPEAT_PREFIX || left == 0) goto run_done;
    f = form_at(forms, generation | p);
    if (f == nullptr) goto run_done;
    m.instruction_pointer = ip;
    left -= repeated_move(m, *f, left);
    // Passes left over, or none run, go to the stages.
    if (m.repeat_prefix_countdown != PREFIX_COUNTDOWN - 1) goto run_done;
    ip = m.instruction_pointer;
    if (left == 0) goto run_done;
    code_base = linear_address(reg16(m, REG_CS), 0);
    p = code_base + ip;
    generation = cache.generation_key;
    f = form_at(forms, generation | p);
    if (f == nullptr) goto run_done;
    m.repeat_prefix_countdown = 0;  // no override: the run began with none
    goto* dispatch[f->kind];

run_done:
    m.instruction_pointer = ip;
    const uint64_t done = room - left;
    if (done) step_counters_at_once(m, done);
    return done;
}
#undef TABULA_EVERY_KIND
#undef TABULA_KINDS_FROM

// As repeated_move, for the instruction at the fetch pointer, with
// decoding's counters and the tick stepped for the passes.
uint64_t run_repeated_move(MachineState& m, uint64_t limit) {
    const uint32_t p = m.decoded.fetch_pointer;
    const FusedForm& f = fused_form(m.decode_cache, p);
    if (f.key != decode_key(m.decode_cache, p)) return 0;
    const uint32_t passes = repeated_move(m, f, std::min<uint64_t>(limit, 0xFFFFu - m.step_counter));
    if (passes) step_counters_at_once(m, passes);
    return passes;
}

// As step_instruction, decoding through the cache (or running the entry's
// fused form, or a run of them, with the interrupt that may follow the
// last, or a short repeated move whole), and going on with the passes of a
// repeated string instruction, up to `limit` instructions in all (at least
// one); returns how many ran. Only the loops use it: they start by
// refreshing the tables, which drops every cached decoding, so bytes a
// caller put into guest memory directly are decoded afresh.
[[gnu::always_inline]] inline uint64_t step_cached(MachineState& m, uint64_t limit) {
    if (prefix_countdowns_idle(m)) {
        uint64_t run = 0;
#if TABULA_TRANSLATOR
        // Translated blocks first where no form is current, where a repeat
        // prefix's is, and after a jump back (a run of forms stops at all
        // three); else a run of forms. Where a block leaves off, the
        // translator has looked already.
        const bool wanted = m.block_wanted_next;
        m.block_wanted_next = false;
        if (m.translator != nullptr && !(m.tick_pending & flag(m, FLAG_IF))) {
            const FusedForm* f = form_at(m.decode_cache.fused, m.decode_cache.generation_key | m.decoded.fetch_pointer);
            if (wanted || f == nullptr || f->kind == FORM_REPEAT_PREFIX) run = run_translated(m, limit);
        }
#endif
        if (run == 0) {
            if (m.tick_pending == 0)
                run = run_fused_forms<false>(m, limit);
            else if (!flag(m, FLAG_IF))
                run = run_fused_forms<true>(m, limit);
        }
        if (run) {
            if (m.tick_pending) deliver_interrupts(m);
            return run;
        }
    }
    if (run_fused_form(m)) {
        count_instruction(m);
        deliver_interrupts(m);
        return 1;
    }
    if (m.repeat_prefix_countdown) {
        const uint64_t passes = run_repeated_move(m, limit);
        if (passes) return passes;
    }
    decode_cached(m);
    execute_decoded(m);
    const uint8_t group = m.decoded.group_id;
    if ((group == MOVE_STRING || group == COMPARE_STRING) && m.repeat_prefix_countdown == 2 && limit > 1)
        return 1 + repeat_string_passes(m, limit - 1);
    return 1;
}

}  // namespace

// The passes of a repeated MOVS or STOS at once (a few compiled for the
// form's kind, else repeat_move_passes), when each pass would land back on
// the opcode and keep the countdowns as they are now: the repeat countdown
// fresh from the prefix, an override countdown likewise or none, and a row
// of one byte that sets no flag. Then the passes differ only in their
// elements. If the last one ran, it ended the instruction: the countdowns
// step down once and it completes; otherwise IP and the countdowns stay for
// the next pass. No interrupt may follow a pass, a countdown being in
// force, and none calls the host.
uint32_t repeated_move(MachineState& m, const FusedForm& f, uint64_t limit) {
    if (f.kind < FORM_MOVE_STRING || f.kind >= FORM_AFTER_MOVE_STRING || f.ip_advance != 1 || f.flag_rules ||
        m.repeat_prefix_countdown != PREFIX_COUNTDOWN || m.segment_override_countdown == 1)
        return 0;
    if (m.segment_override_countdown == 0) {
        // A few passes, compiled for the form's variant and width.
        uint32_t passes = 0;
        switch (f.kind) {
        case alu_register_form(FORM_MOVE_STRING_PLAIN, 0, false): passes = repeat_few_moves<0, 0>(m, limit); break;
        case alu_register_form(FORM_MOVE_STRING_PLAIN, 0, true): passes = repeat_few_moves<0, 1>(m, limit); break;
        case alu_register_form(FORM_MOVE_STRING_PLAIN, SOURCE_IS_ACCUMULATOR, false):
            passes = repeat_few_moves<SOURCE_IS_ACCUMULATOR, 0>(m, limit);
            break;
        case alu_register_form(FORM_MOVE_STRING_PLAIN, SOURCE_IS_ACCUMULATOR, true):
            passes = repeat_few_moves<SOURCE_IS_ACCUMULATOR, 1>(m, limit);
            break;
        default: break;
        }
        if (passes) {
            // Its writes were plain.
            m.repeat_prefix_countdown = PREFIX_COUNTDOWN - 1;
            complete_register_form(m, f, m.instruction_pointer);
            return passes;
        }
    }
    const uint64_t generation = m.decode_cache.generation_key;
    bool ended = false;
    const uint32_t passes = repeat_move_passes(m, f.operation, f.width_flag,
                                               static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFu)), ended);
    if (ended) {
        m.repeat_prefix_countdown = PREFIX_COUNTDOWN - 1;
        if (m.segment_override_countdown) --m.segment_override_countdown;
        complete_fused_form(m, f, generation, m.instruction_pointer);
    }
    return passes;
}

uint64_t run_loop_step(MachineState& m, uint64_t limit, int& status) {
    if (limit == 0 || !ready_to_fetch(m, status)) return 0;
    return step_cached(m, limit);
}

int continue_for(MachineState& m, uint64_t budget, uint64_t* executed) {
#if TABULA_TRANSLATOR
    TranslatorScope translator(m);
#endif
    uint64_t done = 0;
    int status = -1;
    while (done < budget && ready_to_fetch(m, status)) done += step_cached(m, budget - done);
    if (executed) *executed = done;
    return status;
}

int run_for(MachineState& m, uint64_t budget, uint64_t* executed) {
    // Whoever prepared guest memory may have written it directly.
    refresh_table_cache(m);
    return continue_for(m, budget, executed);
}

int fetch_execute_loop(MachineState& m) {
    refresh_table_cache(m);
#if TABULA_TRANSLATOR
    TranslatorScope translator(m);
#endif
    int status = 0;
    while (ready_to_fetch(m, status)) step_cached(m, UINT64_MAX);
    return status;
}

}  // namespace tabula
