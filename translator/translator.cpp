// Recording, emitting, running and dropping translated blocks.
#include "translator/translator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#define XBYAK_NO_EXCEPTION
#include <xbyak/xbyak.h>

#include "decoder/complete.h"
#include "decoder/decode_cache.h"
#include "decoder/dispatch.h"
#include "decoder/fused_forms.h"
#include "machine/machine.h"
#include "translator/op_bodies.h"
#if TABULA_STENCILS
#include "translator_stencils.h"
#endif

namespace tabula {

namespace {

using OpFunction = uint32_t (*)(MachineState&, const TranslatedOp&);
// A block's host code: given the machine, its instruction records and how
// many instructions it and the blocks chained after it may run at most,
// returns how many ran.
using BlockCode = uint64_t (*)(MachineState*, const TranslatedOp*, uint64_t);

struct alignas(64) Block {
    uint64_t generation;  // the decode cache's generation key it was made in; 0 for none
    uint32_t linear;      // its first instruction
    // The bytes its instructions' decoding read lie in low..high - 1.
    uint32_t low;
    uint32_t high;
    uint16_t cs;
    uint16_t count;  // instructions; 0 where recording found nothing to translate
    uint32_t first_op;
    BlockCode code;
    // Where a block that goes on into this one jumps: past the frame its
    // code sets up on entry from the run loop.
    const uint8_t* body;
    const TranslatedOp* ops;
};
static_assert(sizeof(Block) == 64);

// Direct-mapped by the low bits of the first instruction's address.
constexpr uint32_t BLOCK_SLOTS = 0x2000;
// How often a block's first address is reached before it is recorded: code
// that runs once costs no translation.
constexpr uint8_t RECORD_AFTER = 128;
// Code whose blocks stores keep dropping would be recorded again and again:
// after the first FREE_DROPS drops of blocks at an address, each drop
// doubles how many rounds of RECORD_AFTER visits it waits before it is
// recorded again, up to 2^MAX_WAIT_SHIFT rounds.
constexpr uint8_t FREE_DROPS = 2;
constexpr uint8_t MAX_WAIT_SHIFT = 10;
constexpr uint32_t MAX_BLOCK_OPS = 96;
constexpr uint32_t OP_POOL = 0x10000;
constexpr size_t CODE_BYTES = 8u << 20;
// What one instruction's code takes at most besides its stencil (the call
// and test where it has none), and a block's frame and way on.
constexpr size_t CODE_PER_OP = 64;
constexpr size_t CODE_PER_BLOCK = 256;
#if TABULA_STENCILS
static_assert(stencils::STENCILS == STENCILS);
static_assert(std::size(stencils::LAYOUT) == stencil_layout().size());
constexpr bool same_layout() {
    for (size_t k = 0; k < stencil_layout().size(); ++k)
        if (stencils::LAYOUT[k] != stencil_layout()[k]) return false;
    return true;
}
static_assert(same_layout(), "the stencils' compiler laid the machine out otherwise");
constexpr size_t LARGEST_STENCIL = stencils::LARGEST;
#else
constexpr size_t LARGEST_STENCIL = 0;
#endif
// A block's code is assembled here first: its most instructions' code and
// its frame and way on fit.
constexpr size_t ASSEMBLY_BYTES = MAX_BLOCK_OPS * (CODE_PER_OP + LARGEST_STENCIL) + CODE_PER_BLOCK;

uint32_t block_slot(uint32_t linear) { return (linear ^ (linear >> 13)) & (BLOCK_SLOTS - 1); }

}  // namespace

namespace {

// The translator's big tables, in pages of their own that come zeroed: every
// slot empty, every byte untranslated, with nothing to clear at the start.
struct BlockTables {
    Block blocks[BLOCK_SLOTS];
    uint8_t heat[BLOCK_SLOTS];
    // How often a block in the slot was dropped by a store into its code,
    // and the rounds of visits its address has waited since (FREE_DROPS).
    uint8_t drops[BLOCK_SLOTS];
    uint16_t rounds_waited[BLOCK_SLOTS];
    // One bit per guest byte: some block's instruction was decoded from it.
    uint8_t translated_byte[GUEST_RAM_BYTES / 8];
};

// A relative address in a block's copy of a stencil, filled in once the
// block is assembled: at `at`, to `label` or else `target`, plus `addend`.
struct StencilFixup {
    size_t at;
    const Xbyak::Label* label;
    const uint8_t* target;
    int32_t addend;
};

}  // namespace

struct Translator {
    BlockTables* tables;
    TranslatedOp* ops;
    uint32_t ops_used;
    // The host code, through two views of the same pages: the one it is
    // written through, never executable, and the one it runs from, never
    // writable.
    uint8_t* code_written;
    const uint8_t* code;
    size_t code_used;
    // The stencils' library lies at the start of the code pages, blocks
    // after it; stencils are copied only where it could be placed.
    size_t code_start;
    bool stencils;
    // Every block is stale; the pools are emptied before the next is made
    // (not at once: the block running still executes from them).
    bool pools_stale;
    // Per page of 256 bytes, the slots of the blocks decoded from it (some
    // may since hold other blocks, or none).
    std::vector<uint16_t> page_blocks[GUEST_RAM_BYTES >> WATCH_PAGE_SHIFT];
    // Where blocks are assembled before they are copied to the code pages.
    Xbyak::CodeGenerator assembler{ASSEMBLY_BYTES, Xbyak::DontSetProtectRWE};
    std::vector<StencilFixup> fixups;
    TranslatorStats stats;
};

[[gnu::noinline, gnu::cold]] void complete_unforeseen(MachineState& m) { complete_instruction(m); }

namespace {

template <size_t... Index>
constexpr auto op_functions(std::index_sequence<Index...>) {
    return std::array<OpFunction, sizeof...(Index) + 2>{&op_body<Index>..., &run_form_under_prefix, &run_repeated_move};
}
// Every body as a function, by its number.
constexpr auto OP_FUNCTIONS = op_functions(std::make_index_sequence<OP_BODIES>());

bool byte_translated(const Translator& t, uint32_t linear) {
    return (t.tables->translated_byte[linear >> 3] >> (linear & 7)) & 1;
}

void mark_bytes(Translator& t, uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; ++at) t.tables->translated_byte[at >> 3] |= static_cast<uint8_t>(1u << (at & 7));
}

void clear_bytes(Translator& t, uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; ++at)
        t.tables->translated_byte[at >> 3] &= static_cast<uint8_t>(~(1u << (at & 7)));
}

