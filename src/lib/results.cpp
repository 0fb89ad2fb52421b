/*
 * Builds the Python dicts and lists that the entry points return from their native results, and
 * returns null with the Python error set when an object cannot be made. Each converter fills a
 * fresh dict through set_item in one && chain, so the first failed value or insertion stops the
 * rest and the partly filled dict is dropped. list_of builds every list by handing each item's
 * reference to its slot. item_list applies list_of to batch results, where a failed item becomes a
 * dict with an "error" key instead of failing the list. fit_result_to_pydict also issues the
 * stored warnings, and the batch, grid and auto-fit converters reuse it for their successful
 * items.
 */
#include "results.hpp"

#include <string>
#include <vector>

namespace tembrel::py {

namespace {

// Each helper returns an owned reference. flag and none borrow the shared True, False and None
// objects, so only real and count can come back null.
PyRef real(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }
PyRef count(std::size_t value) { return PyRef::steal(PyLong_FromSize_t(value)); }
PyRef flag(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
PyRef none() { return PyRef::borrow(Py_None); }

// A new list of `size` items, item i made by `make(i)` (an owned reference,
// or null with the error set, which fails the whole list).
template <class Make>
PyRef list_of(std::size_t size, Make&& make) {
    // The list starts with empty slots, which are filled one by one by stealing each item.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) return list;
    for (std::size_t i = 0; i < size; ++i) {
        PyRef item = make(i);
        // A failed item drops the partly filled list and returns an empty PyRef, leaving the error
        // from make in place.
        if (!item) return PyRef();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals item
    }
    return list;
}

PyRef float_list(const std::vector<double>& values) {
    return list_of(values.size(), [&](std::size_t i) { return real(values[i]); });
}

PyRef string_list(const std::vector<std::string>& values) {
    return list_of(values.size(), [&](std::size_t i) {
        return PyRef::steal(PyUnicode_FromStringAndSize(
            values[i].data(), static_cast<Py_ssize_t>(values[i].size())));
    });
}

// Inserts an owned value; false (error set) when the value is missing or the
// insertion fails.
bool set_item(PyObject* dict, const char* key, PyRef value) {
    // A null value means its maker failed and set the error, so no insertion is attempted.
    // PyDict_SetItemString takes its own reference, and value releases the one passed in.
    if (!value) return false;
    return PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

PyObject* fit_result_to_pydict(const FitResult& r) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The && chain builds each value only when every earlier insertion succeeded, so nothing more
    // is built after the first failure.
    const bool filled =
        set_item(d, "params", float_list(r.params)) &&
        set_item(d, "loglike", PyRef::steal(PyFloat_FromDouble(r.loglike))) &&
        set_item(d, "scale", PyRef::steal(PyFloat_FromDouble(r.scale))) &&
        set_item(d, "aic", PyRef::steal(PyFloat_FromDouble(r.aic))) &&
        set_item(d, "bic", PyRef::steal(PyFloat_FromDouble(r.bic))) &&
        set_item(d, "n_obs", PyRef::steal(PyLong_FromSize_t(r.n_obs))) &&
        set_item(d, "n_params", PyRef::steal(PyLong_FromSize_t(r.n_params))) &&
        set_item(d, "n_iter", PyRef::steal(PyLong_FromUnsignedLongLong(r.n_iter))) &&
        set_item(d, "converged", PyRef::steal(PyBool_FromLong(r.converged ? 1 : 0))) &&
        set_item(d, "method", PyRef::steal(PyUnicode_FromStringAndSize(
                                  r.method.data(), static_cast<Py_ssize_t>(r.method.size())))) &&
        set_item(d, "warnings", string_list(r.warnings));
    if (!filled) return nullptr;
    // Each stored warning is also issued through warnings.warn, once per message, after the dict
    // is complete. If the active filters turn a warning into an exception, the call fails and the
    // dict is dropped.
    if (!r.warnings.empty()) {
        PyRef module = PyRef::steal(PyImport_ImportModule("warnings"));
        if (!module) return nullptr;
        PyRef warn = PyRef::steal(PyObject_GetAttrString(module.get(), "warn"));
        if (!warn) return nullptr;
        for (const std::string& message : r.warnings) {
            PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(
                message.data(), static_cast<Py_ssize_t>(message.size())));
            if (!text) return nullptr;
            PyRef issued = PyRef::steal(PyObject_CallOneArg(warn.get(), text.get()));
            if (!issued) return nullptr;
        }
    }
    return dict.release();
}

PyObject* forecast_to_pydict(const ForecastResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const bool filled = set_item(d, "mean", float_list(result.mean)) &&
                        set_item(d, "variance", float_list(result.variance)) &&
                        set_item(d, "ci_lower", float_list(result.ci_lower)) &&
                        set_item(d, "ci_upper", float_list(result.ci_upper));
    if (!filled) return nullptr;
    return dict.release();
}

namespace {

// Builds a list of float lists, one inner list per row; a failed inner list fails the whole list.
PyRef rows_list(const std::vector<std::vector<double>>& rows) {
    return list_of(rows.size(), [&](std::size_t i) { return float_list(rows[i]); });
}

PyRef size_list(const std::vector<std::size_t>& values) {
    return list_of(values.size(), [&](std::size_t i) { return count(values[i]); });
}

}  // namespace

PyObject* rolling_forecast_to_pydict(const RollingForecastOutput& output) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // origins is a flat list of ints, while mean, variance and both bounds are nested lists with
    // one inner list per stored row.
    const bool filled = set_item(d, "origins", size_list(output.origins)) &&
                        set_item(d, "mean", rows_list(output.mean)) &&
                        set_item(d, "variance", rows_list(output.variance)) &&
                        set_item(d, "ci_lower", rows_list(output.ci_lower)) &&
                        set_item(d, "ci_upper", rows_list(output.ci_upper));
    if (!filled) return nullptr;
    return dict.release();
}

PyObject* residuals_to_pydict(const ResidualOutput& output) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const bool filled =
        set_item(d, "residuals", float_list(output.residuals)) &&
        set_item(d, "standardized_residuals", float_list(output.standardized_residuals)) &&
        set_item(d, "prediction_variances", float_list(output.prediction_variances));
    if (!filled) return nullptr;
    return dict.release();
}

