// One suite test on the machine. The chip's RAM is the whole 1 MiB, while our
// machine keeps its register file and table directory at 0xF0000 and its
// tables inside the BIOS image. So the image is copied once above 1 MiB, out
// of every test's reach, and the directory entries the decoder reads are
// pointed at the copy. Each test then starts from a clean machine: registers
// and flags from the record, the listed bytes in memory, every port 0xFF.
// Two machines run it: one through the emulator's own loop, as a normal run
// goes (the state the chip's is compared with), one through the plain
// stages, which must end exactly alike. The loop's machine may run it a
// second way, as a block the translator makes of the test at once.
#include "tools/conformance/single_step.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "decoder/decoder.h"
#include "machine/decode_tables.h"
#include "machine/guest_memory.h"
#include "machine/lockstep.h"
#include "machine/machine.h"

namespace tabula::conformance {

namespace {

constexpr uint32_t CHIP_MEMORY_BYTES = 0x100000;
// The low 64 KiB seen again above 1 MiB: where the chip's 20-bit address
// wraps, ours goes on to 0x10FFF0 (a word at FFFF:FFFF).
constexpr uint32_t MIRROR_BASE = 0x100000;
constexpr uint32_t MIRROR_BYTES = 0x10000;
// The BIOS image's copy, above everything segment:offset can reach.
constexpr uint32_t TABLE_COPY_BASE = MIRROR_BASE + MIRROR_BYTES;
static_assert(TABLE_COPY_BASE + BIOS_MAX_BYTES <= GUEST_RAM_BYTES);

// Memory the test does not list holds this byte. A write the chip did not
// make shows as a changed byte, so only a stray write of this very value
// goes unseen; 0, the most common value written, is seen.
constexpr uint8_t BACKGROUND = 0xA5;

// A string instruction repeats at most 65536 times; prefixes add a few steps.
constexpr unsigned STEP_LIMIT = 0x10000 + 64;

// FLAGS bit of each flag byte, CF PF AF ZF SF TF IF DF OF, as the 8086 has them.
constexpr std::array<uint8_t, FLAG_COUNT> FLAGS_BIT = {0, 2, 4, 6, 7, 8, 9, 10, 11};
constexpr uint16_t FLAGS_ALWAYS_SET = 0xF002;

constexpr std::array<uint8_t, SUITE_REGISTER_COUNT - 2> WORD_INDEX = {REG_AX, REG_BX, REG_CX, REG_DX, REG_CS, REG_SS,
                                                                      REG_DS, REG_ES, REG_SP, REG_BP, REG_SI, REG_DI};

// Register-file bytes an instruction may change: words 0-13 (the registers,
// the zero slot, checked on its own, and the immediate slot) and the flags.
// Every other byte of the machine area must keep its value.
constexpr uint32_t WRITABLE_WORDS_END = 2 * (REG_IMMEDIATE_SLOT + 1);
constexpr uint32_t FLAG_BYTES_END = FLAG_CF + FLAG_COUNT;

// Table numbers the decoder reads by number.
constexpr std::array<uint8_t, 20> FIXED_TABLES = {0,  1,  2,  3,  4,  5,  6,  7,  8,  14,
                                                  15, 16, 17, 18, 19, 20, 22, 23, 24, 25};

}  // namespace

uint32_t register_file_offset(SuiteRegister r) { return 2u * WORD_INDEX[r]; }

struct SingleStepRunner::RunState {
    std::array<uint16_t, SUITE_REGISTER_COUNT> regs{};
    std::array<uint8_t, FLAG_COUNT> flag_bytes{};
    uint16_t zero_slot = 0;
    bool finished = false;
    unsigned steps = 0;
    ExecutedInstruction instruction;
    std::vector<MemoryByte> listed;      // the machine's bytes at every listed address
    std::vector<MemoryByte> unexpected;  // changed bytes at addresses not listed
    std::vector<uint32_t> alias_conflicts;
    bool mirror_written = false;
    bool translated = false;  // the loop ran it as a block made of all its instructions
    RefusalReason refusal = NOT_REFUSED;
    bool segment_end_written = false;                // a byte placed past a segment's end changed
    std::optional<StateDifference> loop_difference;  // the loop's end against the plain stages'

