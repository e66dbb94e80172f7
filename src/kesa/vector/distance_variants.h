// The vectorised kernel sets, each compiled for its instruction set with target attributes so the
// library still runs on CPUs without them; distance.cc offers one only when the CPU has it.
#pragma once

#include "kesa/vector/distance.h"

namespace kesa {

const DistanceKernels& avx2_kernels();    // AVX2 + FMA, 8 lanes
const DistanceKernels& avx512_kernels();  // AVX-512 F/BW/VL, 16 lanes

}  // namespace kesa
