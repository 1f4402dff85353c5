// The block translator: guest code that has run often enough is recorded as
// it runs through the plain stages, and the instructions recorded become a
// block of host code, a call for each instruction to the stages' own work
// for its group (handler chain and completion, from a copy of its cached
// decoding), with a test after each that the block may go on. README.md
// lists what it relies on.
#pragma once

#include <cstdint>

#include "machine/machine_state.h"
#include "translator/coverage.h"

namespace tabula {

// What a translator did while a loop ran, for tabula-trace's statistics.
struct TranslatorStats {
    uint64_t blocks_translated;
    uint64_t instructions_translated;             // recorded into blocks
    uint64_t blocks_entered;                      // from the run loop, not counting those they go on into
    uint64_t instructions_run;                    // executed inside blocks
    uint64_t blocks_dropped;                      // by a write into their bytes
    uint64_t flushes;                             // every block dropped: tables changed or space ran out
    uint64_t refusals[REFUSAL_COUNT];             // recordings ended by each reason
    uint64_t kinds_translated[TRANSLATED_KINDS];  // recorded instructions by kind
};

#if TABULA_TRANSLATOR

// Whether the environment leaves the translator on: TABULA_TRANSLATOR=0
// (or "off") turns it off, for bisecting a fault between it and the stages.
bool translator_wanted_by_environment();

// Gives the machine a translator for as long as the scope lasts, when its
// translate_blocks is set and it has none; adds up the statistics into
// translator_report at the end, if that is set.
class TranslatorScope {
public:
    explicit TranslatorScope(MachineState& m);
    ~TranslatorScope();
    TranslatorScope(const TranslatorScope&) = delete;
    TranslatorScope& operator=(const TranslatorScope&) = delete;

private:
    MachineState& machine_;
    Translator* owned_;
};

// Runs translated blocks from CS:IP back to back, or records a block there
// (running its instructions through the stages), up to `limit`
// instructions; returns how many ran, 0 when there is nothing to run there
// (yet, or ever: the other paths run it). Called only while neither prefix
// countdown runs and no interrupt is due. Blocks never bring the tick: a
// block that would is left to the stages, so decoding's counters and the
// tick counter are stepped once for all the instructions of the blocks run;
// the recording steps them as the stages do.
uint64_t run_translated(MachineState& m, uint64_t limit);

// What translate_now made of the code at CS:IP.
struct Translation {
    uint64_t ran = 0;                     // instructions run while recorded, through the stages
    uint32_t held = 0;                    // of those, the instructions the block made there holds
    RefusalReason refusal = NOT_REFUSED;  // what ended the recording short
};

// For a tool that holds blocks against the chip or the stages: records a
// block at CS:IP at once, of at most `limit` instructions (running them
// through the stages, as any recording does, but for one it refuses, at
// which it stops before running it), and makes it whatever it holds,
// leaving out the heat and the rules of what pays that the run loop keeps
// to. Called as run_translated is; run_translated then runs the block,
// once the tool has put the machine back as it was (but for the decode
// cache and the pages' marks, which the block needs).
Translation translate_now(MachineState& m, uint64_t limit);

// A write of `count` bytes at `linear` into a page marked WATCH_TRANSLATED:
// the blocks whose instructions' decoding read any of those bytes are
// dropped.
void translator_forget_range(MachineState& m, uint32_t linear, uint32_t count);
// Every cached decoding was dropped (the tables changed): so is every block.
void translator_forget_all(MachineState& m);

#else

inline bool translator_wanted_by_environment() { return false; }

#endif

}  // namespace tabula