    bool same_result(const RunState& other) const {
        auto same_bytes = [](const std::vector<MemoryByte>& a, const std::vector<MemoryByte>& b) {
            return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
                       return x.address == y.address && x.value == y.value;
                   });
        };
        return regs == other.regs && flag_bytes == other.flag_bytes && zero_slot == other.zero_slot &&
               finished == other.finished && same_bytes(listed, other.listed) &&
               same_bytes(unexpected, other.unexpected);
    }
};

SingleStepRunner::SingleStepRunner(const std::vector<uint8_t>& image)
    : machine_(create_machine(host_)),
      plain_(create_machine(host_)),
      initial_image_(CHIP_MEMORY_BYTES, BACKGROUND),
      listed_(CHIP_MEMORY_BYTES, 0) {
    if (image.size() > BIOS_MAX_BYTES) throw std::runtime_error("BIOS image is larger than the machine loads");
    const uint32_t image_end = BIOS_LOAD_ADDRESS + static_cast<uint32_t>(image.size());
    for (MachineState* m : {machine_.get(), plain_.get()}) {
        std::memset(m->guest_ram, BACKGROUND, CHIP_MEMORY_BYTES);
        std::memcpy(m->guest_ram + TABLE_COPY_BASE, image.data(), image.size());
    }
#if TABULA_TRANSLATOR
    // The translator the environment leaves on, kept from test to test: each
    // test's table refresh drops every block made before it.
    translator_scope_ = std::make_unique<TranslatorScope>(*machine_);
    translator_ = machine_->translator;
    machine_->translator = nullptr;
#endif

    auto entry = [&](uint32_t n) -> uint32_t {
        uint32_t at = TABLE_DIRECTORY_ADDRESS - BIOS_LOAD_ADDRESS + 4 * n;
        if (at + 4 > image.size())
            throw std::runtime_error("BIOS image too short for table directory entry " + std::to_string(n));
        return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (static_cast<uint32_t>(image[at + 3]) << 24);
    };
    auto inside_image = [&](uint32_t address) { return address >= BIOS_LOAD_ADDRESS && address < image_end; };
    auto image_table_byte = [&](uint32_t n, uint32_t i) -> uint8_t {
        uint32_t address = entry(n) + i;
        return inside_image(address) ? image[address - BIOS_LOAD_ADDRESS] : 0;
    };

    // Besides the fixed numbers, the conditional jumps name their fourth
    // condition table and the decimal adjusts their first table triple by
    // their variant bytes; both come from the tables themselves.
    std::set<uint32_t> needed(FIXED_TABLES.begin(), FIXED_TABLES.end());
    needed.insert(TABLE_PARITY);
    needed.insert(TABLE_OPCODE_ROW);
    for (uint32_t opcode = 0; opcode < 256; ++opcode) {
        uint8_t row = image_table_byte(TABLE_OPCODE_ROW, opcode);
        uint8_t group = image_table_byte(TABLE_GROUP, row);
        uint8_t variant = image_table_byte(TABLE_VARIANT, row);
        if (group == COND_JUMP) needed.insert(variant);
        if (group == DECIMAL_ADJUST)
            for (uint32_t carries : {0u, 3u, 6u, 9u})
                for (uint32_t k : {255u, 0u, 1u}) needed.insert((variant + carries + k) & 0xFF);
    }

    uint32_t last_entry_end = TABLE_DIRECTORY_ADDRESS + 4 * (*needed.rbegin() + 1);
    reserved_end_ = std::max<uint32_t>(BIOS_LOAD_ADDRESS + 0x100, (last_entry_end + 15) & ~15u);
    machine_area_.assign(reserved_end_ - REGISTER_FILE_BASE, 0);
    for (uint32_t n : needed) {
        uint32_t address = entry(n);
        if (inside_image(address)) {
            address = address - BIOS_LOAD_ADDRESS + TABLE_COPY_BASE;
        } else {
            char text[128];
            std::snprintf(text, sizeof text,
                          "table %u at 0x%X lies outside the BIOS image; its lookups read test memory", n, address);
            warnings_.push_back(text);
        }
        uint32_t at = TABLE_DIRECTORY_ADDRESS - REGISTER_FILE_BASE + 4 * n;
        for (uint32_t b = 0; b < 4; ++b) machine_area_[at + b] = static_cast<uint8_t>(address >> (8 * b));
    }
}

