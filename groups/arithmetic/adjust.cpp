// Decimal and ASCII adjustments, CBW and CWD.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void decimal_adjust(MachineState&) {}
void ascii_adjust(MachineState&) {}
void cbw_group(MachineState&) {}
void cwd_group(MachineState&) {}
void aam_group(MachineState&) {}
void aad_group(MachineState&) {}

}  // namespace tabula