bool block_current(const MachineState& m, const Block& b) {
    return b.generation != 0 && b.generation == m.decode_cache.generation_key;
}

// A block at the slot's address dropped by a store into its code.
void note_drop(Translator& t, uint32_t slot) {
    if (t.tables->drops[slot] < FREE_DROPS + MAX_WAIT_SHIFT) ++t.tables->drops[slot];
}

void empty_pools(Translator& t) {
    for (Block& b : t.tables->blocks) b.generation = 0;
    std::memset(t.tables->drops, 0, sizeof t.tables->drops);
    std::memset(t.tables->rounds_waited, 0, sizeof t.tables->rounds_waited);
    for (std::vector<uint16_t>& slots : t.page_blocks) slots.clear();
    std::memset(t.tables->translated_byte, 0, sizeof t.tables->translated_byte);
    t.ops_used = 0;
    t.code_used = t.code_start;
    t.pools_stale = false;
}

#if TABULA_STENCILS
// Where a stencil's relative address lands at run time: a program's symbol
// or the library; null for the block's own jumps, which are labels.
const uint8_t* stencil_target(const Translator& t, const stencils::Patch& p) {
    if (p.target == stencils::PATCH_PROGRAM) return static_cast<const uint8_t*>(stencils::PROGRAM[p.index]);
    if (p.target == stencils::PATCH_LIBRARY) return t.code + p.index;
    return nullptr;
}

// Whether a rel32 at `at` reaches `target` plus `addend`.
bool reaches(const uint8_t* at, const uint8_t* target, int32_t addend) {
    const intptr_t value = reinterpret_cast<intptr_t>(target) + addend - reinterpret_cast<intptr_t>(at);
    return value == static_cast<int32_t>(value);
}

#endif

void write_rel32(uint8_t* written, const uint8_t* at, const uint8_t* target, int32_t addend) {
    const auto value =
        static_cast<int32_t>(reinterpret_cast<intptr_t>(target) + addend - reinterpret_cast<intptr_t>(at));
    std::memcpy(written, &value, sizeof value);
}