SingleStepRunner::~SingleStepRunner() = default;

// A clean machine with the test's registers and memory, its table copies
// made, as the loop finds a machine at its start.
void SingleStepRunner::prepare(MachineState& m, const SuiteTest& test, uint8_t mirror_xor,
                               const std::vector<SegmentEndByte>* wrapped, Translator* translator) {
    // Every field after memory and ports starts at zero, as in a new machine,
    // whatever fields the record gains; but for the decode cache, whose
    // entries the table refresh below leaves stale all at once.
    static_assert(std::is_standard_layout_v<MachineState>);
    constexpr size_t STATE_START = offsetof(MachineState, instruction_pointer);
    constexpr size_t CACHE_START = offsetof(MachineState, decode_cache);
    constexpr size_t CACHE_END = CACHE_START + sizeof(DecodeCache);
    auto* record = reinterpret_cast<uint8_t*>(&m);
    std::memset(record + STATE_START, 0, CACHE_START - STATE_START);
    std::memset(record + CACHE_END, 0, sizeof(MachineState) - CACHE_END);
    m.host = &host_;
    m.translate_blocks = translator != nullptr;
    m.translator = translator;
    // The suite's bus answers every port read with 0xFF.
    std::memset(m.port_space, 0xFF, sizeof m.port_space);
    std::memcpy(m.guest_ram + REGISTER_FILE_BASE, machine_area_.data(), machine_area_.size());

    const auto& regs = test.initial.regs;
    for (size_t r = 0; r < WORD_INDEX.size(); ++r) set_reg16(m, WORD_INDEX[r], regs[r]);
    m.instruction_pointer = regs[SR_IP];
    for (int i = 0; i < FLAG_COUNT; ++i)
        set_reg_byte(m, FLAG_CF + i, static_cast<uint8_t>((regs[SR_FLAGS] >> FLAGS_BIT[i]) & 1));

    std::memset(m.guest_ram + MIRROR_BASE, BACKGROUND ^ mirror_xor, MIRROR_BYTES);
    for (const MemoryByte& b : test.initial.ram) {
        m.guest_ram[b.address] = b.value;
        if (b.address < MIRROR_BYTES) m.guest_ram[MIRROR_BASE + b.address] = b.value ^ mirror_xor;
    }
    if (wrapped)
        for (const SegmentEndByte& b : *wrapped) m.guest_ram[b.ours] = b.placed;
    refresh_table_cache(m);
}

// The test's instructions (the prefixes are instructions of their own) made
// into a block at once on the loop's machine, which runs them through the
// stages as the block is recorded; then the machine as it was before, but
// for its cached decodings, the block and the marks on the pages they were
// decoded from. Its memory comes back from the plain machine, prepared
// alike and not yet run.
void SingleStepRunner::translate_test(const InstructionShape& shape, RunState& state) {
#if TABULA_TRANSLATOR
    MachineState& m = *machine_;
    const MachineState& plain = *plain_;
    static_assert(std::is_standard_layout_v<MachineState>);
    constexpr size_t STATE_START = offsetof(MachineState, instruction_pointer);
    constexpr size_t CACHE_START = offsetof(MachineState, decode_cache);
    constexpr size_t CACHE_END = CACHE_START + sizeof(DecodeCache);
    auto* record = reinterpret_cast<uint8_t*>(&m);
    saved_state_.assign(record + STATE_START, record + CACHE_START);
    saved_state_.insert(saved_state_.end(), record + CACHE_END, record + sizeof(MachineState));
    const uint8_t auto_clear = m.port_space[PORT_AUTO_CLEAR];
    const uint8_t auto_countdown = m.port_space[PORT_AUTO_COUNTDOWN];
    WrittenPages written{};
    for (uint8_t& page : m.watched_page) page |= WATCH_RECORD;
    m.written_pages = &written;

    const uint64_t instructions = shape.prefixes.size() + 1;
    const Translation made = translate_now(m, instructions);
    state.translated = made.held == instructions;
    state.refusal = made.refusal;

    m.written_pages = nullptr;
    saved_watches_.assign(std::begin(m.watched_page), std::end(m.watched_page));
    std::memcpy(record + STATE_START, saved_state_.data(), CACHE_START - STATE_START);
    std::memcpy(record + CACHE_END, saved_state_.data() + (CACHE_START - STATE_START),
                sizeof(MachineState) - CACHE_END);
    for (size_t page = 0; page < saved_watches_.size(); ++page)
        m.watched_page[page] = static_cast<uint8_t>(saved_watches_[page] & ~WATCH_RECORD);
    m.port_space[PORT_AUTO_CLEAR] = auto_clear;
    m.port_space[PORT_AUTO_COUNTDOWN] = auto_countdown;
    // Register stores into the register file's page are not recorded.
    std::memcpy(m.guest_ram + REGISTER_FILE_BASE, plain.guest_ram + REGISTER_FILE_BASE, machine_area_.size());
    constexpr uint32_t PAGE_BYTES = 1u << WATCH_PAGE_SHIFT;
    if (written.overflowed())
        std::memcpy(m.guest_ram, plain.guest_ram, GUEST_RAM_BYTES);
    else
        for (uint32_t i = 0; i < written.count; ++i)
            std::memcpy(m.guest_ram + written.page[i] * PAGE_BYTES, plain.guest_ram + written.page[i] * PAGE_BYTES,
                        PAGE_BYTES);
#else
    (void)shape;
    (void)state;
#endif
}

