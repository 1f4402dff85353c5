#include "tests/differential/random_program.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>

namespace tabula::differential {

const std::vector<uint8_t> ONE_BYTE_INSTRUCTIONS = {
    0x90, 0x40, 0x42, 0x43, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x4F,  // NOP, INC and DEC but CX, SP
    0xF8, 0xF9, 0xF5, 0xFA, 0xFB, 0xFC, 0xFD,                                      // flag instructions
    0x98, 0x99, 0x9E, 0x9F, 0x27, 0x2F, 0x37, 0x3F, 0xD6,                          // conversions, adjusts
    0x92, 0x93, 0x95, 0x96, 0x97,                                                  // XCHG AX with DX BX BP SI DI
    0x9B, 0xF0, 0xF1, 0xF4,                                                        // the no-operation rows
};

namespace {

constexpr uint32_t BIOS_LOAD = 0xF0100;
constexpr uint32_t BIOS_SEGMENT_BASE = 0xF0000;
constexpr uint16_t BIOS_SEGMENT = 0xF000;

// Register numbers as ModRM and the one-byte forms name them.
enum Word : uint8_t { AX, CX, DX, BX, SP, BP, SI, DI };
enum Byte : uint8_t { AL, CL, DL, BL, AH, CH, DH, BH };

// Table numbers and byte offsets this generator rewrites.
constexpr uint32_t TABLE_GROUP_VARIANT = 14, TABLE_SZP = 15, TABLE_AF_OF = 16, TABLE_CLEAR = 17, TABLE_TERM3 = 22,
                   TABLE_TERM2 = 23, TABLE_TERM1 = 24, TABLE_PARITY = 50, TABLE_ROW = 51;
constexpr uint8_t FLAG_OFFSETS[] = {40, 41, 42, 43, 44, 45, 46, 47, 48, 24};  // the flag bytes, and a zero byte

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    uint32_t between(uint32_t low, uint32_t high) { return low + below(high - low + 1); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint8_t byte() { return static_cast<uint8_t>(next()); }
    uint16_t word() { return static_cast<uint16_t>(next()); }
    template <typename T, size_t N>
    T pick(const T (&items)[N]) {
        return items[below(N)];
    }
    template <typename T>
    T pick(const std::vector<T>& items) {
        return items[below(static_cast<uint32_t>(items.size()))];
    }

private:
    uint64_t state_;
};

// A byte of code that a store may rewrite, and the values that keep the
// instruction it belongs to valid (and of the same length).
struct Rewritable {
    uint32_t at;
    std::vector<uint8_t> values;
};

struct Label {
    int id;
};

// What the code around an instruction needs kept.
struct Context {
    bool keep_cx = false;          // a counted loop counts in CX
    bool keep_stack = false;       // a subroutine: the return address stays where it is
    bool no_faults = false;        // no interrupt the program raises itself
    bool no_es_ds_writes = false;  // an ES: or DS: prefix may name any register: reads only
    int depth = 0;                 // pieces within pieces
};

class Writer {
public:
    Writer(uint64_t seed, const TableLayout& tables) : rng_(seed), tables_(tables) {}

    Program write();

private:
    // --- bytes, labels and fixups
    uint32_t here() const { return static_cast<uint32_t>(code_.size()); }
    void byte(uint32_t b) { code_.push_back(static_cast<uint8_t>(b)); }
    void word(uint32_t w) {
        byte(w);
        byte(w >> 8);
    }
    void bytes(std::initializer_list<uint32_t> list) {
        for (uint32_t b : list) byte(b);
    }
    Label label() {
        labels_.push_back(-1);
        return {static_cast<int>(labels_.size() - 1)};
    }
    void bind(Label l) { labels_[l.id] = static_cast<int32_t>(here()); }
    enum class Fixup : uint8_t { REL8, REL16, ABS16 };
    void refer(Label l, Fixup kind, int32_t addend = 0) {
        fixups_.push_back({here(), l.id, kind, addend});
        if (kind == Fixup::REL8)
            byte(0);
        else
            word(0);
    }
    void resolve();

    // --- operands
    bool word_destination_ok(uint8_t r) const { return r != SP && !(ctx_.keep_cx && r == CX); }
    bool byte_destination_ok(uint8_t r) const { return !(ctx_.keep_cx && (r == CL || r == CH)); }
    bool destination_ok(uint8_t r, bool word) const { return word ? word_destination_ok(r) : byte_destination_ok(r); }
    uint8_t destination_register(bool word) {
        for (;;)
            if (uint8_t r = static_cast<uint8_t>(rng_.below(8)); destination_ok(r, word)) return r;
    }
    uint16_t data_segment() { return rng_.pick(DATA_SEGMENTS); }
    // ModRM and displacement of a memory operand with reg field `reg`.
    void memory_operand(uint8_t reg) {
        const uint8_t mode = static_cast<uint8_t>(rng_.below(3));
        const uint8_t rm = static_cast<uint8_t>(rng_.below(8));
        byte(mode << 6 | reg << 3 | rm);
        if (mode == 1) byte(rng_.byte());
        if (mode == 2 || (mode == 0 && rm == 6)) word(rng_.word());
    }
    void register_operand(uint8_t reg, uint8_t rm) { byte(0xC0 | reg << 3 | rm); }
    // Prefixes for an instruction whose memory operand is written or not;
    // then the prefix bytes go out.
    void prefixes(bool memory_written);
    // The r/m operand: memory (with prefixes already out) or a register,
    // a destination one if `written`.
    void rm_operand(uint8_t reg, bool word, bool written, bool memory) {
        if (memory)
            memory_operand(reg);
        else
            register_operand(reg, written ? destination_register(word) : static_cast<uint8_t>(rng_.below(8)));
    }