// The host code of `block`, of `count` instructions at `ops`: each one's
// stencil, or else its call with the machine and its record and the test of
// its outcome, and between two, the countdown step the next decoding would make. After the
// last, or an instruction after which the block may not go on, the block
// current at CS:IP follows at once (found in its slot without a lookup
// when the last instruction went where it went while recorded), if it
// fits in the instructions left, no countdown runs, no interrupt is due
// and no block was dropped. rbp holds the machine and r12 the records of
// the block running; the frame holds the instructions run before the block
// running and the most that may run. A stencil keeps nothing but rbp (its
// compiler may use every other register freely) and passes the machine and
// its record on in rdi and rsi, from which the next instruction's record
// is reached, and r12 taken again before a call. The block
// adds its own to the count only where it leaves an instruction for good,
// each way out with the number of instructions it leaves after, so that
// nothing is counted per instruction.
bool emit_block(Translator& t, Block& block, const TranslatedOp* ops, uint32_t count) {
    using namespace Xbyak::util;
    using Xbyak::CodeGenerator;
    CodeGenerator& g = t.assembler;
    g.reset();
    Xbyak::Label elsewhere, enter, stop;
    // Each instruction but the last leaves through its own way out, which
    // counts the instructions run up to it.
    std::array<Xbyak::Label, MAX_BLOCK_OPS> left_after;
    std::vector<StencilFixup>& fixups = t.fixups;
    fixups.clear();
    Xbyak::Label last_left;
    std::array<Xbyak::Label, MAX_BLOCK_OPS> went_on;
    // Where the code will run: a call reaches its function by a relative
    // call where the code pages lie near enough to it.
    const uint8_t* const placed = t.code + t.code_used;
    const auto call_function = [&g, placed](const void* function) {
        const auto from = reinterpret_cast<intptr_t>(placed + g.getSize() + 5);
        const intptr_t distance = reinterpret_cast<intptr_t>(function) - from;
        if (distance == static_cast<int32_t>(distance)) {
            g.db(0xE8);  // call rel32
            g.dd(static_cast<uint32_t>(static_cast<int32_t>(distance)));
        } else {
            g.mov(rax, reinterpret_cast<uint64_t>(function));
            g.call(rax);
        }
    };
    const auto field = [](size_t offset) { return static_cast<int>(offset); };
    const int countdowns = field(offsetof(MachineState, segment_override_countdown));
    static_assert(offsetof(MachineState, repeat_prefix_countdown) ==
                  offsetof(MachineState, segment_override_countdown) + 1);
    const int generation = field(offsetof(MachineState, decode_cache) + offsetof(DecodeCache, generation_key));
    const int cs_slot = field(offsetof(MachineState, guest_ram) + REGISTER_FILE_BASE + 2 * REG_CS);
    const int if_flag = field(offsetof(MachineState, guest_ram) + REGISTER_FILE_BASE + FLAG_IF);
    const int block_extra_passes = field(offsetof(MachineState, block_extra_passes));
    const int block_passes_room = field(offsetof(MachineState, block_passes_room));
    // The body runs with the stack as a call leaves it, as a stencil's code
    // expects; a call goes with 8 bytes more, to see it aligned to 16.
    const auto run_before = qword[rsp];
    const auto most = qword[rsp + 8];
    g.push(rbp);
    g.push(rbx);
    g.push(r12);
    g.push(r13);
    g.push(r14);
    g.push(r15);
    g.sub(rsp, 16);
    g.mov(rbp, rdi);
    g.mov(r12, rsi);
    g.mov(run_before, 0);
    g.mov(most, rdx);
    const size_t body = g.getSize();
    // Whether the last instruction was a stencil, after which the block's
    // instructions are counted where it goes on; after a call, its outcome
    // is still to be tested.
    bool last_counted = false;
    // After a stencil that went on, rdi and rsi hold the machine and its
    // record, the record before the next; r12 holds the records only since
    // the block began or a call was made.
    bool passed_on = false;
    bool records_in_r12 = true;
    const int record_size = field(sizeof(TranslatedOp));
    for (uint32_t k = 0; k < count; ++k) {
        const TranslatedOp& op = ops[k];
        const bool last_op = k + 1 == count;
        const size_t index = op_body_index(op);
        if (passed_on) {
            g.add(rsi, record_size);
        } else {
            g.mov(rdi, rbp);
            g.lea(rsi, ptr[r12 + field(k * sizeof(TranslatedOp))]);
        }
        bool held = false;
#if TABULA_STENCILS
        // A form with an instruction after it leaves IP to that one.
        const size_t stencil = !last_op && index < FIRST_GROUP_BODY ? OP_BODIES + index : index;
        if (t.stencils && index < OP_BODIES && stencils::CODE[stencil].size != 0) {
            const stencils::Code& code = stencils::CODE[stencil];
            const size_t at = g.getSize();
            bool reached = true;
            for (uint32_t p = 0; p < code.patches; ++p) {
                const stencils::Patch& patch = stencils::PATCHES[code.first_patch + p];
                if (const uint8_t* target = stencil_target(t, patch))
                    reached = reached && reaches(placed + at + patch.at, target, patch.addend);
            }
            if (reached && at + code.size <= ASSEMBLY_BYTES) {
                // Copied whole, not by the assembler's db(), which takes
                // a byte at a time. The buffer holds a stencil for every
                // instruction.
                std::memcpy(const_cast<uint8_t*>(g.getCurr()), stencils::BYTES + code.offset, code.size);
                g.setSize(at + code.size);
                for (uint32_t p = 0; p < code.patches; ++p) {
                    const stencils::Patch& patch = stencils::PATCHES[code.first_patch + p];
                    const Xbyak::Label* label = patch.target == stencils::PATCH_NEXT ? &went_on[k]
                                                : patch.target == stencils::PATCH_LEAVE
                                                    ? (last_op ? &last_left : &left_after[k])
                                                    : nullptr;
                    fixups.push_back({at + patch.at, label, stencil_target(t, patch), patch.addend});
                }
                g.L(went_on[k]);
                held = true;
            }
        }
#endif
        if (held) {
            passed_on = true;
            records_in_r12 = false;
            if (last_op) {
                g.add(run_before, static_cast<int>(count));
                last_counted = true;
                break;
            }
        } else {
            if (!records_in_r12) g.lea(r12, ptr[rsi - field(k * sizeof(TranslatedOp))]);
            passed_on = false;
            records_in_r12 = true;
            if (op.repeated_move) {
                // Its passes may take what the block's instructions leave
                // of the most that may run.
                g.mov(rcx, most);
                g.sub(rcx, run_before);
                g.sub(rcx, static_cast<int>(count));
                g.mov(dword[rbp + block_passes_room], ecx);
            }
            g.sub(rsp, 8);
            call_function(reinterpret_cast<const void*>(OP_FUNCTIONS[index]));
            g.add(rsp, 8);
            if (op.repeated_move) {
                // Its passes count with the instructions before it.
                g.mov(ecx, dword[rbp + block_extra_passes]);
                g.add(run_before, rcx);
                g.mov(dword[rbp + block_extra_passes], 0);
            }
            if (last_op) break;
            g.test(eax, eax);
            g.jnz(left_after[k], CodeGenerator::T_NEAR);
        }
        if (op.override_after || op.repeat_after) {
            const uint32_t stepped =
                (op.override_after ? op.override_after - 1u : 0u) | (op.repeat_after ? op.repeat_after - 1u : 0u) << 8;
            g.mov(word[rbp + countdowns], static_cast<uint16_t>(stepped));
        }
    }
    const TranslatedOp& last = ops[count - 1];
    const uint32_t next_linear = linear_address(last.next_cs, last.next_ip);
    if (!last_counted) {
        g.add(run_before, static_cast<int>(count));
        g.test(eax, eax);
        g.jnz(elsewhere, CodeGenerator::T_NEAR);
    }
    if (last.override_after || last.repeat_after) {
        // Where it went while recorded, it leaves a countdown running as
        // it did then, which no block starts under.
        g.jmp(stop, CodeGenerator::T_NEAR);
    } else {
        // Where it went while recorded, with the countdowns idle as then:
        // that address's slot.
        g.mov(rax, reinterpret_cast<uint64_t>(&t.tables->blocks[block_slot(next_linear)]));
        g.cmp(dword[rax + field(offsetof(Block, linear))], next_linear);
        g.jne(stop, CodeGenerator::T_NEAR);
        // Xbyak takes a word's immediate as a signed 16-bit value.
        g.cmp(word[rax + field(offsetof(Block, cs))], static_cast<uint32_t>(static_cast<int16_t>(last.next_cs)));
        g.jne(stop, CodeGenerator::T_NEAR);
    }
    // The block found is entered if it is current and fits. The dropped
    // mark is clear on both ways here, so it stays clear for that block:
    // the last instruction passed its guard, or wrote nothing that could
    // drop a block, or the way from elsewhere tested it.
    g.L(enter);
    g.mov(rdx, ptr[rbp + generation]);
    g.cmp(ptr[rax + field(offsetof(Block, generation))], rdx);
    g.jne(stop, CodeGenerator::T_NEAR);
    g.movzx(ecx, word[rax + field(offsetof(Block, count))]);
    g.test(ecx, ecx);
    g.jz(stop, CodeGenerator::T_NEAR);
    g.add(rcx, run_before);
    g.cmp(rcx, most);
    g.ja(stop, CodeGenerator::T_NEAR);
    g.mov(r12, ptr[rax + field(offsetof(Block, ops))]);
    g.jmp(ptr[rax + field(offsetof(Block, body))]);
    // Elsewhere, or the block had to leave: the block at CS:IP, unless the
    // run loop must see the machine.
    g.L(elsewhere);
    g.cmp(byte[rbp + field(offsetof(MachineState, blocks_dropped))], 0);
    g.jne(stop, CodeGenerator::T_NEAR);
    g.movzx(ecx, byte[rbp + if_flag]);
    g.test(dword[rbp + field(offsetof(MachineState, tick_pending))], ecx);
    g.jnz(stop, CodeGenerator::T_NEAR);
    g.movzx(r8d, word[rbp + cs_slot]);
    g.movzx(edx, word[rbp + field(offsetof(MachineState, instruction_pointer))]);
    g.mov(ecx, r8d);
    g.shl(ecx, 4);
    g.add(ecx, edx);
    g.jz(stop, CodeGenerator::T_NEAR);  // linear 0: the stop, the loop's
    g.mov(edx, ecx);
    g.shr(edx, 13);
    g.xor_(edx, ecx);
    g.and_(edx, BLOCK_SLOTS - 1);
    g.shl(rdx, 6);
    static_assert(sizeof(Block) == 64);
    g.mov(rax, reinterpret_cast<uint64_t>(&t.tables->blocks[0]));
    g.add(rax, rdx);
    g.cmp(dword[rax + field(offsetof(Block, linear))], ecx);
    g.jne(stop, CodeGenerator::T_NEAR);
    g.cmp(word[rax + field(offsetof(Block, cs))], r8w);
    g.jne(stop, CodeGenerator::T_NEAR);
    g.cmp(word[rbp + countdowns], 0);
    g.jne(stop, CodeGenerator::T_NEAR);
    g.jmp(enter, CodeGenerator::T_NEAR);
    for (uint32_t k = 0; k + 1 < count; ++k) {
        g.L(left_after[k]);
        g.add(run_before, static_cast<int>(k + 1));
        g.jmp(elsewhere, CodeGenerator::T_NEAR);
    }
    g.L(last_left);
    g.add(run_before, static_cast<int>(count));
    g.jmp(elsewhere, CodeGenerator::T_NEAR);
    g.L(stop);
    g.mov(rax, run_before);
    g.add(rsp, 16);
    g.pop(r15);
    g.pop(r14);
    g.pop(r13);
    g.pop(r12);
    g.pop(rbx);
    g.pop(rbp);
    g.ret();
    const bool emitted = Xbyak::GetError() == 0;
    Xbyak::ClearError();
    if (!emitted) return false;
    // The code was assembled for the place it is copied to: its relative
    // calls reach their functions from there.
    const size_t size = g.getSize();
    std::memcpy(t.code_written + t.code_used, g.getCode(), size);
    for (const StencilFixup& f : fixups) {
        const uint8_t* target = f.label ? placed + (f.label->getAddress() - g.getCode()) : f.target;
        write_rel32(t.code_written + t.code_used + f.at, placed + f.at, target, f.addend);
    }
    block.code = reinterpret_cast<BlockCode>(const_cast<uint8_t*>(t.code + t.code_used));
    block.body = t.code + t.code_used + body;
    block.ops = ops;
    t.code_used += (size + 15) & ~size_t{15};
    return true;
}

