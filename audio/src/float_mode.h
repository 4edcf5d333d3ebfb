// The floating-point mode of the engine thread.
//
// Filters and overlap-add sums decay towards zero after the signal stops and pass through
// subnormal numbers, which the processor handles many times slower than normal ones. The
// engine thread runs with subnormal results flushed to zero and subnormal inputs read as zero
// (x86-64: MXCSR FTZ and DAZ; arm64: FPCR FZ); at these levels (below 1e-38) nothing is
// audible. The mode belongs to the calling thread only.
#pragma once

namespace vellamor {

// Sets flush-to-zero and denormals-are-zero for the calling thread. Called once, when the
// engine thread starts.
void flush_subnormals_to_zero();

} // namespace vellamor
