"""Packaging: the extension exports one symbol, and a wheel built from the
sources installs into a fresh virtual environment and imports there."""

import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import tembrel

ROOT = Path(__file__).resolve().parents[2]
FUNCTIONS = ["version", "sarimax_loglike", "sarimax_fit", "sarimax_forecast",
             "sarimax_rolling_forecast", "sarimax_residuals", "sarimax_batch_loglike",
             "sarimax_batch_fit", "sarimax_grid_search", "sarimax_batch_forecast",
             "sarimax_inference", "sarimax_diagnostics", "sarimax_auto_fit",
             "sarimax_batch_auto_fit"]


def exported_symbols(shared_object):
    """The dynamic symbols that the shared object defines."""
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is installed by scripts/setup.sh"
    out = subprocess.run([nm, "-D", "--defined-only", str(shared_object)], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def test_installed_extension_exports_only_its_init_function():
    assert exported_symbols(tembrel.__file__) == {"PyInit_tembrel"}


def copy_sources(destination):
    """The source tree as a fresh checkout has it: no builds, no environments."""
    ignore = shutil.ignore_patterns(".git", ".venv", "build", "__pycache__", ".pytest_cache",
                                    ".mypy_cache", "*.so", "*.png", "*.egg-info")
    shutil.copytree(ROOT, destination, ignore=ignore, symlinks=True)


@pytest.mark.slow
def test_wheel_installs_into_a_fresh_virtual_environment_and_imports(tmp_path):
    sources, dist, venv = tmp_path / "src", tmp_path / "dist", tmp_path / "venv"
    copy_sources(sources)
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(dist),
                    str(sources)], check=True, timeout=1800)
    wheels = list(dist.glob("tembrel-0.3.0-*.whl"))
    assert len(wheels) == 1

    # The wheel holds the extension module and the stub package, nothing else.
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = wheel.namelist()
        modules = [n for n in names if not n.startswith("tembrel-0.3.0.dist-info/")]
        assert len(modules) == 2 and "tembrel-stubs/__init__.pyi" in modules, modules
        extension = next(n for n in modules if n.endswith(".so"))
        assert extension.startswith("tembrel.cpython-") and "/" not in extension
        wheel.extract(extension, tmp_path / "unpacked")
    assert exported_symbols(tmp_path / "unpacked" / extension) == {"PyInit_tembrel"}

    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=600)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheels[0])], check=True,
                   timeout=1800)
    check = (
        "import importlib.metadata, numpy as np, tembrel\n"
        "print(tembrel.__file__)\n"
        "print(tembrel.version())\n"
        "print(','.join(n for n in vars(tembrel) if not n.startswith('_')))\n"
        "y = np.sin(np.arange(60.0) / 3) + np.arange(60.0) / 30\n"
        "print(tembrel.sarimax_fit(y, (1, 1, 0), (0, 0, 0, 0))['converged'])\n"
        "print(sorted(str(f) for f in importlib.metadata.files('tembrel') if 'stubs' in str(f)))\n"
    )
    # From a directory without the sources, with the new environment's python.
    result = subprocess.run([str(python), "-c", check], cwd=tmp_path, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    location, version, functions, converged, stubs = result.stdout.splitlines()
    assert Path(location).is_relative_to(venv)
    assert version == "0.3.0"
    assert functions.split(",") == FUNCTIONS
    assert converged == "True"
    assert stubs == "['tembrel-stubs/__init__.pyi']"