// A recording ends here: the block made of the first `count` instructions
// recorded, if the code and tables they came from are as they were.
// Returns the instructions the block holds, 0 for none; a refusal of the
// whole recording goes into `refusal`.
uint32_t finish_recording(MachineState& m, Translator& t, uint32_t start, uint16_t cs, uint64_t generation,
                          const TranslatedOp* recorded, uint32_t count, RefusalReason& refusal) {
    const auto refuse = [&](RefusalReason reason) {
        ++t.stats.refusals[reason];
        refusal = reason;
    };
    if (m.decode_cache.generation_key != generation) {
        refuse(REFUSED_CHANGED_WHILE_RECORDED);
        return 0;
    }
    for (uint32_t k = 0; k < count; ++k)
        if (std::memcmp(recorded[k].bytes, m.guest_ram + recorded[k].linear,
                        decoded_end(recorded[k]) - recorded[k].linear) != 0) {
            // As good as a block dropped by the store: it waits as long.
            note_drop(t, block_slot(start));
            refuse(REFUSED_CHANGED_WHILE_RECORDED);
            return 0;
        }
    Block& b = t.tables->blocks[block_slot(start)];
    if (count == 0) {
        // Its first instruction refused: the other paths run it from now on.
        b = Block{generation, start, start, start, cs, 0, 0, nullptr, nullptr, nullptr};
        return 0;
    }
    if (t.pools_stale) empty_pools(t);
    if (t.ops_used + count > OP_POOL ||
        t.code_used + CODE_PER_BLOCK + count * (CODE_PER_OP + LARGEST_STENCIL) > CODE_BYTES) {
        empty_pools(t);
        ++t.stats.flushes;
    }
    TranslatedOp* const ops = t.ops + t.ops_used;
    std::copy(recorded, recorded + count, ops);
    b = Block{};
    if (!emit_block(t, b, ops, count)) return 0;
    t.ops_used += count;
    uint32_t low = start;
    uint32_t high = start;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t at = recorded[k].linear;
        low = std::min(low, at);
        const uint32_t end = decoded_end(recorded[k]);
        high = std::max(high, end);
        mark_bytes(t, at, end);
        mark_code_bytes(m, at, end);
        for (const uint32_t page : {at >> WATCH_PAGE_SHIFT, (end - 1) >> WATCH_PAGE_SHIFT}) {
            m.watched_page[page] |= WATCH_TRANSLATED;
            std::vector<uint16_t>& slots = t.page_blocks[page];
            const auto slot = static_cast<uint16_t>(&b - t.tables->blocks);
            if (slots.empty() || slots.back() != slot) slots.push_back(slot);
        }
        ++t.stats.kinds_translated[translated_kind(recorded[k].group)];
    }
    b.generation = generation;
    b.linear = start;
    b.low = low;
    b.high = high;
    b.cs = cs;
    b.count = static_cast<uint16_t>(count);
    b.first_op = static_cast<uint32_t>(ops - t.ops);
    ++t.stats.blocks_translated;
    t.stats.instructions_translated += count;
    return count;
}

