// String instructions and the prefixes.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void string_index_step(MachineState&, uint32_t) {}
void repeat_step(MachineState&, bool) {}
void move_string(MachineState&) {}
void compare_string(MachineState&) {}
void repeat_prefix(MachineState&) {}
void segment_prefix(MachineState&) {}

}  // namespace tabula