    // --- instructions and pieces
    void simple();
    void straight(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) simple();
    }
    void mov_word(uint8_t r, uint16_t value) {
        byte(0xB8 + r);
        word(value);
    }
    void mov_word_label(uint8_t r, Label l) {
        byte(0xB8 + r);
        refer(l, Fixup::ABS16);
    }
    // MOV word [at], value (DS:at, in a data segment).
    void store_word(uint16_t at, uint16_t value) {
        bytes({0xC7, 0x06});
        word(at);
        word(value);
    }
    // The far pointer CODE_SEGMENT:l at DS:at.
    void store_far_pointer(uint16_t at, Label l) {
        bytes({0xC7, 0x06});
        word(at);
        refer(l, Fixup::ABS16);
        store_word(static_cast<uint16_t>(at + 2), CODE_SEGMENT);
    }
    // A one-byte instruction a store may rewrite.
    void rewritable_one_byte() {
        rewritable_.push_back({here(), ONE_BYTE_INSTRUCTIONS});
        byte(rng_.pick(ONE_BYTE_INSTRUCTIONS));
    }
    enum RewritableKind { IMMEDIATE, ALU_OPERATION, JUMP_CONDITION, ONE_BYTE };
    void rewritable_instruction(RewritableKind kind);
    void rewritable_instruction() { rewritable_instruction(static_cast<RewritableKind>(rng_.below(4))); }
    void piece(const char* what, bool top_level);
    void forward_branch();
    void counted_loop();
    void call_piece();
    void jump_piece();
    void string_piece();
    void store_ahead_piece();
    void fill_code_ahead_piece();
    void segment_load_piece();
    void interrupt_piece();
    void table_window_piece();
    void host_piece();
    void zero_slot_piece();
    void stack_piece();
    // A table byte rewritten through DS = F000, with the value it had kept
    // for the restore.
    struct TableWrite {
        uint32_t linear;
        uint8_t value, original;
    };
    TableWrite table_rewrite();
    void write_table_byte(uint32_t linear, uint8_t value);
    void window_uses(const TableWrite& w);
    void subroutines();