SingleStepRunner::RunState SingleStepRunner::execute(const SuiteTest& test, const InstructionShape& shape,
                                                     uint8_t mirror_xor, const std::vector<SegmentEndByte>* wrapped,
                                                     bool seen_before, bool through_translator) {
    MachineState& m = *machine_;
    MachineState& plain = *plain_;
    prepare(m, test, mirror_xor, wrapped, through_translator ? translator_ : nullptr);
    prepare(plain, test, mirror_xor, wrapped, nullptr);
    // Every write of the plain machine is recorded, so that its memory can
    // be made clean again page by page.
    for (uint8_t& page : plain.watched_page) page |= WATCH_RECORD;
    plain_pages_ = {};
    plain.written_pages = &plain_pages_;
    // An instruction the loop has run before is found in its cache of
    // decoded instructions, with its fused form if it has one; the first
    // time, it is decoded afresh and run through the stages.
    if (seen_before)
        for (uint32_t i = 0; i <= shape.prefixes.size(); ++i) {
            m.decoded.fetch_pointer =
                linear_address(reg16(m, REG_CS), static_cast<uint16_t>(m.instruction_pointer + i));
            remember_decoding(m);
        }

    RunState state;
    if (through_translator) translate_test(shape, state);
    // The plain stages first, to tell where the test's instruction ends: the
    // machine runs each prefix as an instruction of its own, and a repeated
    // string instruction that goes on moves IP back onto itself and raises
    // the repeat countdown again.
    int status = -1;
    bool stopped = false;
    auto step = [&]() {
        ExecutedInstruction seen;
        if (!ready_to_fetch(plain, status)) {
            stopped = true;
            return seen;
        }
        decode_instruction(plain);
        const DecodedInstruction& d = plain.decoded;
        seen = {d.opcode, d.modrm_reg, d.modrm_mod, d.width_flag, d.group_id, d.rm_linear, plain.instruction_pointer};
        execute_decoded(plain);
        ++state.steps;
        return seen;
    };
    for (size_t i = 0; i < shape.prefixes.size(); ++i) step();
    state.instruction = step();
    ExecutedInstruction pass = state.instruction;
    while (!stopped && state.steps < STEP_LIMIT) {
        bool string_group = pass.group_id == MOVE_STRING || pass.group_id == COMPARE_STRING;
        bool repeats = string_group && plain.instruction_pointer == pass.ip && plain.repeat_prefix_countdown == 2;
        if (!repeats) {
            state.finished = true;
            break;
        }
        pass = step();
    }
    plain.written_pages = nullptr;

    // Then the emulator's loop for as many instructions, from where the
    // cache leaves it; or the block made of them, entered as the loop
    // enters blocks, and the loop for whatever the block leaves.
    uint64_t ran = 0;
#if TABULA_TRANSLATOR
    if (state.translated) {
        ran = run_translated(m, state.steps);
        // A block not entered, or left early, leaves the test to the loop.
        state.translated = ran == state.steps;
    }
#endif
    if (ran < state.steps) {
        uint64_t more = 0;
        continue_for(m, state.steps - ran, &more);
        ran += more;
    }
    if (ran != state.steps)
        state.loop_difference = StateDifference{StatePart::INSTRUCTIONS, 0, static_cast<uint32_t>(ran), state.steps};
    else
        state.loop_difference = first_difference(m, plain);

    for (size_t r = 0; r < WORD_INDEX.size(); ++r) state.regs[r] = reg16(m, WORD_INDEX[r]);
    state.regs[SR_IP] = m.instruction_pointer;
    uint16_t flags = FLAGS_ALWAYS_SET;
    for (int i = 0; i < FLAG_COUNT; ++i) {
        state.flag_bytes[i] = reg_byte(m, FLAG_CF + i);
        if (state.flag_bytes[i]) flags |= static_cast<uint16_t>(1u << FLAGS_BIT[i]);
    }
    state.regs[SR_FLAGS] = flags;
    state.zero_slot = reg16(m, REG_ZERO_SLOT);
    for (uint32_t at = WRITABLE_WORDS_END; at < machine_area_.size(); ++at) {
        if (at >= FLAG_CF && at < FLAG_BYTES_END) continue;
        uint8_t now = m.guest_ram[REGISTER_FILE_BASE + at];
        if (now != machine_area_[at]) state.unexpected.push_back({REGISTER_FILE_BASE + at, now});
    }
    // What the machine wrote past a segment's end the chip wrote at the
    // segment's start; the byte there goes back to what an unlisted byte
    // holds, for the scan that follows.
    if (wrapped)
        for (const SegmentEndByte& b : *wrapped) {
            uint8_t& ours = m.guest_ram[b.ours];
            if (ours != b.placed) {
                state.segment_end_written = true;
                m.guest_ram[b.chip] = ours;
            }
            ours = b.ours < CHIP_MEMORY_BYTES ? BACKGROUND : BACKGROUND ^ mirror_xor;
        }
    collect_memory(test, mirror_xor, state);

    // The plain machine's memory as clean as the loop's is now: every page
    // it wrote, the test's bytes and those placed past segment ends. What
    // lies in the register file's page and the mirror is laid anew for
    // every test.
    constexpr uint32_t PAGE_BYTES = 1u << WATCH_PAGE_SHIFT;
    if (plain_pages_.overflowed())
        std::memcpy(plain.guest_ram, m.guest_ram, GUEST_RAM_BYTES);
    else
        for (uint32_t i = 0; i < plain_pages_.count; ++i)
            std::memcpy(plain.guest_ram + plain_pages_.page[i] * PAGE_BYTES,
                        m.guest_ram + plain_pages_.page[i] * PAGE_BYTES, PAGE_BYTES);
    for (const MemoryByte& b : test.initial.ram) plain.guest_ram[b.address] = m.guest_ram[b.address];
    if (wrapped)
        for (const SegmentEndByte& b : *wrapped) plain.guest_ram[b.ours] = m.guest_ram[b.ours];
    return state;
}

