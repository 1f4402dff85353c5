// The real host behind the machine: image files, the console, the clock and
// the SDL window.
#pragma once

#include "machine/host_platform.h"

namespace tabula {

// The program's main function: opens the images named on the command line,
// loads the BIOS, runs the machine and returns its exit status.
int run_machine(int argc, char** argv);

}  // namespace tabula