    Random rng_;
    const TableLayout& tables_;
    std::vector<uint8_t> code_;
    std::vector<int32_t> labels_;
    struct Pending {
        uint32_t at;
        int label;
        Fixup kind;
        int32_t addend;
    };
    std::vector<Pending> fixups_;
    std::vector<Rewritable> rewritable_;
    std::vector<Piece> pieces_;
    struct Subroutine {
        Label entry;
        bool far;
        uint16_t pop_bytes;
    };
    std::vector<Subroutine> subroutines_;
    Context ctx_;
};

void Writer::resolve() {
    for (const Pending& f : fixups_) {
        const int32_t target = labels_[f.label] + f.addend;
        if (labels_[f.label] < 0) throw std::logic_error("unbound label");
        if (f.kind == Fixup::ABS16) {
            code_[f.at] = static_cast<uint8_t>(target);
            code_[f.at + 1] = static_cast<uint8_t>(target >> 8);
        } else if (f.kind == Fixup::REL16) {
            const int32_t rel = target - static_cast<int32_t>(f.at + 2);
            code_[f.at] = static_cast<uint8_t>(rel);
            code_[f.at + 1] = static_cast<uint8_t>(rel >> 8);
        } else {
            const int32_t rel = target - static_cast<int32_t>(f.at + 1);
            if (rel < -128 || rel > 127) throw std::logic_error("short jump out of reach");
            code_[f.at] = static_cast<uint8_t>(rel);
        }
    }
}

void Writer::prefixes(bool memory_written) {
    static constexpr uint8_t WRITABLE[] = {0x26, 0x36, 0x3E};
    static constexpr uint8_t ANY[] = {0x26, 0x2E, 0x36, 0x3E};
    auto one = [&] {
        if (!memory_written) return rng_.pick(ANY);
        return ctx_.no_es_ds_writes ? uint8_t{0x36} : rng_.pick(WRITABLE);
    };
    const uint32_t roll = rng_.below(100);
    if (roll < 25) byte(one());
    if (roll < 4) byte(one());                                // the second replaces the first
    if (rng_.chance(2)) byte(rng_.chance(50) ? 0xF3 : 0xF2);  // no effect but on strings
}

// An instruction that stands alone: any of the machine's common forms, on
// registers and memory operands, with the destinations the context allows.
void Writer::simple() {
    const bool memory = rng_.chance(55);
    const bool w = rng_.chance(50);
    switch (rng_.below(30)) {
    case 0:
    case 1:
    case 2:
    case 3: {  // ALU between r/m and a register, either way
        const uint8_t op = static_cast<uint8_t>(rng_.below(8));
        const bool to_register = rng_.chance(50);
        const bool writes = op != 7;
        const uint8_t reg = to_register && writes ? destination_register(w) : static_cast<uint8_t>(rng_.below(8));
        if (memory) prefixes(writes && !to_register);
        byte(op * 8 + (to_register ? 2 : 0) + (w ? 1 : 0));
        rm_operand(reg, w, writes && !to_register, memory);
        break;
    }
    case 4: {  // ALU of the accumulator with an immediate
        byte(rng_.below(8) * 8 + 4 + (w ? 1 : 0));
        w ? word(rng_.word()) : byte(rng_.byte());
        break;
    }
    case 5:
    case 6: {  // ALU of r/m with an immediate (80-83)
        const uint8_t op = static_cast<uint8_t>(rng_.below(8));
        const uint8_t opcode = static_cast<uint8_t>(0x80 + rng_.below(4));
        if (memory) prefixes(op != 7);
        byte(opcode);
        rm_operand(op, opcode & 1, op != 7, memory);
        opcode == 0x81 ? word(rng_.word()) : byte(rng_.byte());
        break;
    }
    case 7: {                                                      // TEST, XCHG, MOV between r/m and a register
        const uint8_t kind = static_cast<uint8_t>(rng_.below(3));  // TEST, XCHG, MOV
        const bool to_register = kind == 2 && rng_.chance(50);
        const bool rm_written = kind == 1 || (kind == 2 && !to_register);
        const uint8_t reg = kind == 1 || to_register ? destination_register(w) : static_cast<uint8_t>(rng_.below(8));
        if (memory) prefixes(rm_written);
        byte(0x84 + 2 * kind + (to_register ? 2 : 0) + (w ? 1 : 0));
        rm_operand(reg, w, rm_written, memory);
        break;
    }
    case 8: {  // MOV r/m, segment register (reg 4-7 name the words after the segments)
        if (memory) prefixes(true);
        byte(0x8C);
        rm_operand(static_cast<uint8_t>(rng_.below(8)), true, true, memory);
        break;
    }
    case 9: {  // LEA, also of a register "address"
        if (memory) prefixes(false);
        byte(0x8D);
        rm_operand(destination_register(true), true, false, memory || rng_.chance(90));
        break;
    }
    case 10: {  // MOV register, immediate
        const uint8_t r = destination_register(w);
        byte((w ? 0xB8 : 0xB0) + r);
        w ? word(rng_.word()) : byte(rng_.byte());
        break;
    }
    case 11: {  // MOV r/m, immediate (any reg field: the machine ignores it)
        if (memory) prefixes(true);
        byte(0xC6 + (w ? 1 : 0));
        rm_operand(static_cast<uint8_t>(rng_.below(8)), w, true, memory);
        w ? word(rng_.word()) : byte(rng_.byte());
        break;
    }
    case 12: {  // MOV between the accumulator and a direct address
        const bool store = rng_.chance(50);
        prefixes(store);
        byte(0xA0 + (store ? 2 : 0) + (w ? 1 : 0));
        word(rng_.word());
        break;
    }
    case 13:
    case 14: {  // shifts and rotates by 1, CL or an immediate
        static constexpr uint8_t OPCODES[] = {0xD0, 0xD2, 0xC0};
        const uint8_t opcode = static_cast<uint8_t>(rng_.pick(OPCODES) + (w ? 1 : 0));
        if (memory) prefixes(true);
        byte(opcode);
        rm_operand(static_cast<uint8_t>(rng_.below(8)), w, true, memory);
        if (opcode >= 0xC0 && opcode <= 0xC1) byte(rng_.chance(70) ? rng_.below(20) : rng_.byte());
        break;
    }
    case 15:
    case 16: {  // F6/F7: TEST, NOT, NEG, MUL, IMUL, DIV, IDIV
        uint8_t reg = static_cast<uint8_t>(rng_.below(8));
        if (ctx_.no_faults && reg >= 6) reg = static_cast<uint8_t>(rng_.below(6));
        const bool written = reg == 2 || reg == 3;
        if (memory) prefixes(written);
        byte(0xF6 + (w ? 1 : 0));
        rm_operand(reg, w, written, memory);
        if (reg == 0) w ? word(rng_.word()) : byte(rng_.byte());
        break;
    }
    case 17: {  // INC and DEC
        if (rng_.chance(50)) {
            byte((rng_.chance(50) ? 0x40 : 0x48) + destination_register(true));
        } else {
            if (memory) prefixes(true);
            byte(0xFE + (w ? 1 : 0));
            rm_operand(static_cast<uint8_t>(rng_.below(2)), w, true, memory);
        }
        break;
    }
    case 18: {  // a push and a pop (a pair where the stack must balance)
        static constexpr uint8_t SEGMENT_PUSHES[] = {0x06, 0x0E, 0x16, 0x1E};
        switch (rng_.below(4)) {
        case 0: byte(0x50 + rng_.below(8)); break;
        case 1: byte(rng_.pick(SEGMENT_PUSHES)); break;
        case 2:
            if (memory) prefixes(false);
            byte(0xFF);
            rm_operand(6, true, false, memory);
            break;
        default: byte(0x9C); break;  // PUSHF
        }
        // A loop keeps its count on the stack around an inner loop or a
        // string instruction, and a subroutine its return address.
        if (ctx_.keep_stack || ctx_.keep_cx || rng_.chance(70)) {
            switch (rng_.below(3)) {
            case 0: byte(0x58 + destination_register(true)); break;
            case 1:
                if (memory) prefixes(true);
                byte(0x8F);
                rm_operand(0, true, true, memory);
                break;
            default: byte(0x9D); break;  // POPF
            }
        }
        break;
    }
    case 19: {  // XCHG AX with a register
        byte(0x90 + destination_register(true));
        break;
    }
    case 20:
    case 21: rewritable_one_byte(); break;
    case 22: {  // AAM, AAD with an immediate
        const bool aam = rng_.chance(50);
        byte(aam ? 0xD4 : 0xD5);
        byte(aam && !ctx_.no_faults && rng_.chance(10) ? 0 : rng_.between(1, 255));
        break;
    }
    case 23: {  // XLAT, with a prefix now and then
        prefixes(false);
        byte(0xD7);
        break;
    }
    case 24: {  // ESC: a no-operation of ModRM length
        if (memory) prefixes(false);
        byte(0xD8 + rng_.below(8));
        rm_operand(static_cast<uint8_t>(rng_.below(8)), true, false, memory);
        break;
    }
    case 25: {  // ports
        static constexpr uint8_t PORTS[] = {0x00, 0x20, 0x40, 0x60, 0xDA, 0xB8, 0x80};
        switch (rng_.below(4)) {
        case 0: bytes({0xE4u + (w ? 1u : 0u), rng_.pick(PORTS)}); break;
        case 1: bytes({0xE6u + (w ? 1u : 0u), rng_.pick(PORTS)}); break;
        case 2:
            mov_word(DX, rng_.chance(50) ? 0x3DA : rng_.word());
            byte(0xEC + (w ? 1 : 0));
            break;
        default:
            mov_word(DX, rng_.chance(50) ? 0x3B8 : rng_.word());
            byte(0xEE + (w ? 1 : 0));
            break;
        }
        break;
    }
    case 26: {  // a jump, a call or a loop to the next instruction
        switch (rng_.below(4)) {
        case 0: bytes({0x70u + rng_.below(16), 0}); break;
        case 1: bytes({0xEB, 0}); break;
        case 2: bytes({0xE3, 0}); break;
        default:
            if (ctx_.keep_cx) {
                bytes({0xE3, 0});
            } else {
                bytes({0xE0u + rng_.below(3), 0});
            }
            break;
        }
        break;
    }
    case 27: rewritable_instruction(); break;
    case 28: {  // the console
        bytes({0xB0, rng_.between(0x20, 0x7E), 0x0F, 0x00});
        break;
    }
    default: {  // a software interrupt now and then
        if (ctx_.no_faults) {
            byte(0x90);
        } else {
            static constexpr uint8_t INTERRUPTS[] = {0xCC, 0xCE, 0xCD};
            const uint8_t opcode = rng_.pick(INTERRUPTS);
            byte(opcode);
            if (opcode == 0xCD) byte(rng_.between(1, 255));  // vector 0 is the divide error's
        }
        break;
    }
    }
}

// An instruction with a byte that a store ahead of it may rewrite.
void Writer::rewritable_instruction(RewritableKind kind) {
    switch (kind) {
    case IMMEDIATE: {  // MOV r16, imm16: the immediate
        byte(0xB8 + destination_register(true));
        rewritable_.push_back({here(), {}});
        word(rng_.word());
        break;
    }
    case ALU_OPERATION: {  // ALU AX, imm16: the operation
        std::vector<uint8_t> opcodes;
        for (uint8_t op = 0; op < 8; ++op) opcodes.push_back(static_cast<uint8_t>(op * 8 + 5));
        rewritable_.push_back({here(), opcodes});
        byte(rng_.pick(opcodes));
        word(rng_.word());
        break;
    }
    case JUMP_CONDITION: {  // Jcc to the next instruction: the condition
        std::vector<uint8_t> opcodes;
        for (uint8_t c = 0; c < 16; ++c) opcodes.push_back(static_cast<uint8_t>(0x70 + c));
        rewritable_.push_back({here(), opcodes});
        bytes({rng_.pick(opcodes), 0});
        break;
    }
    case ONE_BYTE: rewritable_one_byte(); break;
    }
}

void Writer::forward_branch() {
    Label over = label();
    switch (rng_.below(5)) {
    case 0:
    case 1: byte(0x70 + rng_.below(16)); break;
    case 2: byte(0xE3); break;  // JCXZ
    case 3:
        if (!ctx_.keep_cx) {
            byte(0xE0 + rng_.below(2));  // LOOPNZ, LOOPZ
            break;
        }
        [[fallthrough]];
    default: byte(0xEB); break;
    }
    refer(over, Fixup::REL8);
    straight(rng_.between(1, 5));
    bind(over);
}

void Writer::counted_loop() {
    const bool outer_count = ctx_.keep_cx;
    if (outer_count) byte(0x51);  // PUSH CX
    const Context outside = ctx_;
    mov_word(CX, static_cast<uint16_t>(rng_.between(1, 12)));
    const size_t first_rewritable = rewritable_.size();
    // Partway through, a change to what the loop has run: a byte of its
    // code, or a table for the rest of the loop (while the body reads only
    // through ES: and DS:, whose register the table may change).
    const bool modifies = rng_.chance(40);
    const bool rewrites_table = modifies && rng_.chance(40);
    Label top = label();
    bind(top);
    const uint32_t top_at = here();
    ctx_.keep_cx = true;
    ctx_.no_es_ds_writes = ctx_.no_es_ds_writes || rewrites_table;
    ++ctx_.depth;
    const uint32_t parts = rng_.between(1, 4);
    for (uint32_t i = 0; i < parts; ++i) {
        switch (rng_.below(8)) {
        case 0: string_piece(); break;
        case 1: store_ahead_piece(); break;
        case 2: forward_branch(); break;
        case 3:
            if (ctx_.depth < 2) {
                counted_loop();
                break;
            }
            [[fallthrough]];
        default: straight(rng_.between(1, 4)); break;
        }
    }
    std::vector<TableWrite> restores;
    if (modifies) {
        Label skip = label();
        bytes({0x83, 0xF9, rng_.between(1, 3)});  // CMP CX, k
        byte(0x75);                               // JNE
        refer(skip, Fixup::REL8);
        if (!rewrites_table && rewritable_.size() > first_rewritable) {
            const Rewritable& r = rewritable_[first_rewritable +
                                              rng_.below(static_cast<uint32_t>(rewritable_.size() - first_rewritable))];
            bytes({0x2E, 0xC6, 0x06});  // MOV byte [CS:at], value
            word(r.at);
            byte(r.values.empty() ? rng_.byte() : rng_.pick(r.values));
        } else {
            TableWrite w = table_rewrite();
            write_table_byte(w.linear, w.value);
            restores.push_back(w);
        }
        bind(skip);
    }
    ctx_ = outside;
    // LOOP, LOOPZ or LOOPNZ back to the top, or a LOOP over a near jump
    // back when the body is too long for a short one (none hangs on flags
    // whose rules a table change may have altered).
    const uint32_t body = here() - top_at;
    if (body + 2 <= 128 && rng_.chance(85)) {
        byte(rng_.chance(75) ? 0xE2 : 0xE0 + rng_.below(2));
        refer(top, Fixup::REL8);
    } else {
        bytes({0xE2, 0x02, 0xEB, 0x03, 0xE9});  // LOOP to the JMP; JMP past it; JMP top
        refer(top, Fixup::REL16);
    }
    for (const TableWrite& w : restores) write_table_byte(w.linear, w.original);
    if (outer_count) byte(0x59);  // POP CX
}

void Writer::call_piece() {
    Subroutine sub{label(), false, 0};
    switch (rng_.below(5)) {
    case 0:
    case 1:
        if (rng_.chance(30)) {
            sub.pop_bytes = static_cast<uint16_t>(2 * rng_.between(1, 3));
            for (uint16_t i = 0; i < sub.pop_bytes / 2; ++i) byte(0x50 + rng_.below(8));
        }
        byte(0xE8);
        refer(sub.entry, Fixup::REL16);
        break;
    case 2: {  // through a register or a word in memory
        const uint8_t r = destination_register(true);
        mov_word_label(r, sub.entry);
        if (rng_.chance(50)) {
            bytes({0xFF, 0xD0u + r});  // CALL r
        } else {
            const uint16_t at = rng_.word();
            bytes({0x89, 0x06u | (r << 3)});  // MOV [at], r
            word(at);
            bytes({0xFF, 0x16});  // CALL [at]
            word(at);
        }
        break;
    }
    case 3:  // far, with its pointer
        sub.far = true;
        if (rng_.chance(30)) {
            sub.pop_bytes = static_cast<uint16_t>(2 * rng_.between(1, 2));
            for (uint16_t i = 0; i < sub.pop_bytes / 2; ++i) byte(0x50 + rng_.below(8));
        }
        byte(0x9A);
        refer(sub.entry, Fixup::ABS16);
        word(CODE_SEGMENT);
        break;
    default: {  // far through a pointer in memory
        sub.far = true;
        const uint16_t at = rng_.word();
        store_far_pointer(at, sub.entry);
        bytes({0xFF, 0x1E});
        word(at);
        break;
    }
    }
    subroutines_.push_back(sub);
}

void Writer::jump_piece() {
    Label target = label();
    switch (rng_.below(7)) {
    case 0:
        byte(0xE9);
        refer(target, Fixup::REL16);
        break;
    case 1:
        byte(0xEA);
        refer(target, Fixup::ABS16);
        word(CODE_SEGMENT);
        break;
    case 2: {
        const uint8_t r = destination_register(true);
        mov_word_label(r, target);
        bytes({0xFF, 0xE0u + r});  // JMP r
        break;
    }
    case 3: {  // JMP far [at]
        const uint16_t at = rng_.word();
        store_far_pointer(at, target);
        bytes({0xFF, 0x2E});
        word(at);
        break;
    }
    case 4:  // IRET as a jump
        bytes({0x9C, 0x0E});
        mov_word_label(AX, target);
        bytes({0x50, 0xCF});
        break;
    case 5:  // RETF as a jump
        byte(0x0E);
        mov_word_label(AX, target);
        bytes({0x50, 0xCB});
        break;
    default:  // RET as a jump
        mov_word_label(AX, target);
        bytes({0x50, 0xC3});
        break;
    }
    // Bytes never run.
    for (uint32_t i = rng_.below(9); i > 0; --i) byte(rng_.byte());
    bind(target);
}

void Writer::string_piece() {
    if (ctx_.keep_cx) byte(0x51);
    static constexpr uint8_t OPCODES[] = {0xA4, 0xA5, 0xA4, 0xA5, 0xAA, 0xAB, 0xAC, 0xAD, 0xA6, 0xA7, 0xAE, 0xAF};
    const uint8_t opcode = rng_.pick(OPCODES);
    const bool writes = opcode <= 0xA5 || opcode == 0xAA || opcode == 0xAB;
    if (rng_.chance(40)) byte(rng_.chance(50) ? 0xFC : 0xFD);  // CLD, STD
    // ES: a data segment, or for a compare the code's own.
    mov_word(AX, !writes && rng_.chance(20) ? CODE_SEGMENT : data_segment());
    bytes({0x8E, 0xC0});
    auto index = [&] {
        switch (rng_.below(4)) {
        case 0: return static_cast<uint16_t>(0xFFFF - rng_.below(24));  // about to wrap
        case 1: return static_cast<uint16_t>(rng_.below(24));
        default: return rng_.word();
        }
    };
    const uint16_t si = index();
    mov_word(SI, si);
    // Now and then the two sides overlap, a few bytes apart.
    mov_word(DI, rng_.chance(20) ? static_cast<uint16_t>(si + rng_.between(0, 6) - 3) : index());
    if (rng_.chance(20)) bytes({0x1E, 0x07});  // ES := DS, for the overlap
    mov_word(AX, rng_.word());
    uint16_t count;
    switch (rng_.below(6)) {
    case 0: count = static_cast<uint16_t>(rng_.below(3)); break;
    case 1:
    case 2: count = static_cast<uint16_t>(rng_.between(3, 15)); break;
    case 3: count = static_cast<uint16_t>(rng_.between(16, 80)); break;
    case 4: count = static_cast<uint16_t>(rng_.between(81, 700)); break;
    default: count = static_cast<uint16_t>(rng_.between(700, 6000)); break;
    }
    mov_word(CX, count);
    static constexpr uint8_t SEGMENTS[] = {0x26, 0x2E, 0x36, 0x3E};
    const bool repeat = rng_.chance(75);
    const bool override_first = rng_.chance(50);
    const bool override = rng_.chance(40);
    if (override && override_first) byte(rng_.pick(SEGMENTS));
    if (repeat) byte(rng_.chance(70) ? 0xF3 : 0xF2);
    if (override && !override_first) byte(rng_.pick(SEGMENTS));
    byte(opcode);
    if (ctx_.keep_cx) byte(0x59);
}

// A store into an instruction a little ahead, the one after it or a few
// further on, which becomes another valid instruction of the same length.
void Writer::store_ahead_piece() {
    uint32_t address_at = 0, value_at = 0;
    bool word_value = false;
    uint32_t old_byte_known = 0;  // for XOR: the byte is known once the target is out
    enum Form { MOV_BYTE, MOV_WORD, MOV_AL, STOSB, XOR_BYTE };
    Form form = static_cast<Form>(rng_.below(5));
    // CS: with an opcode and ModRM of a direct address, then the address
    // and the value, both filled in once the target is out.
    auto direct = [&](uint8_t opcode, uint8_t modrm, bool word_sized) {
        bytes({0x2E, opcode, modrm});
        address_at = here();
        word(0);
        value_at = here();
        word_sized ? word(0) : byte(0);
        word_value = word_sized;
    };
    switch (form) {
    case MOV_BYTE: direct(0xC6, 0x06, false); break;
    case MOV_WORD: direct(0xC7, 0x06, true); break;
    case MOV_AL:
        byte(0xB0);
        value_at = here();
        byte(0);
        bytes({0x2E, 0xA2});
        address_at = here();
        word(0);
        break;
    case STOSB:
        bytes({0x06, 0x0E, 0x07, 0xBF});  // PUSH ES; PUSH CS; POP ES; MOV DI, at
        address_at = here();
        word(0);
        byte(0xB0);
        value_at = here();
        byte(0);
        bytes({0xFC, 0xAA, 0x07});  // CLD; STOSB; POP ES
        break;
    case XOR_BYTE:
        direct(0x80, 0x36, false);
        old_byte_known = 1;
        break;
    }
    straight(rng_.below(3));
    const size_t before = rewritable_.size();
    // A word store goes to an immediate; an XOR to a byte whose values stay
    // among their kind whatever other stores do to it.
    RewritableKind kind = static_cast<RewritableKind>(rng_.below(4));
    if (word_value) kind = IMMEDIATE;
    if (old_byte_known && kind == ONE_BYTE) kind = JUMP_CONDITION;
    rewritable_instruction(kind);
    const Rewritable& target = rewritable_[before];
    code_[address_at] = static_cast<uint8_t>(target.at);
    code_[address_at + 1] = static_cast<uint8_t>(target.at >> 8);
    const uint8_t value = target.values.empty() ? rng_.byte() : rng_.pick(target.values);
    code_[value_at] = old_byte_known ? static_cast<uint8_t>(value ^ code_[target.at]) : value;
    if (word_value) code_[value_at + 1] = rng_.byte();
}

// REP STOSB or STOSW, a move from code behind, or a disk read, over a run
// of one-byte instructions ahead, which the same count of others replace.
void Writer::fill_code_ahead_piece() {
    if (ctx_.keep_cx) byte(0x51);
    const uint16_t length = static_cast<uint16_t>(rng_.chance(80) ? rng_.between(1, 40) : rng_.between(41, 300));
    Label pad = label();
    bytes({0x06, 0x0E, 0x07, 0xFC});  // PUSH ES; PUSH CS; POP ES; CLD
    switch (rng_.below(4)) {
    case 0:  // REP STOSB
        byte(0xBF);
        refer(pad, Fixup::ABS16);
        bytes({0xB0, rng_.pick(ONE_BYTE_INSTRUCTIONS)});
        mov_word(CX, length);
        bytes({0xF3, 0xAA});
        break;
    case 1:  // REP STOSW, two instructions a word
        byte(0xBF);
        refer(pad, Fixup::ABS16);
        bytes({0xB0, rng_.pick(ONE_BYTE_INSTRUCTIONS), 0xB4, rng_.pick(ONE_BYTE_INSTRUCTIONS)});
        mov_word(CX, static_cast<uint16_t>(length / 2));
        bytes({0xF3, 0xAB});
        break;
    case 2: {  // CS: REP MOVSB from the start of the program's own pad copy
        byte(0xBF);
        refer(pad, Fixup::ABS16);
        Label source = label();
        byte(0xBE);
        refer(source, Fixup::ABS16);
        mov_word(CX, length);
        bytes({0x2E, 0xF3, 0xA4});
        Label after = label();
        byte(0xE9);
        refer(after, Fixup::REL16);
        bind(source);
        for (uint16_t i = 0; i < length; ++i) byte(rng_.pick(ONE_BYTE_INSTRUCTIONS));
        bind(after);
        break;
    }
    default:  // a disk read: sectors 0-63 hold one-byte instructions
        byte(0xBB);
        refer(pad, Fixup::ABS16);
        mov_word(AX, length);
        mov_word(SI, 0);
        mov_word(BP, static_cast<uint16_t>(rng_.below(64)));
        bytes({0xB2, rng_.below(3)});  // DL: a disk slot
        bytes({0x0F, 0x02});
        break;
    }
    byte(0x07);  // POP ES
    if (ctx_.keep_cx) byte(0x59);
    bind(pad);
    for (uint16_t i = 0; i < length; ++i) byte(rng_.pick(ONE_BYTE_INSTRUCTIONS));
}

void Writer::segment_load_piece() {
    const uint16_t segment = data_segment();
    const bool es = rng_.chance(50);
    switch (rng_.below(5)) {
    case 0:
        mov_word(AX, segment);
        bytes({0x8E, es ? 0xC0u : 0xD8u});
        break;
    case 1: {
        const uint16_t at = rng_.word();
        store_word(at, segment);
        bytes({0x8E, es ? 0x06u : 0x1Eu});
        word(at);
        break;
    }
    case 2:
        mov_word(AX, segment);
        bytes({0x50, es ? 0x07u : 0x1Fu});
        break;
    case 3: {  // LES or LDS
        const uint16_t at = rng_.word();
        store_word(at, rng_.word());
        store_word(static_cast<uint16_t>(at + 2), segment);
        bytes({es ? 0xC4u : 0xC5u, 0x06u | (destination_register(true) << 3)});
        word(at);
        break;
    }
    default:  // the immediate slot and the spare words after the segments
        bytes({0x8E, 0xC0u | (rng_.between(5, 7) << 3) | rng_.below(8)});
        break;
    }
}

void Writer::interrupt_piece() {
    switch (rng_.below(5)) {
    case 0: bytes({0xCD, rng_.between(1, 255)}); break;
    case 1: {  // a divide, which may well fault
        if (rng_.chance(30)) prefixes(false);
        byte(0xF6 + rng_.below(2));
        rm_operand(static_cast<uint8_t>(rng_.between(6, 7)), true, false, rng_.chance(50));
        break;
    }
    case 2: bytes({0xD4, 0x00}); break;  // AAM 0
    case 3:                              // interrupts on for a while, a tick may come due
        byte(0xFB);
        straight(rng_.between(1, 6));
        if (rng_.chance(50)) byte(0xFA);
        break;
    default: bytes({0xCE}); break;  // INTO
    }
}

// One table byte changed: a prefix's register, an opcode's row, a row's
// flag rules, a parity byte, a jump condition term, a flag instruction's
// flag.
Writer::TableWrite Writer::table_rewrite() {
    auto at = [&](uint32_t table, uint32_t index) { return tables_.entry[table] + index; };
    auto make = [&](uint32_t linear, uint8_t value) {
        return TableWrite{linear, value, tables_.image[linear - BIOS_LOAD]};
    };
    const uint8_t es_row = tables_.byte(TABLE_ROW, 0x26);
    const uint8_t ds_row = tables_.byte(TABLE_ROW, 0x3E);
    switch (rng_.below(7)) {
    case 0: {  // the register an ES: or DS: prefix names
        static constexpr uint8_t WORDS[] = {1, 6, 7, 1, 6, 7, 0, 3, 4, 5, 8, 9, 10, 11, 12, 13, 20, 21, 22, 24, 40};
        return make(at(TABLE_GROUP_VARIANT, rng_.chance(70) ? es_row : ds_row), rng_.pick(WORDS));
    }
    case 1: {  // one opcode decoded by another's row, of the same form and length
        static constexpr uint8_t PAIRS[][2] = {{0xF8, 0xF9}, {0xF9, 0xF8}, {0xF5, 0xF8}, {0x40, 0x48},
                                               {0x48, 0x40}, {0x90, 0x98}, {0x01, 0x29}, {0x29, 0x11},
                                               {0x00, 0x30}, {0x03, 0x2B}, {0x02, 0x22}, {0x21, 0x09}};
        const auto& pair = PAIRS[rng_.below(std::size(PAIRS))];
        return make(at(TABLE_ROW, pair[0]), tables_.byte(TABLE_ROW, pair[1]));
    }
    case 2: {  // the flag rules of an ALU or INC row
        static constexpr uint8_t OPCODES[] = {0x01, 0x29, 0x31, 0x21, 0x11, 0x19, 0x05, 0x40};
        static constexpr uint32_t RULES[] = {TABLE_SZP, TABLE_AF_OF, TABLE_CLEAR};
        static constexpr uint8_t VALUES[] = {0, 1, 0xFF, 2};
        const uint8_t row = tables_.byte(TABLE_ROW, rng_.pick(OPCODES));
        return make(at(rng_.pick(RULES), rng_.chance(20) ? rng_.between(17, 24) : row), rng_.pick(VALUES));
    }
    case 3: {  // a parity byte
        const uint8_t value = static_cast<uint8_t>(rng_.below(256));
        return make(at(TABLE_PARITY, value),
                    static_cast<uint8_t>(rng_.chance(70) ? tables_.byte(TABLE_PARITY, value) ^ 1 : rng_.byte()));
    }
    case 4: {  // a term of a jump condition
        static constexpr uint32_t TERMS[] = {TABLE_TERM1, TABLE_TERM2, TABLE_TERM3};
        return make(at(rng_.pick(TERMS), rng_.below(8)), rng_.pick(FLAG_OFFSETS));
    }
    case 5: {  // the fourth term, from the table the jump row names
        const uint8_t table = tables_.byte(TABLE_GROUP_VARIANT, tables_.byte(TABLE_ROW, 0x74));
        return make(at(table, rng_.below(8)), rng_.pick(FLAG_OFFSETS));
    }
    default: {  // the flag a flag instruction sets or clears
        static constexpr uint8_t OPCODES[] = {0xF8, 0xF9, 0xFC, 0xFD};
        const uint8_t row = tables_.byte(TABLE_ROW, rng_.pick(OPCODES));
        return make(at(TABLE_GROUP_VARIANT, row), static_cast<uint8_t>(2 * rng_.between(40, 48) + rng_.below(2)));
    }
    }
}

void Writer::write_table_byte(uint32_t linear, uint8_t value) {
    if (linear < BIOS_SEGMENT_BASE || linear - BIOS_SEGMENT_BASE > 0xFFFF)
        throw std::logic_error("a table outside F000");
    bytes({0x1E});  // PUSH DS
    mov_word(AX, BIOS_SEGMENT);
    bytes({0x8E, 0xD8, 0xC6, 0x06});  // MOV DS, AX; MOV byte [at], value
    word(linear - BIOS_SEGMENT_BASE);
    bytes({value, 0x1F});  // POP DS
}

// What runs while a table is rewritten: instructions that read through
// the prefixes (never write: the prefix may name any word now), the
// opcodes whose rows may have changed, and branches.
void Writer::window_uses(const TableWrite&) {
    const Context outside = ctx_;
    ctx_.no_faults = true;
    ctx_.no_es_ds_writes = true;
    for (uint32_t i = rng_.between(1, 5); i > 0; --i) {
        switch (rng_.below(6)) {
        case 0: {  // a prefixed string read
            if (ctx_.keep_cx) byte(0x51);
            mov_word(AX, data_segment());
            bytes({0x8E, 0xC0});
            mov_word(SI, rng_.word());
            mov_word(DI, rng_.word());
            mov_word(CX, static_cast<uint16_t>(rng_.between(0, 40)));
            static constexpr uint8_t READS[] = {0xA4, 0xA5, 0xAC, 0xAD, 0xA6, 0xA7};
            const uint8_t opcode = rng_.pick(READS);
            byte(rng_.chance(50) ? 0x26 : 0x3E);
            if (opcode != 0xAC && opcode != 0xAD) byte(rng_.chance(70) ? 0xF3 : 0xF2);
            byte(opcode);
            if (ctx_.keep_cx) byte(0x59);
            break;
        }
        case 1: {  // a prefixed load into a register
            byte(rng_.chance(50) ? 0x26 : 0x3E);
            const bool w = rng_.chance(50);
            byte(rng_.pick({0x8Au, 0x02u, 0x32u, 0x3Au}) + (w ? 1 : 0));
            memory_operand(destination_register(w));
            break;
        }
        case 2: forward_branch(); break;
        default: simple(); break;
        }
    }
    ctx_ = outside;
}

void Writer::table_window_piece() {
    const TableWrite w = table_rewrite();
    write_table_byte(w.linear, w.value);
    window_uses(w);
    write_table_byte(w.linear, w.original);
}

void Writer::host_piece() {
    bytes({0x06});  // PUSH ES
    mov_word(AX, data_segment());
    bytes({0x8E, 0xC0});
    mov_word(BX, rng_.word());
    switch (rng_.below(5)) {
    case 0: bytes({0x0F, 0x01}); break;  // the clock record at ES:BX
    case 3: bytes({0x0F, 0x04}); break;  // an idle wait, which makes a tick due
    case 4:                              // an exit status for the run's end
        bytes({0xB0, rng_.byte(), 0x0F, 0x05});
        break;
    case 1: {  // a disk read into data
        mov_word(AX, static_cast<uint16_t>(rng_.between(1, 1500)));
        mov_word(SI, 0);
        mov_word(BP, static_cast<uint16_t>(rng_.below(130)));
        bytes({0xB2, rng_.below(4), 0x0F, 0x02});
        break;
    }
    default: {  // a disk write, above the sectors that code is read from
        const uint16_t sector = static_cast<uint16_t>(rng_.between(64, 127));
        mov_word(AX, static_cast<uint16_t>(rng_.between(1, (128 - sector) * 512)));
        mov_word(SI, 0);
        mov_word(BP, sector);
        bytes({0xB2, rng_.below(3), 0x0F, 0x03});
        break;
    }
    }
    byte(0x07);  // POP ES
}

// The zero slot (the absent register of every addressing form) made
// nonzero for a few instructions, through the segment move of reg field 4.
void Writer::zero_slot_piece() {
    const Context outside = ctx_;
    ctx_.no_faults = true;
    mov_word(AX, static_cast<uint16_t>(rng_.between(1, 0x40)));
    bytes({0x8E, 0xE0});
    straight(rng_.between(1, 4));
    mov_word(AX, 0);
    bytes({0x8E, 0xE0});
    ctx_ = outside;
}

void Writer::stack_piece() {
    static constexpr uint16_t TOPS[] = {0, 1, 2, 3, 0xFFFF, 0xFFFE, 0x8000};
    if (rng_.chance(30)) {
        mov_word(AX, rng_.pick(STACK_SEGMENTS));
        bytes({0x8E, 0xD0});  // MOV SS, AX
    }
    mov_word(SP, rng_.chance(50) ? rng_.pick(TOPS) : rng_.word());
}

void Writer::piece(const char* what, bool top_level) {
    const uint32_t start = here();
    std::string name = what;
    if (top_level) {
        static const char* const NAMES[] = {
            "straight code", "forward branch", "counted loop", "call",         "jump",
            "string",        "store ahead",    "code filled",  "segment load", "interrupt",
            "table window",  "host service",   "zero slot",    "stack",
        };
        const uint32_t kind = rng_.below(22);
        switch (kind) {
        case 0:
        case 1:
        case 2: straight(rng_.between(1, 8)); break;
        case 3: forward_branch(); break;
        case 4:
        case 5: counted_loop(); break;
        case 6: call_piece(); break;
        case 7: jump_piece(); break;
        case 8:
        case 9:
        case 10: string_piece(); break;
        case 11: store_ahead_piece(); break;
        case 12: fill_code_ahead_piece(); break;
        case 13: segment_load_piece(); break;
        case 14:
        case 15: interrupt_piece(); break;
        case 16:
        case 17: table_window_piece(); break;
        case 18: host_piece(); break;
        case 19: zero_slot_piece(); break;
        case 20: stack_piece(); break;
        default: straight(rng_.between(8, 20)); break;
        }
        static constexpr uint8_t KIND_NAME[] = {0, 0, 0, 1, 2, 2, 3, 4, 5, 5, 5, 6, 7, 8, 9, 9, 10, 10, 11, 12, 13, 0};
        name = NAMES[KIND_NAME[kind]];
    }
    pieces_.push_back({start, here(), name, top_level});
}

void Writer::subroutines() {
    for (size_t i = 0; i < subroutines_.size(); ++i) {
        const Subroutine sub = subroutines_[i];
        const uint32_t start = here();
        bind(sub.entry);
        const Context outside = ctx_;
        ctx_ = Context{};
        ctx_.keep_stack = true;
        straight(rng_.between(1, 6));
        if (rng_.chance(30)) string_piece();
        ctx_ = outside;
        if (sub.pop_bytes) {
            byte(sub.far ? 0xCA : 0xC2);
            word(sub.pop_bytes);
        } else {
            byte(sub.far ? 0xCB : 0xC3);
        }
        pieces_.push_back({start, here(), sub.far ? "far subroutine" : "subroutine", false});
    }
}

Program Writer::write() {
    Program p{};
    const uint32_t count = rng_.between(20, 120);
    for (uint32_t i = 0; i < count; ++i) piece("", true);
    const uint32_t end = here();
    bytes({0xEA, 0, 0, 0, 0});  // JMP 0000:0000, the end of the run
    pieces_.push_back({end, here(), "the way out", false});
    subroutines();
    if (here() > 0xFFF0) throw std::logic_error("program longer than its segment");
    resolve();

    p.code = code_;
    p.pieces = pieces_;
    for (uint16_t& w : p.words) w = rng_.word();
    p.words[SP] = static_cast<uint16_t>(rng_.between(0x100, 0xFFFE) & ~1u);
    p.ds = data_segment();
    p.es = data_segment();
    p.ss = rng_.pick(STACK_SEGMENTS);
    for (uint8_t& f : p.flags) f = static_cast<uint8_t>(rng_.below(2));
    p.step_counter = rng_.chance(50) ? static_cast<uint16_t>(0xFFFF - rng_.below(5000)) : rng_.word();
    p.memory_seed = rng_.next();
    p.keys = rng_.below(4);
    return p;
}

}  // namespace