// Folds writes that went through the mirror back into low memory, reads the
// listed addresses, finds every other byte that changed, and leaves memory
// outside the machine area as the background again for the next run.
void SingleStepRunner::collect_memory(const SuiteTest& test, uint8_t mirror_xor, RunState& state) {
    uint8_t* ram = machine_->guest_ram;
    // The mirror as it was laid is the test's low memory, complemented or
    // not; a mirror laid plain and left alone is passed over at once.
    const bool mirror_alone =
        mirror_xor == 0 && std::memcmp(ram + MIRROR_BASE, initial_image_.data(), MIRROR_BYTES) == 0;
    for (uint32_t low = 0; low < MIRROR_BYTES && !mirror_alone; ++low) {
        uint8_t through_wrap = ram[MIRROR_BASE + low];
        if (through_wrap == (initial_image_[low] ^ mirror_xor)) continue;
        state.mirror_written = true;
        if (ram[low] != initial_image_[low] && ram[low] != through_wrap) state.alias_conflicts.push_back(low);
        ram[low] = through_wrap;
    }

    auto read_listed = [&](const std::vector<MemoryByte>& bytes) {
        for (const MemoryByte& b : bytes) state.listed.push_back({b.address, ram[b.address]});
    };
    read_listed(test.initial.ram);
    read_listed(test.final.ram);

    // Every byte that is no longer the background was written (or is
    // listed); each is put back for the next run. Memory is the background
    // almost all over: stretches of it are passed over at memcmp's pace.
    auto visit = [&](uint32_t a) {
        if (ram[a] == BACKGROUND) return;
        if (!listed_[a]) state.unexpected.push_back({a, ram[a]});
        ram[a] = BACKGROUND;
    };
    static const std::vector<uint8_t> background_stretch(1024, BACKGROUND);
    auto scan = [&](uint32_t from, uint32_t to) {
        for (uint32_t a = from; a < to;) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(background_stretch.size(), to - a));
            if (std::memcmp(ram + a, background_stretch.data(), n) != 0)
                for (uint32_t k = a; k < a + n; ++k) visit(k);
            a += n;
        }
    };
    scan(0, REGISTER_FILE_BASE);
    scan(reserved_end_, CHIP_MEMORY_BYTES);
}

