// Every body a block's instruction can have (op_bodies.h), compiled whole
// as code that a block holds in place of a call: the body with everything
// it uses inlined, then a jump on to the next instruction's code or out of
// the block. This file is compiled on its own, never linked into the
// program: tabula-stencils takes the code of each function from the object
// and the translator copies it into blocks, filling in where the jumps go
// and where the calls into the program's own functions land. Only the
// compiler writes this code from the bodies; nothing here says what an
// instruction does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "translator/op_bodies.h"

// The handlers' own definitions, compiled into this object too: a stencil
// then holds its handler's work inline, compiled for the group and
// operation it runs, in place of a call into the program's copy. The slow
// paths they call (a write into a watched page, say) stay the program's.
#include "decoder/decode.cpp"
#include "groups/arithmetic/adjust.cpp"
#include "groups/arithmetic/alu.cpp"
#include "groups/arithmetic/flags_word.cpp"
#include "groups/arithmetic/shifts.cpp"
#include "groups/arithmetic/unary_muldiv.cpp"
#include "groups/control/interrupts.cpp"
#include "groups/control/jumps.cpp"
#include "groups/control/stack_moves.cpp"
#include "groups/control/strings.cpp"

namespace tabula {

// Where the copies' jumps go; defined nowhere: the translator fills them in.
extern "C" void tabula_stencil_next(MachineState* m, const TranslatedOp* op);
extern "C" void tabula_stencil_leave(MachineState* m, const TranslatedOp* op);

using StencilCode = void (*)(MachineState*, const TranslatedOp*);

// The block passes the machine and the instruction's record in the first
// two argument registers, as a call would, and enters the code by a jump
// with the stack as a call leaves it; the code passes both on as it jumps.
// GCC makes both calls tail calls at -O2; tabula-stencils checks that it
// did.
template <size_t Index>
[[gnu::flatten]] void stencil(MachineState* m, const TranslatedOp* op) {
    if (stencil_body<Index>(*m, *op) != BLOCK_GOES_ON) return tabula_stencil_leave(m, op);
    return tabula_stencil_next(m, op);
}

template <size_t... Index>
constexpr std::array<StencilCode, sizeof...(Index)> stencil_table(std::index_sequence<Index...>) {
    return {&stencil<Index>...};
}

extern "C" {

// By stencil number, as STENCILS numbers them.
extern const std::array<StencilCode, STENCILS> tabula_stencils;
const std::array<StencilCode, STENCILS> tabula_stencils = stencil_table(std::make_index_sequence<STENCILS>());

// The layout this compiler gave what the code reads.
extern const std::array<uint64_t, stencil_layout().size()> tabula_stencil_layout;
const std::array<uint64_t, stencil_layout().size()> tabula_stencil_layout = stencil_layout();
}

}  // namespace tabula
