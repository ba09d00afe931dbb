// Every rounding of the kernels is part of their contract, so no multiply and
// add may be fused into one FMA. Include this first in every kernel file.
#ifndef OMBRELUX_STRICT_FP_H
#define OMBRELUX_STRICT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