// The bytes at offsets 0-5 of each segment the test starts with, which the
// chip reaches from the segment's end by wrapping the offset and this
// machine reaches 64 KiB further on. A place that the test lists itself, or
// that lies in the machine area, cannot stand for another and is left out.
std::vector<SingleStepRunner::SegmentEndByte> SingleStepRunner::segment_end_bytes(const SuiteTest& test) const {
    constexpr uint32_t REACH = 6;  // the longest run of bytes past the end: an instruction's
    auto in_machine_area = [&](uint32_t a) { return a >= REGISTER_FILE_BASE && a < reserved_end_; };
    auto listed = [&](uint32_t ours) {
        return ours < CHIP_MEMORY_BYTES ? listed_[ours] != 0
                                        : ours < MIRROR_BASE + MIRROR_BYTES && listed_[ours - MIRROR_BASE] != 0;
    };
    std::vector<SegmentEndByte> bytes;
    for (SuiteRegister segment : {SR_CS, SR_DS, SR_ES, SR_SS}) {
        const uint32_t base = test.initial.regs[segment] * 16u;
        for (uint32_t k = 0; k < REACH; ++k) {
            const uint32_t ours = base + 0x10000 + k;
            const uint32_t chip = (base + k) & (CHIP_MEMORY_BYTES - 1);
            if (in_machine_area(ours) || in_machine_area(chip) || listed(ours)) continue;
            if (std::any_of(bytes.begin(), bytes.end(), [&](const SegmentEndByte& b) { return b.ours == ours; }))
                continue;
            bytes.push_back({ours, chip, initial_image_[chip]});
        }
    }
    return bytes;
}

