// The reviewed list of ways in which our machine differs from the 8086 by
// design. A mismatch with the chip's record is excused only when a listed
// deviation applies to the test and explains that very mismatch; anything
// else is a fault in a handler or in the BIOS image's tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/conformance/single_step.h"
#include "tools/conformance/suite_test.h"

namespace tabula::conformance {

struct DeviationContext {
    const SuiteTest& test;
    const InstructionShape& shape;
    const Outcome& outcome;
    uint16_t flags_mask;
};

struct Deviation {
    const char* id;
    const char* reason;  // what in the machine's design makes it differ
    // For the one deviation that keeps a test from running at all.
    bool (*prevents_run)(const SuiteTest& test, uint32_t machine_area_end);
    bool (*applies)(const DeviationContext& context);
    bool (*explains)(const DeviationContext& context, const Mismatch& mismatch);
};

std::span<const Deviation> deviations();

enum class VerdictKind { PASSED, DEVIATION, FAILED };

struct Verdict {
    VerdictKind kind = VerdictKind::PASSED;
    std::vector<const Deviation*> applied;    // every deviation whose condition the test meets
    std::vector<const Deviation*> explained;  // those that excused at least one mismatch
    std::vector<Mismatch> unexplained;
};

Verdict judge(const DeviationContext& context);

}  // namespace tabula::conformance