// The MOVS or STOS form after the repeat prefix decoded at CS:IP `cs`:`ip`
// that a block may hold with the prefix as one repeated move
// (run_repeated_move): where the prefix's row sets no flag, the form is
// current, of the kind and one-byte row repeated_move runs, not a LODS, and
// all its passes, one for each count in CX (one for none), and the prefix
// come within `room` instructions. Null otherwise.
const FusedForm* repeated_move_after_prefix(MachineState& m, uint16_t cs, uint16_t ip, uint64_t room) {
    const DecodedInstruction& d = m.decoded;
    const uint16_t after = static_cast<uint16_t>(
        ip + completion_advance(row_attributes(m, d.attribute_row), d.width_flag, modrm_displacement_bytes(d)));
    const uint32_t at = linear_address(cs, after);
    const CachedDecode& e = decode_entry(m.decode_cache, at);
    const FusedForm& f = fused_form(m.decode_cache, at);
    const uint64_t passes = std::max<uint16_t>(reg16(m, REG_CX), 1);
    if (completion_flags_of(row_attributes(m, d.attribute_row)) != FLAGS_KEPT ||
        e.key != decode_key(m.decode_cache, at) || f.key != e.key || f.kind < FORM_MOVE_STRING ||
        f.kind >= FORM_AFTER_MOVE_STRING || f.ip_advance != 1 || f.flag_rules || (f.operation & DEST_IS_ACCUMULATOR) ||
        1 + passes > room)
        return nullptr;
    return &f;
}

// The passes of the repeated move `move` after its prefix has run, through
// the stages as the loop's plain path runs them, while each goes back onto
// the opcode with the countdown raised again and `run` stays below
// `limit`. True if the last pass then ended the instruction as the block's
// repeated move foresees: one past the opcode, CS kept, the repeat
// countdown at 1.
bool run_repeated_passes(MachineState& m, const FusedForm& move, uint16_t cs, uint64_t limit, uint64_t& run) {
    const uint16_t opcode_ip = m.instruction_pointer;
    if (reg16(m, REG_CS) != cs || m.repeat_prefix_countdown != PREFIX_COUNTDOWN) return false;
    int status = 0;
    do {
        if (run == limit || !ready_to_fetch(m, status) || m.decoded.fetch_pointer != linear_address(cs, opcode_ip))
            return false;
        decode_cached(m);
        execute_decoded(m);
        ++run;
    } while (m.instruction_pointer == opcode_ip && reg16(m, REG_CS) == cs &&
             m.repeat_prefix_countdown == PREFIX_COUNTDOWN);
    return m.instruction_pointer == static_cast<uint16_t>(opcode_ip + move.ip_advance) && reg16(m, REG_CS) == cs &&
           m.repeat_prefix_countdown == PREFIX_COUNTDOWN - 1;
}

