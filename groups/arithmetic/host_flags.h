// The two-operand ALU operations, INC and DEC at a byte or word width done
// by the host's own instruction of the same width, whose flags an x86 host
// sets by the rules this machine's usual rows complete with: CF, AF, ZF, SF
// and OF as the operation defines them, and PF as even parity of the
// result's low byte, which is what the parity table holds while it is the
// true one. Storing them as the host leaves them skips working each out
// again.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "groups/arithmetic/alu_ops.h"

// Other hosts, or a build with TABULA_PORTABLE_FLAGS defined (to check that
// code on an x86 host), work the flags out as the stages do.
#if defined(__x86_64__) && !defined(TABULA_PORTABLE_FLAGS)
#define TABULA_HOST_FLAGS 1
#else
#define TABULA_HOST_FLAGS 0
#endif

namespace tabula {

#if TABULA_HOST_FLAGS

// OR, AND or XOR of `a` and `b`, storing CF PF ZF SF OF as bytes of 0 or 1
// at `flags` (the register file's flag slots); returns the result. AF, which
// these leave as it was, is not touched.
template <uint8_t Operation, typename T>
[[gnu::always_inline]] inline T host_logical(uint8_t* flags, T a, T b) {
    static_assert(sizeof(T) <= 2);
#define TABULA_STORE_HOST_FLAGS "\n\tsetc %[cf]\n\tsetp %[pf]\n\tsete %[zf]\n\tsets %[sf]\n\tseto %[of]"
#define TABULA_FLAG_OUTPUTS                                                                                     \
    [cf] "=m"(flags[FLAG_CF]), [pf] "=m"(flags[FLAG_PF]), [zf] "=m"(flags[FLAG_ZF]), [sf] "=m"(flags[FLAG_SF]), \
        [of] "=m"(flags[FLAG_OF])
    T r = a;
    if constexpr (Operation == ALU_OR)
        asm("or %[b], %[r]" TABULA_STORE_HOST_FLAGS : [r] "+r"(r), TABULA_FLAG_OUTPUTS : [b] "r"(b) : "cc");
    else if constexpr (Operation == ALU_AND)
        asm("and %[b], %[r]" TABULA_STORE_HOST_FLAGS : [r] "+r"(r), TABULA_FLAG_OUTPUTS : [b] "r"(b) : "cc");
    else if constexpr (Operation == ALU_XOR)
        asm("xor %[b], %[r]" TABULA_STORE_HOST_FLAGS : [r] "+r"(r), TABULA_FLAG_OUTPUTS : [b] "r"(b) : "cc");
    else
        static_assert(Operation == ALU_OR, "not a logical operation");
    return r;
}

// The flag bytes CF PF AF ZF, as one word from FLAG_CF on, for each value
// the host's LAHF leaves in AH (SF ZF 0 AF 0 PF 1 CF).
constexpr std::array<uint32_t, 256> lahf_flag_bytes() {
    std::array<uint32_t, 256> bytes{};
    for (uint32_t image = 0; image < 256; ++image)
        bytes[image] = (image & 1) | ((image >> 2) & 1) << 8 | ((image >> 4) & 1) << 16 | ((image >> 6) & 1) << 24;
    return bytes;
}
inline constexpr std::array<uint32_t, 256> HOST_FLAG_BYTES = lahf_flag_bytes();

// ADD, ADC, SUB, SBB or CMP of `a` and `b` (ADC and SBB with bit 0 of
// `carry` as the carry in), storing CF PF AF ZF as one word from the
// host's LAHF and SF and OF as bytes: three stores for the six flags.
// Returns the result, `a` for CMP.
template <uint8_t Operation, typename T>
[[gnu::always_inline]] inline T host_arithmetic(MachineState& m, T a, T b, uint32_t carry) {
    static_assert(sizeof(T) <= 2);
    uint8_t* const flags = m.guest_ram + REGISTER_FILE_BASE;
    T r = a;
    uint32_t image;
#define TABULA_TAKE_HOST_FLAGS "\n\tseto %[of]\n\tsets %[sf]\n\tlahf\n\tmovzbl %%ah, %k[image]"
#define TABULA_IMAGE_OUTPUTS   [of] "=m"(flags[FLAG_OF]), [sf] "=m"(flags[FLAG_SF]), [image] "=Q"(image)
    if constexpr (Operation == ALU_ADD)
        asm("add %[b], %[r]" TABULA_TAKE_HOST_FLAGS : [r] "+r"(r), TABULA_IMAGE_OUTPUTS : [b] "r"(b) : "cc", "rax");
    else if constexpr (Operation == ALU_ADC)
        asm("bt $0, %k[c]\n\tadc %[b], %[r]" TABULA_TAKE_HOST_FLAGS
            : [r] "+r"(r), TABULA_IMAGE_OUTPUTS
            : [b] "r"(b), [c] "r"(carry)
            : "cc", "rax");
    else if constexpr (Operation == ALU_SBB)
        asm("bt $0, %k[c]\n\tsbb %[b], %[r]" TABULA_TAKE_HOST_FLAGS
            : [r] "+r"(r), TABULA_IMAGE_OUTPUTS
            : [b] "r"(b), [c] "r"(carry)
            : "cc", "rax");
    else if constexpr (Operation == ALU_SUB)
        asm("sub %[b], %[r]" TABULA_TAKE_HOST_FLAGS : [r] "+r"(r), TABULA_IMAGE_OUTPUTS : [b] "r"(b) : "cc", "rax");
    else if constexpr (Operation == ALU_CMP)
        asm("cmp %[b], %[r]" TABULA_TAKE_HOST_FLAGS:TABULA_IMAGE_OUTPUTS : [r] "r"(r), [b] "r"(b) : "cc", "rax");
    else
        static_assert(Operation == ALU_ADD, "not an arithmetic operation");
#undef TABULA_IMAGE_OUTPUTS
#undef TABULA_TAKE_HOST_FLAGS
    const uint32_t bytes = HOST_FLAG_BYTES[image];
    std::memcpy(flags + FLAG_CF, &bytes, sizeof bytes);
    return r;
}

// INC (`StepDown` 0) or DEC (1) of a word, storing PF ZF SF OF as
// host_logical does; CF stays.
template <uint8_t StepDown>
[[gnu::always_inline]] inline uint16_t host_increment_decrement(uint8_t* flags, uint16_t x) {
    uint16_t r = x;
    if constexpr (StepDown)
        asm("dec %[r]\n\tsetp %[pf]\n\tsete %[zf]\n\tsets %[sf]\n\tseto %[of]"
            : [r] "+r"(r), [pf] "=m"(flags[FLAG_PF]), [zf] "=m"(flags[FLAG_ZF]), [sf] "=m"(flags[FLAG_SF]),
              [of] "=m"(flags[FLAG_OF])
            :
            : "cc");
    else
        asm("inc %[r]\n\tsetp %[pf]\n\tsete %[zf]\n\tsets %[sf]\n\tseto %[of]"
            : [r] "+r"(r), [pf] "=m"(flags[FLAG_PF]), [zf] "=m"(flags[FLAG_ZF]), [sf] "=m"(flags[FLAG_SF]),
              [of] "=m"(flags[FLAG_OF])
            :
            : "cc");
    return r;
}
#undef TABULA_FLAG_OUTPUTS
#undef TABULA_STORE_HOST_FLAGS

#endif

}  // namespace tabula
