// The flags word and the flag instructions.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

uint32_t pack_flags(const MachineState&) { return 0xF002; }
void unpack_flags(MachineState&, uint32_t) {}
void pushf_group(MachineState&) {}
void popf_group(MachineState&) {}
void sahf_group(MachineState&) {}
void lahf_group(MachineState&) {}
void salc_group(MachineState&) {}
void cmc_group(MachineState&) {}
void set_flag(MachineState&) {}

}  // namespace tabula
