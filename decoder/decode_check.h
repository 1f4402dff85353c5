// A check of the cache of decoded instructions, for the tracer and the
// fuzzer: the instruction at decoded.fetch_pointer is decoded through the
// cache and then afresh from the same machine state, and every field and
// side effect of decoding must agree.
#pragma once

#include "machine/machine_state.h"

namespace tabula {

// True when both decodings agree. The machine is left as decoding afresh
// leaves it, ready for the stages after decoding.
bool cached_decoding_agrees(MachineState& m);

}  // namespace tabula
