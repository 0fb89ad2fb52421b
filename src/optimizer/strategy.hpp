#pragma once
// What an optimisation strategy hands back to the fit driver.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tembrel {

/// The result of a strategy: the point x (unconstrained coordinates), the
/// objective value f there, the iteration or evaluation count the strategy
/// reports, its convergence flag and the label of the procedure that
/// produced x.
struct StrategyResult {
    std::vector<double> x;
    double f = 0.0;
    std::uint64_t n_iter = 0;
    bool converged = false;
    std::string label;
    /// Whether x passed the fit's first-order test, when the strategy has
    /// already run it there; empty otherwise.
    std::optional<bool> first_order_optimal;
};

}  // namespace tembrel
