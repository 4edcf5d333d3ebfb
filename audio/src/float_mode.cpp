/*
 * Makes the calling thread treat subnormals as zero through its floating-point control register;
 * on other processors than x86 and arm64 it does nothing.
 */
#include "float_mode.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace vellamor {

void flush_subnormals_to_zero() {
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned kFlushToZero = 1u << 15;
    constexpr unsigned kDenormalsAreZero = 1u << 6;
    // Or-ing into the current value keeps the thread's rounding mode and exception masks.
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= std::uint64_t{1} << 24; // FZ: flushes subnormal inputs and results alike
    asm volatile("msr fpcr, %0" : : "r"(fpcr));
#endif
}

} // namespace vellamor