// Runs instructions from CS:IP through the stages, as the run loop's plain
// path does (cached decoding, dispatch, completion, the tick, interrupts),
// up to `limit`, recording those a block can hold; then makes the block.
// With `stop_before_refused`, for a check, it stops before an instruction it
// refuses, leaving it unrun.
// Returns the instructions run, and in `made` what became of them.
uint64_t record_block(MachineState& m, Translator& t, uint64_t limit, bool stop_before_refused, Translation& made) {
    TranslatedOp recorded[MAX_BLOCK_OPS];
    uint32_t count = 0;
    const uint64_t generation = m.decode_cache.generation_key;
    const uint16_t cs = reg16(m, REG_CS);
    const uint32_t start = m.decoded.fetch_pointer;
    uint64_t run = 0;
    int status = 0;
    while (run < limit && (run == 0 || ready_to_fetch(m, status))) {
        const uint32_t p = m.decoded.fetch_pointer;
        const uint16_t ip = m.instruction_pointer;
        const uint16_t op_cs = reg16(m, REG_CS);
        uint8_t bytes[DECODED_SPAN + 1];
        std::memcpy(bytes, m.guest_ram + p, sizeof bytes);
        decode_cached(m);
        const CachedDecode& e = decode_entry(m.decode_cache, p);
        const uint8_t kind = translated_kind(m.decoded.group_id);
        RefusalReason refusal = GROUP_COVERAGE[kind].refusal;
        if (refusal == NOT_REFUSED && e.key != decode_key(m.decode_cache, p)) refusal = REFUSED_NOT_CACHEABLE;
        const FusedForm* move = nullptr;
        if (refusal == NOT_REFUSED && kind == REPEAT_PREFIX) {
            move = repeated_move_after_prefix(m, op_cs, ip, limit - run);
            if (move == nullptr) refusal = REFUSED_REPEATED_STRING;
        }
        TranslatedOp& op = recorded[count];
        op.repeated_move = move != nullptr;
        if (refusal == NOT_REFUSED) {
            op.decode = e;
            op.linear = p;
            op.ip = ip;
            op.group = m.decoded.group_id;
            const FusedForm& form = fused_form(m.decode_cache, p);
            op.form_kind = FORM_NONE;
            if (form.key == e.key && form.kind < FORM_AFTER_MOVE_STRING && m.repeat_prefix_countdown == 0) {
                op.form = form;
                op.form_kind = form.kind;
                op.form_under_prefix = !prefix_countdowns_idle(m);
            }
            std::memcpy(op.bytes, bytes, sizeof bytes);
            if (move) {
                op.form = *move;
                op.form_kind = FORM_NONE;
            }
        } else if (stop_before_refused) {
            // For a check, which puts the machine back as it was: an
            // instruction refused, run now, could reach what it does not
            // put back (a port, the host).
            ++t.stats.refusals[refusal];
            made.refusal = refusal;
            break;
        }
        dispatch_group(m);
        {
            const DecodedInstruction& d = m.decoded;
            op.completed_row = d.attribute_row;
            op.completed_width = d.width_flag;
            op.completed_attributes = row_attributes(m, d.attribute_row);
            op.completed_advance =
                completion_advance(op.completed_attributes, d.width_flag, modrm_displacement_bytes(d));
        }
        complete_instruction(m);
        uint16_t next_ip = m.instruction_pointer;
        uint16_t next_cs = reg16(m, REG_CS);
        op.next_ip = next_ip;
        op.override_after = m.segment_override_countdown;
        op.repeat_after = m.repeat_prefix_countdown;
        count_instruction(m);
        deliver_interrupts(m);
        ++run;
        if (move != nullptr) {
            // A repeated move's passes, through the stages, to the end of
            // the instruction: the block holds it only if that came as
            // foreseen, with no interrupt taken on the way.
            if (m.instruction_pointer != next_ip || !run_repeated_passes(m, *move, op_cs, limit, run)) {
                refusal = REFUSED_REPEATED_STRING;
            } else {
                next_ip = m.instruction_pointer;
                next_cs = reg16(m, REG_CS);
                op.next_ip = next_ip;
                op.override_after = m.segment_override_countdown;
                op.repeat_after = m.repeat_prefix_countdown;
            }
        }
        if (refusal != NOT_REFUSED) {
            ++t.stats.refusals[refusal];
            made.refusal = refusal;
            break;
        }
        op.next_cs = next_cs;
        op.goes_straight_on = writes_registers_only(op) && next_cs == op_cs && op.completed_row != ROW_INTERRUPT_ENTRY;
        // A form that cannot jump goes on in a block without its guard
        // testing where it went, which is where its advance takes it. One
        // that went elsewhere while recorded (a divide error entering its
        // interrupt) runs through the stages, whose guard tests it.
        if (op.form_kind != FORM_NONE && !form_may_jump(op.form_kind) &&
            (next_cs != op_cs || next_ip != static_cast<uint16_t>(ip + op.form.ip_advance)))
            op.form_kind = FORM_NONE;
        ++count;
        // The block follows the instructions as they ran, each one's CS:IP
        // after it a guard that the block may go on. It ends at a jump back
        // (a loop's; a return goes back to its caller, round no loop, and is
        // followed on), an interrupt taken after an instruction, a change of
        // the tables, or its size.
        const bool went_back = linear_address(next_cs, next_ip) <= p && kind != RETURN;
        if ((GROUP_COVERAGE[kind].ends_block && went_back) || m.instruction_pointer != next_ip ||
            reg16(m, REG_CS) != next_cs || m.decode_cache.generation_key != generation || count == MAX_BLOCK_OPS)
            break;
    }
    made.held = finish_recording(m, t, start, cs, generation, recorded, count, made.refusal);
    made.ran = run;
    return run;
}

void step_counters_for(MachineState& m, uint64_t instructions) {
    m.port_space[PORT_AUTO_CLEAR] = 0;
    m.port_space[PORT_AUTO_COUNTDOWN] = static_cast<uint8_t>(m.port_space[PORT_AUTO_COUNTDOWN] - instructions);
    m.step_counter = static_cast<uint16_t>(m.step_counter + instructions);
}

// Calls into generated code, which no sanitizer can see the type of.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
uint64_t
call_block(const Block& b, MachineState& m, uint64_t limit) {
    return b.code(&m, b.ops, limit);
}

}  // namespace