uint8_t TableLayout::byte(uint32_t table, uint32_t index) const {
    const uint32_t linear = entry[table] + index;
    if (linear < BIOS_LOAD || linear - BIOS_LOAD >= image.size()) throw std::logic_error("a table outside the image");
    return image[linear - BIOS_LOAD];
}

TableLayout table_layout(const std::vector<uint8_t>& bios_image) {
    TableLayout t{};
    t.image = bios_image;
    for (uint32_t n = 0; n < std::size(t.entry); ++n) {
        const uint32_t at = 3 + 4 * n;
        if (at + 4 > bios_image.size()) throw std::runtime_error("BIOS image too short for its table directory");
        t.entry[n] = bios_image[at] | bios_image[at + 1] << 8 | bios_image[at + 2] << 16 |
                     static_cast<uint32_t>(bios_image[at + 3]) << 24;
    }
    return t;
}

Program random_program(uint64_t seed, const TableLayout& tables) { return Writer(seed, tables).write(); }

void fill_random(uint8_t* bytes, uint32_t count, uint64_t seed) {
    Random rng(seed);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = rng.byte();
}

void fill_disk(uint8_t* bytes, uint32_t count, uint64_t seed) {
    Random rng(seed);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = rng.pick(ONE_BYTE_INSTRUCTIONS);
}

}  // namespace tabula::differential
