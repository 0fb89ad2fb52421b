#pragma once
// Stationary initial covariance of the ARMA block by the discrete Lyapunov
// equation. `KalmanInit::from_config_default` itself is declared in kalman.hpp.

#include <optional>
#include <span>
#include <vector>

#include "linalg.hpp"

namespace tembrel {

/// Solves P = A·P·Aᵀ + Q (A and Q m × m, Q symmetric) by doubling:
/// Q_i = Q_{i−1} + A_{i−1} Q_{i−1} A_{i−1}ᵀ, A_i = A_{i−1}², so that
/// Q_i = Σ_{j < 2^i} A^j Q (Aᵀ)^j. Returns nothing when 100 doublings do not
/// converge (an eigenvalue of modulus ≥ 1) or the result is not finite.
std::optional<MatrixXd> lyapunov_doubling(const MatrixXd& a, const MatrixXd& q);

/// `lyapunov_doubling` symmetrised as (P + Pᵀ)/2.
std::optional<MatrixXd> solve_lyapunov_general(const MatrixXd& a, const MatrixXd& q);

/// `solve_lyapunov_general` for several right-hand sides of one matrix a:
/// the powers of a are formed once and shared, and each solution equals the
/// single solve bit for bit. One entry per right-hand side, in order.
std::vector<std::optional<MatrixXd>> solve_lyapunov_general_many(const MatrixXd& a,
                                                                 std::vector<MatrixXd> qs);

/// `solve_lyapunov_general_many` in the callers' own storage: qs[j] becomes
/// the j-th solution where `solved[j]` is set (sized here), and is left
/// unspecified where it is not.
void solve_lyapunov_general_many_in_place(const MatrixXd& a, std::span<MatrixXd> qs,
                                          std::vector<char>& solved);

}  // namespace tembrel