namespace {

// An error's display text, decoded as the exception messages of the single
// calls are (an invalid byte is replaced rather than failing the whole list).
PyRef text(const std::string& value) {
    // The "replace" handler turns an invalid UTF-8 byte into U+FFFD, so some text is produced even
    // from malformed bytes.
    return PyRef::steal(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

// A new tuple of Python ints.
template <std::size_t N>
PyRef int_tuple(const std::size_t (&values)[N]) {
    // The array argument fixes the size: three items for an order and four for a seasonal order. A
    // failed int drops the partly filled tuple.
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!tuple) return tuple;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = PyLong_FromSize_t(values[i]);
        if (item == nullptr) return PyRef();
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return tuple;
}

// Gives (p, d, q) here and (P, D, Q, s) below, both read from the same order.
PyRef order_tuple(const SarimaxOrder& o) { return int_tuple({o.p, o.d, o.q}); }
PyRef seasonal_tuple(const SarimaxOrder& o) { return int_tuple({o.P, o.D, o.Q, o.s}); }

// A new list of `results.size()` dicts, item i made by `item_dict(i)` (a new
// reference, or null with the error set).
template <class T, class ItemDict>
PyObject* item_list(const std::vector<Result<T>>& results, ItemDict&& item_dict) {
    // item_dict returns a new reference, which steal takes over. release hands the finished list
    // to the caller, or null when any item failed.
    return list_of(results.size(), [&](std::size_t i) { return PyRef::steal(item_dict(i)); })
        .release();
}

// {"error": display} for a failed item.
PyRef error_dict(const SarimaxError& error) {
    PyRef dict = PyRef::steal(PyDict_New());
    // A dict that cannot be made or filled is dropped, and an empty PyRef is returned with the
    // error set.
    if (!dict || !set_item(dict.get(), "error", text(error.display()))) return PyRef();
    return dict;
}

}  // namespace

PyObject* fit_results_to_pylist(const std::vector<Result<FitResult>>& results) {
    // A successful fit uses the single-call dict, so its warnings are issued here as well. A
    // failed fit becomes {"error": text, "converged": False}, so every item carries "converged".
    return item_list(results, [&](std::size_t i) -> PyObject* {
        const Result<FitResult>& r = results[i];
        if (r) return fit_result_to_pydict(*r);
        PyRef dict = error_dict(r.error());
        if (!dict || !set_item(dict.get(), "converged", PyRef::borrow(Py_False))) return nullptr;
        return dict.release();
    });
}

PyObject* grid_results_to_pylist(const std::vector<Result<FitResult>>& results,
                                 const std::vector<SarimaxConfig>& orders) {
    if (orders.size() != results.size()) {
        // The check runs before any Python object is built, and a mismatch is thrown as
        // InternalFault instead of being returned.
        throw InternalFault("grid search: one order per result expected");
    }
    return item_list(results, [&](std::size_t j) -> PyObject* {
        const Result<FitResult>& r = results[j];
        PyRef dict;
        // A success starts from the full fit dict; a failure starts from an empty dict.
        if (r) {
            dict = PyRef::steal(fit_result_to_pydict(*r));
            if (!dict) return nullptr;
        } else {
            dict = PyRef::steal(PyDict_New());
            if (!dict) return nullptr;
        }
        PyObject* d = dict.get();
        // Both outcomes get order and seasonal_order from the configuration at the same index. For
        // example, p=1, d=1, q=0, P=0, D=1, Q=1, s=12 gives (1, 1, 0) and (0, 1, 1, 12).
        if (!set_item(d, "order", order_tuple(orders[j])) ||
            !set_item(d, "seasonal_order", seasonal_tuple(orders[j]))) {
            return nullptr;
        }
        // Only a failure gets error and converged False, and the && keeps converged from being set
        // when setting error fails.
        if (!r && (!set_item(d, "error", text(r.error().display())) ||
                   !set_item(d, "converged", PyRef::borrow(Py_False)))) {
            return nullptr;
        }
        return dict.release();
    });
}

PyObject* loglike_results_to_pylist(const std::vector<Result<double>>& results) {
    return item_list(results, [&](std::size_t i) -> PyObject* {
        const Result<double>& r = results[i];
        // Each item is either {"loglike": value} or {"error": text}.
        if (!r) return error_dict(r.error()).release();
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict || !set_item(dict.get(), "loglike", PyRef::steal(PyFloat_FromDouble(*r)))) {
            return nullptr;
        }
        return dict.release();
    });
}