Outcome SingleStepRunner::compare(const SuiteTest& test, const RunState& state, uint16_t flags_mask) const {
    Outcome outcome;
    outcome.regs = state.regs;
    outcome.instruction = state.instruction;
    outcome.alias_conflicts = state.alias_conflicts;
    outcome.steps = state.steps;
    auto& out = outcome.mismatches;

    if (!state.finished) out.push_back({MismatchKind::UNFINISHED, 0, 0, state.steps});
    if (const auto& d = state.loop_difference)
        out.push_back({MismatchKind::LOOP_DIFFERS, d->where, d->plain, d->loop, static_cast<uint32_t>(d->part)});
    for (size_t r = 0; r < SR_FLAGS; ++r)
        if (state.regs[r] != test.final.regs[r])
            out.push_back({MismatchKind::REGISTER, static_cast<uint32_t>(r), test.final.regs[r], state.regs[r]});
    uint16_t expected_flags = test.final.regs[SR_FLAGS];
    if ((expected_flags & flags_mask) != (state.regs[SR_FLAGS] & flags_mask))
        out.push_back({MismatchKind::FLAGS, flags_mask, expected_flags, state.regs[SR_FLAGS]});
    for (int i = 0; i < FLAG_COUNT; ++i)
        if (state.flag_bytes[i] > 1)
            out.push_back({MismatchKind::FLAG_BYTE, static_cast<uint32_t>(FLAG_CF + i), 1, state.flag_bytes[i]});
    if (state.zero_slot != 0) out.push_back({MismatchKind::ZERO_SLOT, REG_ZERO_SLOT, 0, state.zero_slot});

    // Expected bytes: the final list, else the initial value.
    std::vector<MemoryByte> expected = test.final.ram;
    for (const MemoryByte& b : test.initial.ram)
        if (std::none_of(test.final.ram.begin(), test.final.ram.end(),
                         [&](const MemoryByte& f) { return f.address == b.address; }))
            expected.push_back(b);
    for (const MemoryByte& want : expected) {
        auto got = std::find_if(state.listed.begin(), state.listed.end(),
                                [&](const MemoryByte& b) { return b.address == want.address; });
        if (got->value != want.value) out.push_back({MismatchKind::MEMORY, want.address, want.value, got->value});
    }
    for (const MemoryByte& b : state.unexpected) out.push_back({MismatchKind::UNEXPECTED_WRITE, b.address, 0, b.value});
    return outcome;
}

Outcome SingleStepRunner::run(const SuiteTest& test, uint16_t flags_mask, bool through_translator) {
    const InstructionShape shape = instruction_shape(test.bytes);
    bool low_memory = false;
    auto note = [&](const std::vector<MemoryByte>& bytes) {
        for (const MemoryByte& b : bytes) {
            listed_[b.address] = 1;
            if (b.address < MIRROR_BYTES) low_memory = true;
        }
    };
    for (const MemoryByte& b : test.initial.ram) initial_image_[b.address] = b.value;
    note(test.initial.ram);
    note(test.final.ram);

    auto run_once = [&](uint8_t mirror_xor, const std::vector<SegmentEndByte>* wrapped, bool seen_before) {
        return execute(test, shape, mirror_xor, wrapped, seen_before, through_translator);
    };
    // Through the translator, the test's own run must be a block of all its
    // instructions. The runs that look for what the machine reads beyond
    // the chip's reach may meet other code (the test's, complemented, where
    // it lies in the low 64 KiB); the loop runs what their blocks leave.
    RunState state = run_once(0x00, nullptr, true);
    const bool translated = !through_translator || state.translated;
    bool wrap_used = state.mirror_written;
    if (low_memory) {
        // Run again with the mirror holding the complement of low memory: a
        // result that changes read something through the wrap.
        RunState complement = run_once(0xFF, nullptr, true);
        wrap_used = wrap_used || complement.mirror_written || !state.same_result(complement);
        if (!state.loop_difference) state.loop_difference = complement.loop_difference;
    }
    // A repeated string instruction the loop meets for the first time runs
    // its passes by other ways than one it has met before (never in a block).
    if (shape.repeat_prefix && !through_translator && !state.loop_difference)
        state.loop_difference = run_once(0x00, nullptr, false).loop_difference;
    Outcome outcome = compare(test, state, flags_mask);
    outcome.wrap_used = wrap_used;
    if (!outcome.mismatches.empty() && translated) {
        // Would the machine match the chip, had its offsets wrapped within
        // their segments?
        const std::vector<SegmentEndByte> wrapped = segment_end_bytes(test);
        RunState again = run_once(0x00, &wrapped, true);
        if (again.segment_end_written || !state.same_result(again)) {
            auto with_wrap = std::make_shared<Outcome>(compare(test, again, flags_mask));
            with_wrap->wrap_used = wrap_used;
            outcome.offsets_wrapped = std::move(with_wrap);
        }
    }
    if (through_translator) {
        outcome.translated = translated;
        outcome.refusal = state.refusal;
    }

    for (const MemoryByte& b : test.initial.ram) initial_image_[b.address] = BACKGROUND;
    for (const auto* bytes : {&test.initial.ram, &test.final.ram})
        for (const MemoryByte& b : *bytes) listed_[b.address] = 0;
    return outcome;
}

}  // namespace tabula::conformance
