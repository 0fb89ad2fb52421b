"""Calls that tembrel refuses, each of which `mypy --strict` must report.

Every line marked `# E: <code>` must draw exactly that mypy error, and no
other line may draw one (tests/python/test_typing.py). This file is never run.
"""

import numpy as np

import tembrel

y = np.zeros(48)
params = np.array([0.5, 1.0])
ints = np.arange(48)

tembrel.sarimax_fit(y, [1, 0, 0], (0, 0, 0, 0))  # E: arg-type
tembrel.sarimax_fit(y, (1, 0), (0, 0, 0, 0))  # E: arg-type
tembrel.sarimax_fit(list(y), (1, 0, 0), (0, 0, 0, 0))  # E: arg-type
tembrel.sarimax_fit(ints, (1, 0, 0), (0, 0, 0, 0))  # E: arg-type
tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), method="LBFGSB")  # E: arg-type
tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), trend="C")  # E: arg-type
tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), maxiter=2.5)  # E: arg-type
tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), concentrate_scale="yes")  # E: arg-type
tembrel.sarimax_fit(y, (1, 0, 0))  # E: call-arg
tembrel.sarimax_forecast(y, (1, 0, 0), (0, 0, 0, 0), params, horizon=5)  # E: call-arg
tembrel.sarimax_forecast(y, (1, 0, 0), (0, 0, 0, 0), params, steps=2.0)  # E: arg-type
tembrel.sarimax_forecast(y, (1, 0, 0), (0, 0, 0, 0), params, exog=y)  # E: arg-type
tembrel.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), params)  # E: call-arg
tembrel.sarimax_inference(y, (1, 0, 0), (0, 0, 0, 0), params, method="OPG")  # E: arg-type
tembrel.sarimax_inference(y, (1, 0, 0), (0, 0, 0, 0), params, method=None)  # E: arg-type
tembrel.sarimax_batch_fit(y, (1, 0, 0), (0, 0, 0, 0))  # E: arg-type
tembrel.sarimax_grid_search(y, (1, 0, 0), [(0, 0, 0, 0)])  # E: arg-type
tembrel.version(1)  # E: call-arg

fit = tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0))
fit["param"]  # E: typeddict-item
aic: str = fit["aic"]  # E: assignment
first = tembrel.sarimax_batch_fit([y], (1, 0, 0), (0, 0, 0, 0))[0]
first["params"]  # E: typeddict-item
loglike: float = tembrel.sarimax_batch_loglike([y], (1, 0, 0), (0, 0, 0, 0), params)[0]  # E: assignment
