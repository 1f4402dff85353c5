// Checks of the decoding shortcuts, for the tracer, the fuzzer and the
// conformance runner. Each runs the instruction at decoded.fetch_pointer
// once through a shortcut and once, from the same machine state, through
// the plain stages, and every effect must agree.
#pragma once

#include "machine/machine_state.h"

namespace tabula {

// The cache of decoded instructions: decoding through the cache and afresh
// leave the same fields and side effects. True when they agree; the
// machine is left as decoding afresh leaves it, ready for the stages after
// decoding.
bool cached_decoding_agrees(MachineState& m);

// Decodes through the cache, which makes the entry (and its fused form) if
// there is none, and undoes every other effect of decoding; returns what
// decoding left.
DecodedInstruction prime_decode_cache(MachineState& m);

// Marks every page of guest memory for the write journal, or clears the
// marks; fused_form_agrees needs them, the string shortcut declines on them.
void journal_every_page(MachineState& m, bool on);

enum class FusedCheck { NOT_FUSED, AGREES, DIFFERS };

// The fused form of the instruction, if it has one ready: run as a fused
// form and through decoding afresh, dispatch and completion, it must leave
// the same registers and flags, memory, IP, flag inputs, ports 0x20 and
// 0x40 and prefix state. Either way the machine is left as the plain stages
// leave it, ready for the tick; NOT_FUSED leaves it untouched.
FusedCheck check_fused_form(MachineState& m);

}  // namespace tabula
