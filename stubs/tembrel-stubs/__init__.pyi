"""Type information for tembrel, the native SARIMAX module.

tembrel is one compiled extension module, so its types ship as this stub-only
package beside it (``tembrel-stubs``, PEP 561); type checkers and editors read
it in place of the module. The result dictionaries are ``TypedDict`` classes
that exist for type checking only: import them under ``typing.TYPE_CHECKING``.

Arrays are NumPy float64 arrays: series one-dimensional (``y``, ``params``,
``start_params`` and the items of ``series_list`` and ``params_list``, which
must also be contiguous and aligned), regressor matrices two-dimensional with
one row per observation and one column per regressor (any strides). An array
whose number of dimensions the checker knows is checked against that; one
whose shape type is unknown is accepted. The flat parameter vector is laid
out as trend | exog | AR | MA | seasonal AR | seasonal MA | sigma2, without
sigma2 when ``concentrate_scale=True``.
"""

from collections.abc import Sequence
from typing import Literal, TypedDict, final, type_check_only

import numpy as np

# Shapes as NumPy types them: tuple[int] for one dimension, tuple[int, int]
# for two.
_Series = np.ndarray[tuple[int], np.dtype[np.float64]]
_Matrix = np.ndarray[tuple[int, int], np.dtype[np.float64]]
_Order = tuple[int, int, int]
_SeasonalOrder = tuple[int, int, int, int]
# "tc" is accepted as a spelling of "ct".
_Trend = Literal["n", "c", "t", "ct", "tc"]
_FitMethod = Literal[
    "lbfgsb",
    "lbfgsb-multi",
    "lbfgsb-adaptive",
    "lbfgsb-hybrid",
    "lbfgsb-strict",
    "lbfgsb_single",
    "lbfgs",
    "bfgs",
    "trust-region",
    "profile-trust-region",
    "nelder-mead",
    "nm",
]
_InferenceMethod = Literal["hessian", "opg"]
_Criterion = Literal["aicc", "aic", "bic"]
_UnitRootTest = Literal["kpss", "adf", "pp"]
_SeasonalTest = Literal["seas", "ocsb"]

# ----- result dictionaries (keys in the order the functions insert them) -----

@final
@type_check_only
class FitResult(TypedDict):
    """The result of `sarimax_fit`, and of each successful `sarimax_batch_fit` item."""

    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]

@final
@type_check_only
class FitError(TypedDict):
    """A `sarimax_batch_fit` item whose fit failed."""

    error: str
    converged: Literal[False]

@final
@type_check_only
class GridFitResult(TypedDict):
    """A successful `sarimax_grid_search` item: the fit keys, then the model's orders."""

    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]
    order: tuple[int, int, int]
    seasonal_order: tuple[int, int, int, int]

@final
@type_check_only
class GridFitError(TypedDict):
    """A `sarimax_grid_search` item whose fit failed."""

    order: tuple[int, int, int]
    seasonal_order: tuple[int, int, int, int]
    error: str
    converged: Literal[False]

@final
@type_check_only
class LoglikeItem(TypedDict):
    """A successful `sarimax_batch_loglike` item."""

    loglike: float

@final
@type_check_only
class ItemError(TypedDict):
    """A failed `sarimax_batch_loglike` or `sarimax_batch_forecast` item."""

    error: str

@final
@type_check_only
class ForecastResult(TypedDict):
    """The result of `sarimax_forecast`, and of each successful `sarimax_batch_forecast` item."""

    mean: list[float]
    variance: list[float]
    ci_lower: list[float]
    ci_upper: list[float]

@final
@type_check_only
class RollingForecastResult(TypedDict):
    """The result of `sarimax_rolling_forecast`: one row of forecasts per origin."""

    origins: list[int]
    mean: list[list[float]]
    variance: list[list[float]]
    ci_lower: list[list[float]]
    ci_upper: list[list[float]]

@final
@type_check_only
class ResidualsResult(TypedDict):
    """The result of `sarimax_residuals`."""

    residuals: list[float]
    standardized_residuals: list[float]
    prediction_variances: list[float]

@final
@type_check_only
class InferenceResult(TypedDict):
    """The result of `sarimax_inference`; `cov_params` is the matrix row by row."""

    method: str
    std_err: list[float]
    z_stat: list[float]
    p_value: list[float]
    ci_lower: list[float]
    ci_upper: list[float]
    cov_params: list[float]
    n_params: int
    status: Literal["ok", "partial", "failed"]
    message: str | None

@final
@type_check_only
class DiagnosticsResult(TypedDict):
    """The result of `sarimax_diagnostics`."""

    ljung_box_stat: float
    ljung_box_pvalue: float
    ljung_box_df: int
    jarque_bera_stat: float
    jarque_bera_pvalue: float
    het_stat: float
    het_pvalue: float

@final
@type_check_only
class DifferencingStep(TypedDict):
    """One test on the way to a differencing order; "p_value" is None for the seasonal test."""

    differences: int
    statistic: float
    difference_more: bool
    p_value: float | None

@final
@type_check_only
class DifferencingTest(TypedDict):
    """How d or D was chosen: the test, the order and every test made."""

    test: str
    order: int
    steps: list[DifferencingStep]

@final
@type_check_only
class AutoCandidate(TypedDict):
    """A model the automatic search fitted; "ruled_out" says why it was not ranked."""

    order: tuple[int, int, int]
    seasonal: tuple[int, int, int, int]
    trend: Literal["n", "c"]
    ic_value: float | None
    loglike: float | None
    converged: bool
    ruled_out: str | None

