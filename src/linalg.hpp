#pragma once
// The one place that includes Eigen, so that every translation unit sees the
// same configuration.
//
// In checked builds (tests, sanitizers) Eigen's own assertions -- index and
// dimension checks -- throw the library's internal fault instead of aborting,
// so a broken invariant surfaces as the panic exception at the Python boundary.

#include "error.hpp"

#ifdef TEMBREL_CHECKED
#define eigen_assert(x) TEMBREL_ENSURE(x)
#endif

#include <Eigen/Dense>

// Kernels that carry the O(k²) or O(k·r) work of every filter step are built
// twice, for baseline x86-64 and for AVX2/FMA machines, and the loader picks
// the better one at run time, so a wheel built here runs everywhere.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TEMBREL_MULTIVERSION __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define TEMBREL_MULTIVERSION
#endif

namespace tembrel {
using Eigen::MatrixXd;
using Eigen::VectorXd;
}  // namespace tembrel