namespace {

// Where the code pages that run are asked for: just below the program's
// own code, within a relative call's reach of the functions the blocks
// call. Only a wish: where the system puts them elsewhere, the blocks
// call through a register.
void* code_pages_wanted_at() {
    constexpr uintptr_t ALIGNMENT = uintptr_t{1} << 21;
    const auto text = reinterpret_cast<uintptr_t>(&run_translated) & ~(ALIGNMENT - 1);
    return text > 2 * CODE_BYTES ? reinterpret_cast<void*>(text - 2 * CODE_BYTES) : nullptr;
}

// Whether the environment sets `name` to "0" or "off".
bool turned_off_in_environment(const char* name) {
    const char* setting = std::getenv(name);
    return setting != nullptr && (std::strcmp(setting, "0") == 0 || std::strcmp(setting, "off") == 0);
}

// The stencils' library at the start of the code pages, its relative
// addresses filled in; stencils are left out where it cannot reach the
// program, or TABULA_STENCILS=0 asks for calls in their place.
void place_stencil_library(Translator& t) {
    t.stencils = false;
    t.code_start = 0;
#if TABULA_STENCILS
    if (turned_off_in_environment("TABULA_STENCILS")) return;
    for (uint32_t k = 0; k < stencils::LIBRARY_PATCHES; ++k) {
        const stencils::Patch& p = stencils::LIBRARY_PATCH[k];
        if (!reaches(t.code + p.at, stencil_target(t, p), p.addend)) return;
    }
    std::memcpy(t.code_written, stencils::LIBRARY, stencils::LIBRARY_BYTES);
    for (uint32_t k = 0; k < stencils::LIBRARY_PATCHES; ++k) {
        const stencils::Patch& p = stencils::LIBRARY_PATCH[k];
        write_rel32(t.code_written + p.at, t.code + p.at, stencil_target(t, p), p.addend);
    }
    t.code_start = (stencils::LIBRARY_BYTES + 63) & ~size_t{63};
    t.stencils = true;
#endif
}

}  // namespace

bool translator_wanted_by_environment() { return !turned_off_in_environment("TABULA_TRANSLATOR"); }