PyObject* forecast_results_to_pylist(const std::vector<Result<ForecastResult>>& results) {
    return item_list(results, [&](std::size_t i) -> PyObject* {
        const Result<ForecastResult>& r = results[i];
        // A failed forecast item is {"error": text}; a successful one has the same keys as a
        // single forecast.
        if (!r) return error_dict(r.error()).release();
        return forecast_to_pydict(*r);
    });
}

PyObject* inference_to_pydict(const InferenceResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // message is None when the result carries none. method and status go through text, so
    // malformed bytes in them are replaced.
    const bool filled =
        set_item(d, "method", text(result.method)) &&
        set_item(d, "std_err", float_list(result.std_err)) &&
        set_item(d, "z_stat", float_list(result.z_stat)) &&
        set_item(d, "p_value", float_list(result.p_value)) &&
        set_item(d, "ci_lower", float_list(result.ci_lower)) &&
        set_item(d, "ci_upper", float_list(result.ci_upper)) &&
        set_item(d, "cov_params", float_list(result.cov_params)) &&
        set_item(d, "n_params", PyRef::steal(PyLong_FromSize_t(result.n_params))) &&
        set_item(d, "status", text(result.status)) &&
        set_item(d, "message", result.message ? text(*result.message) : PyRef::borrow(Py_None));
    if (!filled) return nullptr;
    return dict.release();
}

PyObject* diagnostics_to_pydict(const DiagnosticsResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The Ljung-Box degrees of freedom is the only count here and becomes an int; the other six
    // values are floats.
    const bool filled =
        set_item(d, "ljung_box_stat", real(result.ljung_box_stat)) &&
        set_item(d, "ljung_box_pvalue", real(result.ljung_box_pvalue)) &&
        set_item(d, "ljung_box_df", PyRef::steal(PyLong_FromSize_t(result.ljung_box_df))) &&
        set_item(d, "jarque_bera_stat", real(result.jarque_bera_stat)) &&
        set_item(d, "jarque_bera_pvalue", real(result.jarque_bera_pvalue)) &&
        set_item(d, "het_stat", real(result.het_stat)) &&
        set_item(d, "het_pvalue", real(result.het_pvalue));
    if (!filled) return nullptr;
    return dict.release();
}