@final
@type_check_only
class AutoFitResult(TypedDict):
    """The result of `sarimax_auto_fit`: the chosen model's fit keys, then the model and how
    it was chosen."""

    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]
    order: tuple[int, int, int]
    seasonal: tuple[int, int, int, int]
    trend: Literal["n", "c"]
    simple_differencing: bool
    ic: Literal["aicc", "aic", "bic"]
    ic_value: float
    d_test: DifferencingTest | None
    D_test: DifferencingTest | None
    candidates: list[AutoCandidate]

# ----- the functions, in the module's order ----------------------------------

def version() -> str:
    """The version string of the module."""

def sarimax_loglike(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
) -> float:
    """The exact Gaussian log-likelihood of `y` at the flat parameter vector `params`."""

def sarimax_fit(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    start_params: _Series | None = None,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    method: _FitMethod | None = None,
    maxiter: int | None = None,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
) -> FitResult:
    """Maximum-likelihood fit (method "lbfgsb" and at most 500 iterations by default).

    Warnings of the fit are returned in "warnings" and issued as UserWarning.
    """

def sarimax_forecast(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    steps: int = 10,
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    future_exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
) -> ForecastResult:
    """Forecasts of the `steps` periods after `y` with (1 - alpha) normal intervals.

    A model with regressors needs `future_exog` (one row per step).
    """

def sarimax_rolling_forecast(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    start: int,
    step: int = 1,
    horizon: int = 1,
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
) -> RollingForecastResult:
    """Forecasts of `horizon` periods from the origins start, start + step, ...

    Origin t uses y[:t] only; all origins come from one filter pass.
    """

def sarimax_residuals(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
) -> ResidualsResult:
    """One-step prediction errors, their variances and the standardized residuals."""

def sarimax_batch_loglike(
    series_list: Sequence[_Series],
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    exog_list: Sequence[_Matrix] | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = False,
    enforce_invertibility: bool = False,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
) -> list[LoglikeItem | ItemError]:
    """The log-likelihood of every series at one shared `params`, in parallel."""

def sarimax_batch_fit(
    series_list: Sequence[_Series],
    order: _Order,
    seasonal: _SeasonalOrder,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    concentrate_scale: bool = False,
    method: _FitMethod | None = None,
    maxiter: int | None = None,
    exog_list: Sequence[_Matrix] | None = None,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
) -> list[FitResult | FitError]:
    """One fit per series, in parallel; a failed fit is an item with "error"."""

def sarimax_grid_search(
    y: _Series,
    order_list: Sequence[_Order],
    seasonal_list: Sequence[_SeasonalOrder],
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    concentrate_scale: bool = False,
    method: _FitMethod | None = None,
    maxiter: int | None = None,
    exog: _Matrix | None = None,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
) -> list[GridFitResult | GridFitError]:
    """One fit of `y` per (order_list[j], seasonal_list[j]) pair, in parallel."""

def sarimax_batch_forecast(
    series_list: Sequence[_Series],
    order: _Order,
    seasonal: _SeasonalOrder,
    params_list: Sequence[_Series],
    steps: int = 10,
    alpha: float = 0.05,
    concentrate_scale: bool = False,
    exog_list: Sequence[_Matrix] | None = None,
    exog_forecast_list: Sequence[_Matrix] | None = None,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
) -> list[ForecastResult | ItemError]:
    """Forecasts of every series at its own parameter vector, in parallel."""

def sarimax_inference(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    method: _InferenceMethod = "hessian",
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
) -> InferenceResult:
    """Standard errors, z statistics, p-values and intervals of `params`."""

def sarimax_diagnostics(
    y: _Series,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Series,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: _Trend | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
) -> DiagnosticsResult:
    """Ljung-Box, Jarque-Bera and heteroskedasticity tests on the standardized residuals."""

def sarimax_auto_fit(
    y: _Series,
    s: int = 0,
    exog: _Matrix | None = None,
    d: int | None = None,
    D: int | None = None,
    max_p: int = 5,
    max_q: int = 5,
    max_P: int = 2,
    max_Q: int = 2,
    max_d: int = 2,
    max_D: int = 1,
    ic: _Criterion = "aicc",
    test: _UnitRootTest = "kpss",
    seasonal_test: _SeasonalTest = "seas",
    alpha: float = 0.05,
    allow_mean: bool = True,
    allow_drift: bool = True,
    max_models: int = 94,
) -> AutoFitResult:
    """Choose d, D, the ARMA orders and the constant automatically, and fit the chosen model."""

def sarimax_batch_auto_fit(
    series_list: Sequence[_Series],
    s: int = 0,
    exog_list: Sequence[_Matrix] | None = None,
    d: int | None = None,
    D: int | None = None,
    max_p: int = 5,
    max_q: int = 5,
    max_P: int = 2,
    max_Q: int = 2,
    max_d: int = 2,
    max_D: int = 1,
    ic: _Criterion = "aicc",
    test: _UnitRootTest = "kpss",
    seasonal_test: _SeasonalTest = "seas",
    alpha: float = 0.05,
    allow_mean: bool = True,
    allow_drift: bool = True,
    max_models: int = 94,
) -> list[AutoFitResult | ItemError]:
    """One automatic fit per series, in parallel; a failed item has "error"."""
