#pragma once
// Conversions of native results into Python objects.

#include "pyutil.hpp"
#include "types.hpp"

namespace tembrel::py {

/// A new dict with the keys "params", "loglike", "scale", "aic", "bic",
/// "n_obs", "n_params", "n_iter", "converged", "method", "warnings" (in that
/// order), after which each warning is issued through `warnings.warn`.
/// Returns nullptr with the Python error set when an insertion or a warning
/// fails (a filter may turn warnings into errors); the dict is then dropped.
PyObject* fit_result_to_pydict(const FitResult& result);

}  // namespace tembrel::py
