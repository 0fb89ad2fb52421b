"""Fitting on a Dask cluster of worker processes (examples/dask_batch.py).

A real distributed.LocalCluster with two worker processes on this machine
must give, series by series, exactly the table of one in-process
sarimax_batch_fit call.
"""

import logging
import os
from pathlib import Path

import numpy as np
import pytest

import tembrel

distributed = pytest.importorskip("distributed", reason="dask[distributed] is installed by scripts/setup.sh")
pd = pytest.importorskip("pandas", reason="pandas is installed by scripts/setup.sh")

# Near-cancelling fits of simulated ARMA(1,1) series warn; the warnings are
# not what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore:near-cancellation:UserWarning")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
ORDER, SEASONAL = (1, 0, 1), (0, 0, 0, 0)


@pytest.fixture
def dask_batch(monkeypatch):
    # The workers unpickle fit_chunk by reference, so they must be able to
    # import the example module too: they inherit PYTHONPATH.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        [str(EXAMPLES), *filter(None, [os.environ.get("PYTHONPATH")])]))
    import dask_batch
    return dask_batch


def unaligned_copy(values):
    buffer = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    out = buffer[1:].view(np.float64)
    out[:] = values
    assert not out.flags.aligned
    return out


def test_fit_chunk_accepts_arrays_that_are_not_aligned(dask_batch):
    series = dask_batch.simulate(3, n_obs=80, seed=3)
    moved = [unaligned_copy(s) for s in series]
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        tembrel.sarimax_batch_fit(moved, ORDER, SEASONAL, trend="c")
    assert dask_batch.fit_chunk(moved, ORDER, SEASONAL, trend="c") == \
        tembrel.sarimax_batch_fit(series, ORDER, SEASONAL, trend="c")


def test_results_frame_has_one_row_per_series_with_named_parameters(dask_batch):
    series = dask_batch.simulate(4, n_obs=80, seed=5)
    series[2] = series[2][:3]
    frame = dask_batch.fit_in_process(series, ORDER, SEASONAL, trend="c")
    assert list(frame.index) == [0, 1, 2, 3]
    assert list(frame.columns) == ["order", "seasonal_order", "intercept", "ar.L1", "ma.L1",
                                   "sigma2", "loglike", "aic", "bic", "n_iter", "converged",
                                   "method", "warnings", "error"]
    fit = tembrel.sarimax_fit(series[1], ORDER, SEASONAL, trend="c")
    assert frame.loc[1, ["intercept", "ar.L1", "ma.L1", "sigma2"]].tolist() == fit["params"]
    assert frame.loc[1, "aic"] == fit["aic"] and frame.loc[1, "order"] == ORDER
    assert frame.loc[2, "error"].startswith("data error: Not enough observations")
    assert np.isnan(frame.loc[2, "ar.L1"]) and not frame.loc[2, "converged"]
    assert frame["error"].isna().sum() == 3


def test_local_cluster_of_two_worker_processes_gives_the_in_process_result(dask_batch):
    from distributed import Client, LocalCluster, get_task_stream

    series = dask_batch.simulate(60, n_obs=100, seed=11)
    series[7] = series[7][:4]  # fails on the worker as in process
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        pids = client.run(os.getpid)
        assert len(pids) == 2 and os.getpid() not in pids.values()
        with get_task_stream(client) as stream:
            remote = dask_batch.fit_on_cluster(client, series, ORDER, SEASONAL, chunk_size=8,
                                               trend="c")
        assert len(stream.data) == 8
        assert len({task["worker"] for task in stream.data}) == 2
    local = dask_batch.fit_in_process(series, ORDER, SEASONAL, trend="c")
    assert len(remote) == 60
    assert remote.loc[7, "error"] == local.loc[7, "error"] is not None
    pd.testing.assert_frame_equal(remote, local, check_exact=True)
