// The automatic-fit entry points: one series, or many on the worker pool.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auto_fit.hpp"
#include "batch.hpp"
#include "batch_request.hpp"
#include "convert.hpp"
#include "entries.hpp"
#include "request.hpp"
#include "results.hpp"

namespace tembrel::py {

namespace {

// The names of a criterion, a unit-root test and a seasonal test as callers
// pass them.
template <class T>
struct Named {
    // The spelling a caller passes; `lookup` compares it byte for byte with the given string, so
    // no case folding or trimming is applied.
    std::string_view name;
    T value;
};
// The row order here is the order in which `lookup` lists the choices in its error message. The
// default criterion comes from `AutoArgs`, not from this table.
constexpr std::array<Named<InformationCriterion>, 3> CRITERIA{
    {{"aicc", InformationCriterion::aicc},
     {"aic", InformationCriterion::aic},
     {"bic", InformationCriterion::bic}}};
constexpr std::array<Named<UnitRootTest>, 3> UNIT_ROOT_TESTS{
    {{"kpss", UnitRootTest::kpss}, {"adf", UnitRootTest::adf}, {"pp", UnitRootTest::pp}}};
// The caller-facing name "seas" selects `SeasonalTest::strength`, so the accepted string and the
// enum name differ.
constexpr std::array<Named<SeasonalTest>, 2> SEASONAL_TESTS{
    {{"seas", SeasonalTest::strength}, {"ocsb", SeasonalTest::ocsb}}};

// Scans the table and returns the value of the first row whose name equals `given`. The list of
// choices grows during the scan, so it is complete only when nothing matches, which is the only
// case that uses it. For example, ic="hqic" yields: ic must be one of "aicc", "aic", "bic", got
// "hqic".
template <class T, std::size_t N>
Validated<T> lookup(const std::array<Named<T>, N>& table, std::string_view given,
                    std::string_view argument) {
    std::string choices;
    for (const auto& row : table) {
        if (row.name == given) return row.value;
        // The first choice gets only an opening quote. Every later choice is preceded by a comma
        // and a space.
        choices += (choices.empty() ? "\"" : ", \"") + std::string(row.name) + "\"";
    }
    return std::unexpected(std::string(argument) + " must be one of " + choices + ", got \"" +
                           std::string(given) + "\"");
}

// The search options as given, pre-set to the signature's defaults.
struct AutoArgs {
    // A period of 0 is the value used when the caller omits s. `make_options` checks it against
    // `MAX_PERIOD` like the other limits.
    std::size_t s = 0;
    // These are left empty when not given and are copied into the options as optionals, so "not
    // given" stays distinct from 0.
    std::optional<std::size_t> d, D;
    std::size_t max_p = 5, max_q = 5, max_P = 2, max_Q = 2;
    std::size_t max_d = 2, max_D = 1;
    // The names stay strings only until `make_options` resolves them to enum values during
    // preparation. Nothing string-based reaches the computation.
    std::string_view ic = "aicc", test = "kpss", seasonal_test = "seas";
    double alpha = 0.05;
    bool allow_mean = true, allow_drift = true;
    // `make_options` refuses 0.
    std::size_t max_models = 94;
};

// The options after the series and its regressors, in signature order.
#define TEMBREL_AUTO_OPTION_NAMES                                                           \
    "d", "D", "max_p", "max_q", "max_P", "max_Q", "max_d", "max_D", "ic",     \
        "test", "seasonal_test", "alpha", "allow_mean", "allow_drift", "max_models"

// Both signatures share the option names through the macro, so the two entry points accept the
// same options in the same order and `convert_auto_args` can serve both.
constexpr Signature<18> AUTO_FIT_SIGNATURE{
    "sarimax_auto_fit", 1, {"y", "s", "exog", TEMBREL_AUTO_OPTION_NAMES}};
constexpr Signature<18> BATCH_AUTO_FIT_SIGNATURE{
    "sarimax_batch_auto_fit", 1, {"series_list", "s", "exog_list", TEMBREL_AUTO_OPTION_NAMES}};

#undef TEMBREL_AUTO_OPTION_NAMES

// Converts the arguments after the first three.
template <std::size_t N, class Series, class Exog>
bool convert_auto_args(const ParsedArgs<N>& parsed, Series& series, Exog& exog, AutoArgs& a) {
    // The targets are listed in the same order as the signature's names (series, s, regressors,
    // then d through max_models). Changing the order of the arguments here shifts every option
    // that follows.
    return convert_all(parsed, series, a.s, exog, a.d, a.D, a.max_p, a.max_q, a.max_P, a.max_Q,
                       a.max_d, a.max_D, a.ic, a.test, a.seasonal_test, a.alpha,
                       a.allow_mean, a.allow_drift, a.max_models);
}

// Checks the options against the request limits and builds them.
Validated<AutoFitOptions> make_options(const AutoArgs& a) {
    // Each row pairs an option name with its given value and its maximum. A value equal to its
    // maximum passes; only a greater one is refused.
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> limits[] = {
        {"s", {a.s, MAX_PERIOD}},          {"max_p", {a.max_p, MAX_P}},
        {"max_q", {a.max_q, MAX_Q}},       {"max_P", {a.max_P, MAX_SEASONAL_P}},
        {"max_Q", {a.max_Q, MAX_SEASONAL_Q}}, {"max_d", {a.max_d, MAX_D}},
        {"max_D", {a.max_D, MAX_SEASONAL_D}}};
    // The checks stop at the first row that fails, so only one limit error is reported, in table
    // order with s first.
    for (const auto& [name, value] : limits)
        if (value.first > value.second)
            return std::unexpected(std::string(name) + "=" + std::to_string(value.first) +
                                   " exceeds its maximum " + std::to_string(value.second));
    if (a.max_models == 0) return std::unexpected(std::string("max_models must be at least 1"));
    // Alpha is checked by the same `validate_alpha` used by the forecast entry points, and its
    // error message is passed through unchanged.
    if (auto checked = validate_alpha(a.alpha); !checked) return std::unexpected(checked.error());
    // The options object is built before the name lookups, and any failed lookup discards it. The
    // lookups run in argument order: ic, then test, then seasonal_test.
    AutoFitOptions o;
    auto ic = lookup(CRITERIA, a.ic, "ic");
    if (!ic) return std::unexpected(ic.error());
    auto test = lookup(UNIT_ROOT_TESTS, a.test, "test");
    if (!test) return std::unexpected(test.error());
    auto seasonal = lookup(SEASONAL_TESTS, a.seasonal_test, "seasonal_test");
    if (!seasonal) return std::unexpected(seasonal.error());
    // The order limits, model cap and constant choices go into `o.search`. The differencing
    // settings and tests sit directly on `o`.
    o.search.max_p = a.max_p;
    o.search.max_q = a.max_q;
    o.search.max_P = a.max_P;
    o.search.max_Q = a.max_Q;
    o.search.max_models = a.max_models;
    o.search.allow_mean = a.allow_mean;
    o.search.allow_drift = a.allow_drift;
    o.search.ic = *ic;
    // d and D are copied as optionals, so an omitted value stays unset in the options.
    o.d = a.d;
    o.D = a.D;
    o.max_d = a.max_d;
    o.max_D = a.max_D;
    o.test = *test;
    o.seasonal_test = *seasonal;
    o.alpha = a.alpha;
    return o;
}

// ----- sarimax_auto_fit ------------------------------------------------------------

struct AutoFitInput {
    // An owned copy of the series, taken out of the caller's buffer during preparation.
    std::vector<double> y;
    std::size_t s = 0;
    std::optional<ExogColumns> exog;
    AutoFitOptions options;
};

// Returns nullopt only with a Python exception set. The helpers raise their own, and the two
// validation steps here raise ValueError. The series and regressors are validated before the
// options, so a bad series is reported ahead of a bad option.
std::optional<AutoFitInput> prepare_auto_fit(PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    const auto parsed = parse_args(AUTO_FIT_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    SeriesView y_view;
    std::optional<MatrixView> exog;
    AutoArgs a;
    if (!convert_auto_args(*parsed, y_view, exog, a)) return std::nullopt;
    std::span<const double> y;
    if (!read_block(y_view, y)) return std::nullopt;
    // The regressors are passed as a pointer that is null when exog is absent. The validated
    // result carries the column form that becomes the owned regressors.
    auto inputs = validate_single_inputs(y, exog ? &*exog : nullptr);
    if (!inputs) {
        raise_value_error(inputs.error());
        return std::nullopt;
    }
    auto options = make_options(a);
    if (!options) {
        raise_value_error(options.error());
        return std::nullopt;
    }
    // The period is taken from `AutoArgs` directly, because `make_options` does not store it in
    // the options.
    return AutoFitInput{{y.begin(), y.end()}, a.s, std::move(inputs->exog), std::move(*options)};
}

// Takes the prepared input by value and passes null for absent regressors.
Result<AutoFitResult> compute_auto_fit(AutoFitInput input) {
    return auto_fit(input.y, input.s, input.exog ? &*input.exog : nullptr, input.options);
}

// ----- sarimax_batch_auto_fit --------------------------------------------------------

struct BatchAutoFitInput {
    // The validated series and optional per-series regressors. The config that
    // `prepare_batch_request` builds from placeholder orders is not read by this path.
    BatchRequest request;
    std::size_t s = 0;
    AutoFitOptions options;
};

// Unlike the single-series path, this one validates the options before the series, so an option
// error is reported first here.
std::optional<BatchAutoFitInput> prepare_batch_auto_fit(PyObject* const* args,
                                                        Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(BATCH_AUTO_FIT_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    std::vector<SeriesView> series_list;
    std::optional<std::vector<MatrixView>> exog_list;
    AutoArgs a;
    if (!convert_auto_args(*parsed, series_list, exog_list, a)) return std::nullopt;
    auto options = make_options(a);
    if (!options) {
        raise_value_error(options.error());
        return std::nullopt;
    }
    // The series and regressors are checked as every batch checks them; the
    // model is chosen per series, so the orders here are placeholders.
    auto request = prepare_batch_request(series_list, Order{}, SeasonalOrder{}, exog_list,
                                         ModelFlags{}, std::nullopt);
    // `prepare_batch_request` sets its own exception on failure, so no ValueError is raised here.
    if (!request) return std::nullopt;
    return BatchAutoFitInput{std::move(*request), a.s, std::move(*options)};
}

// The outer Result can fail the whole call. Each inner Result is one series' outcome, so a failure
// on one series leaves the others' results in place.
Result<std::vector<Result<AutoFitResult>>> compute_batch_auto_fit(BatchAutoFitInput input) {
    const BatchRequest& r = input.request;
    // Only the series and regressors of the request are used, and the period and options go
    // alongside them.
    return batch_auto_fit(r.series, input.s, r.exog ? &*r.exog : nullptr, input.options);
}

}  // namespace

// `call_frame` receives three steps: preparation, computation, and conversion of the result to a
// Python object. The preparation lambda captures the arguments by reference, which works because
// `call_frame` runs it within this call.
PyObject* sarimax_auto_fit(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return call_frame([&] { return prepare_auto_fit(args, nargs, kwnames); }, compute_auto_fit,
                      [](const AutoFitResult& result) { return auto_fit_to_pydict(result); });
}

PyObject* sarimax_batch_auto_fit(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    // Each item, whether success or failure, is converted by `auto_fit_results_to_pylist`.
    return call_frame([&] { return prepare_batch_auto_fit(args, nargs, kwnames); },
                      compute_batch_auto_fit,
                      [](const std::vector<Result<AutoFitResult>>& results) {
                          return auto_fit_results_to_pylist(results);
                      });
}

}  // namespace tembrel::py