namespace {

PyRef trend_text(bool constant) { return text(constant ? "c" : "n"); }

// {"test", "order", "steps"}: one decision on a differencing order; a step's
// p-value is None where the test has none.
PyRef differencing_dict(std::string_view test, const DifferencingChoice& choice) {
    const std::vector<DifferencingStep>& steps = choice.steps;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return dict;
    PyRef step_list = list_of(steps.size(), [&](std::size_t i) {
        const DifferencingStep& step = steps[i];
        PyRef d = PyRef::steal(PyDict_New());
        if (!d) return d;
        const bool ok =
            set_item(d.get(), "differences", count(step.differences)) &&
            set_item(d.get(), "statistic", real(step.statistic)) &&
            set_item(d.get(), "difference_more", flag(step.difference_more)) &&
            set_item(d.get(), "p_value", step.p_value ? real(*step.p_value) : none());
        if (!ok) return PyRef();
        return d;
    });
    const bool filled = set_item(dict.get(), "test", text(std::string(test))) &&
                        set_item(dict.get(), "order", count(choice.order)) &&
                        set_item(dict.get(), "steps", std::move(step_list));
    if (!filled) return PyRef();
    return dict;
}

std::string_view unit_root_test_name(UnitRootTest t) {
    switch (t) {
        case UnitRootTest::adf: return "adf";
        case UnitRootTest::pp: return "pp";
        // kpss breaks out to the return after the switch, which also catches any value outside the
        // three named ones.
        case UnitRootTest::kpss: break;
    }
    return "kpss";
}

std::string_view seasonal_test_name(SeasonalTest t) {
    return t == SeasonalTest::ocsb ? "ocsb" : "seas";
}

PyRef candidate_dict(const Candidate& c, const SarimaxConfig& base) {
    // The candidate keeps d, D, s and the rest of base, and replaces only p, q, P and Q. For
    // example, base (1, 1, 1)(0, 1, 0, 12) with candidate p=2, q=0, P=1, Q=1 gives order (2, 1, 0)
    // and seasonal (1, 1, 1, 12).
    SarimaxOrder o = base;
    o.p = c.orders.p;
    o.q = c.orders.q;
    o.P = c.orders.P;
    o.Q = c.orders.Q;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return dict;
    PyObject* d = dict.get();
    // ic_value is None without a criterion and loglike is None for a candidate that was not
    // fitted. ruled_out is None when error is empty and holds the error text otherwise.
    const bool filled =
        set_item(d, "order", order_tuple(o)) && set_item(d, "seasonal", seasonal_tuple(o)) &&
        set_item(d, "trend", trend_text(c.orders.constant)) &&
        set_item(d, "ic_value", c.criterion ? real(*c.criterion) : none()) &&
        set_item(d, "loglike", c.fitted ? real(c.loglike) : none()) &&
        set_item(d, "converged", flag(c.converged)) &&
        set_item(d, "ruled_out", c.error.empty() ? none() : text(c.error));
    if (!filled) return PyRef();
    return dict;
}

}  // namespace

PyObject* auto_fit_to_pydict(const AutoFitResult& result) {
    const StepwiseResult& search = result.search;
    // The chosen model's fit dict is the base, so its warnings are issued first; the search keys
    // are then added to it.
    PyRef dict = PyRef::steal(fit_result_to_pydict(search.fit));
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // d_test and D_test are None when no differencing choice was recorded, and both are built
    // before the dict is filled.
    PyRef d_test = result.d_choice
                       ? differencing_dict(unit_root_test_name(result.d_test), *result.d_choice)
                       : none();
    PyRef seasonal_test =
        result.D_choice ? differencing_dict(seasonal_test_name(result.D_test), *result.D_choice)
                        : none();
    const bool filled =
        set_item(d, "order", order_tuple(search.config)) &&
        set_item(d, "seasonal", seasonal_tuple(search.config)) &&
        set_item(d, "trend", trend_text(search.config.trend_kind == Trend::c)) &&
        set_item(d, "simple_differencing", flag(search.config.simple_differencing)) &&
        set_item(d, "ic", text(std::string(criterion_name(search.ic)))) &&
        set_item(d, "ic_value", real(search.criterion)) &&
        set_item(d, "d_test", std::move(d_test)) && set_item(d, "D_test", std::move(seasonal_test)) &&
        set_item(d, "candidates", list_of(search.candidates.size(), [&](std::size_t i) {
                     // Each candidate dict is completed with the chosen model's d, D and s.
                     return candidate_dict(search.candidates[i], search.config);
                 }));
    if (!filled) return nullptr;
    return dict.release();
}

PyObject* auto_fit_results_to_pylist(const std::vector<Result<AutoFitResult>>& results) {
    return item_list(results, [&](std::size_t i) -> PyObject* {
        const Result<AutoFitResult>& r = results[i];
        // A failed item is {"error": text}; a successful one is the full auto-fit dict.
        if (!r) return error_dict(r.error()).release();
        return auto_fit_to_pydict(*r);
    });
}

}  // namespace tembrel::py