TranslatorScope::TranslatorScope(MachineState& m) : machine_(m), owned_(nullptr) {
    if (!m.translate_blocks || m.translator != nullptr) return;
    void* memory = mmap(nullptr, sizeof(Translator), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* ops =
        mmap(nullptr, OP_POOL * sizeof(TranslatedOp), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* tables = mmap(nullptr, sizeof(BlockTables), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The code's pages, mapped twice: written through one view, run from
    // the other, so that no page is ever writable and executable at once,
    // and no block costs a change of protection.
    void* code_written = MAP_FAILED;
    void* code = MAP_FAILED;
    const int pages = memfd_create("tabula-blocks", MFD_CLOEXEC);
    if (pages >= 0) {
        if (ftruncate(pages, CODE_BYTES) == 0) {
            code_written = mmap(nullptr, CODE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, pages, 0);
            code = mmap(code_pages_wanted_at(), CODE_BYTES, PROT_READ | PROT_EXEC, MAP_SHARED, pages, 0);
        }
        close(pages);
    }
    if (memory == MAP_FAILED || ops == MAP_FAILED || tables == MAP_FAILED || code_written == MAP_FAILED ||
        code == MAP_FAILED) {
        // Without the memory, the loop runs without blocks.
        if (memory != MAP_FAILED) munmap(memory, sizeof(Translator));
        if (ops != MAP_FAILED) munmap(ops, OP_POOL * sizeof(TranslatedOp));
        if (tables != MAP_FAILED) munmap(tables, sizeof(BlockTables));
        if (code_written != MAP_FAILED) munmap(code_written, CODE_BYTES);
        if (code != MAP_FAILED) munmap(code, CODE_BYTES);
        return;
    }
    owned_ = new (memory) Translator();
    owned_->tables = static_cast<BlockTables*>(tables);
    owned_->ops = static_cast<TranslatedOp*>(ops);
    owned_->code_written = static_cast<uint8_t*>(code_written);
    owned_->code = static_cast<const uint8_t*>(code);
    place_stencil_library(*owned_);
    owned_->code_used = owned_->code_start;
    m.translator = owned_;
}

TranslatorScope::~TranslatorScope() {
    if (owned_ == nullptr) return;
    if (TranslatorStats* report = machine_.translator_report) {
        const TranslatorStats& s = owned_->stats;
        report->blocks_translated += s.blocks_translated;
        report->instructions_translated += s.instructions_translated;
        report->blocks_entered += s.blocks_entered;
        report->instructions_run += s.instructions_run;
        report->blocks_dropped += s.blocks_dropped;
        report->flushes += s.flushes;
        for (uint32_t i = 0; i < REFUSAL_COUNT; ++i) report->refusals[i] += s.refusals[i];
        for (uint32_t i = 0; i < TRANSLATED_KINDS; ++i) report->kinds_translated[i] += s.kinds_translated[i];
    }
    machine_.translator = nullptr;
    munmap(owned_->code_written, CODE_BYTES);
    munmap(const_cast<uint8_t*>(owned_->code), CODE_BYTES);
    munmap(owned_->ops, OP_POOL * sizeof(TranslatedOp));
    munmap(owned_->tables, sizeof(BlockTables));
    owned_->~Translator();
    munmap(owned_, sizeof(Translator));
}

// The current block for CS:IP `cs`:`p`, if any.
[[gnu::always_inline]] inline Block* block_at(MachineState& m, Translator& t, uint32_t p, uint16_t cs) {
    Block& b = t.tables->blocks[block_slot(p)];
    return block_current(m, b) && b.linear == p && b.cs == cs ? &b : nullptr;
}

uint64_t run_translated(MachineState& m, uint64_t limit) {
    Translator& t = *m.translator;
    // Never as many as would bring the tick, which the stages take.
    const uint64_t room = std::min<uint64_t>(limit, 0xFFFFu - m.step_counter);
    uint64_t done = 0;
    while (done < room) {
        const uint16_t cs = reg16(m, REG_CS);
        const uint32_t p = linear_address(cs, m.instruction_pointer);
        if (p == 0) break;  // the stop, which the loop takes
        Block* const b = block_at(m, t, p, cs);
        if (b == nullptr) {
            // Where blocks leave to counts as much as where runs of forms
            // stop: the run loop looks for blocks at neither place again
            // if a form is current there.
            const uint32_t slot = block_slot(p);
            uint8_t& heat = t.tables->heat[slot];
            if (++heat < RECORD_AFTER) break;
            heat = 0;
            if (const uint8_t drops = t.tables->drops[slot]; drops > FREE_DROPS) {
                uint16_t& waited = t.tables->rounds_waited[slot];
                if (++waited < 1u << (drops - FREE_DROPS)) {
                    ++t.stats.refusals[REFUSED_DROPPED_OFTEN];
                    break;
                }
                waited = 0;
            }
            // Blocks step no counter but at their end; the recording steps
            // them as the stages do.
            if (done) step_counters_for(m, done);
            m.decoded.fetch_pointer = p;
            Translation made{};
            return done + record_block(m, t, limit - done, false, made);
        }
        if (b->count == 0) break;  // the other paths run it
        if (b->count > room - done) break;
        m.blocks_dropped = false;
        const uint64_t ran = call_block(*b, m, room - done);
        done += ran;
        t.stats.instructions_run += ran;
        ++t.stats.blocks_entered;
        if (!prefix_countdowns_idle(m) || (m.tick_pending & flag(m, FLAG_IF))) break;
    }
    if (done) step_counters_for(m, done);
    return done;
}

Translation translate_now(MachineState& m, uint64_t limit) {
    Translation made{};
    int status = 0;
    if (limit == 0 || !ready_to_fetch(m, status)) return made;
    record_block(m, *m.translator, limit, true, made);
    return made;
}

// Whether an instruction of block `b` was decoded from bytes in
// from..to - 1.
bool block_reads(const Translator& t, const Block& b, uint32_t from, uint32_t to) {
    if (b.count == 0 || b.high <= from || to <= b.low) return false;
    for (uint32_t k = 0; k < b.count; ++k) {
        const TranslatedOp& op = t.ops[b.first_op + k];
        if (op.linear < to && from < decoded_end(op)) return true;
    }
    return false;
}

// Marks again the bytes of page `page` that the current blocks listed for
// it read, and forgets the slots listed that no longer hold such a block.
void remark_page(MachineState& m, Translator& t, uint32_t page) {
    const uint32_t from = page << WATCH_PAGE_SHIFT;
    const uint32_t to = from + (1u << WATCH_PAGE_SHIFT);
    clear_bytes(t, from, to);
    std::vector<uint16_t>& slots = t.page_blocks[page];
    size_t kept = 0;
    for (const uint16_t slot : slots) {
        const Block& b = t.tables->blocks[slot];
        if (!block_current(m, b) || b.count == 0 || b.high <= from || to <= b.low) continue;
        bool reads_page = false;
        for (uint32_t k = 0; k < b.count; ++k) {
            const uint32_t at = t.ops[b.first_op + k].linear;
            const uint32_t end = decoded_end(t.ops[b.first_op + k]);
            if (at < to && from < end) {
                mark_bytes(t, std::max(at, from), std::min(end, to));
                reads_page = true;
            }
        }
        if (reads_page && std::find(slots.begin(), slots.begin() + kept, slot) == slots.begin() + kept)
            slots[kept++] = slot;
    }
    slots.resize(kept);
}

void translator_forget_range(MachineState& m, uint32_t linear, uint32_t count) {
    Translator& t = *m.translator;
    const uint32_t end = std::min(linear + count, GUEST_RAM_BYTES);
    bool hit = false;
    for (uint32_t at = linear; at < end && !hit;) {
        // Eight bytes at once where the bitmap holds them in one of its bytes.
        if ((at & 7) == 0 && end - at >= 8) {
            hit = t.tables->translated_byte[at >> 3] != 0;
            at += 8;
        } else {
            hit = byte_translated(t, at);
            ++at;
        }
    }
    if (!hit) return;
    // Every block that read a written byte goes; then the marks of the
    // pages its instructions were decoded from are made again from the
    // blocks that stay.
    std::vector<uint32_t> pages;
    for (uint32_t page = linear >> WATCH_PAGE_SHIFT; page <= (end - 1) >> WATCH_PAGE_SHIFT; ++page)
        for (const uint16_t slot : t.page_blocks[page]) {
            Block& b = t.tables->blocks[slot];
            if (!block_current(m, b) || !block_reads(t, b, linear, end)) continue;
            for (uint32_t k = 0; k < b.count; ++k) {
                const uint32_t at = t.ops[b.first_op + k].linear;
                pages.push_back(at >> WATCH_PAGE_SHIFT);
                pages.push_back((decoded_end(t.ops[b.first_op + k]) - 1) >> WATCH_PAGE_SHIFT);
            }
            b.generation = 0;
            ++t.stats.blocks_dropped;
            note_drop(t, slot);
        }
    m.blocks_dropped = true;
    for (uint32_t page = linear >> WATCH_PAGE_SHIFT; page <= (end - 1) >> WATCH_PAGE_SHIFT; ++page)
        pages.push_back(page);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (const uint32_t page : pages) remark_page(m, t, page);
}

void translator_forget_all(MachineState& m) {
    Translator& t = *m.translator;
    m.blocks_dropped = true;
    t.pools_stale = true;
    std::memset(t.tables->translated_byte, 0, sizeof t.tables->translated_byte);
    ++t.stats.flushes;
}

}  // namespace tabula
