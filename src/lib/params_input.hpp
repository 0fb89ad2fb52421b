#pragma once
// The common front of the entry points that evaluate a model at given
// parameters: read the series and the parameters, validate the request and
// copy everything the computation reads.

#include <optional>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "request.hpp"
#include "types.hpp"

namespace tembrel::py {

/// The converted arguments of an entry point at fixed parameters, pre-set to
/// the signatures' defaults.
struct ParamsArgs {
    SeriesView y;
    Order order;
    SeasonalOrder seasonal;
    SeriesView params;
    std::optional<MatrixView> exog;
    ModelFlags flags;
    std::optional<std::string_view> trend;
};

/// A single-series request at fixed parameters, owned by the call.
struct ParamsInput {
    std::vector<double> y;
    std::vector<double> params;
    SarimaxConfig config;
    std::optional<ExogColumns> exog;
};

/// Reads `y` and `params` as contiguous blocks (TypeError otherwise), runs
/// `prepare_single_request` (ValueError with its message) and copies the
/// inputs. Returns nothing with the Python error set when a step refuses.
std::optional<ParamsInput> read_params_input(const SeriesView& y, const SeriesView& params,
                                             const Order& order, const SeasonalOrder& seasonal,
                                             const std::optional<MatrixView>& exog,
                                             const ModelFlags& flags,
                                             std::optional<std::string_view> trend);
/// The same for arguments converted into a `ParamsArgs`.
std::optional<ParamsInput> read_params_input(const ParamsArgs& a);

/// Parses, converts and reads the arguments of the entry points whose
/// signature is (y, order, seasonal, params, exog, concentrate_scale, trend,
/// simple_differencing, enforce_stationarity, enforce_invertibility).
std::optional<ParamsInput> read_model_call(const Signature<10>& signature, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tembrel::py
