"""The type stubs (package tembrel-stubs, installed beside the module).

mypy must find them for the installed module, accept a script that calls every
function as documented, and report each misuse in a script of misuses; the
stubs must agree with the module's signatures (mypy's stubtest) and their
result TypedDicts with the dictionaries the functions return.
"""

import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tembrel

pytest.importorskip("mypy", reason="mypy is installed by scripts/setup.sh")

HERE = Path(__file__).resolve().parent
CASES = HERE / "typing_cases"


def installed_stub():
    """The stub file that the installed distribution recorded."""
    stubs = [f for f in importlib.metadata.files("tembrel") or []
             if f.parts[0] == "tembrel-stubs" and f.name == "__init__.pyi"]
    assert len(stubs) == 1, "the installed tembrel has no tembrel-stubs/__init__.pyi"
    return Path(stubs[0].locate())


def run_mypy(*args, cwd):
    # From a directory outside the source tree, so that only the installed
    # module and its installed stubs can be found.
    return subprocess.run([sys.executable, "-m", "mypy", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=600)


@pytest.fixture(scope="module")
def mypy_cwd(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy")


def test_stubs_are_installed_as_a_stub_only_package_beside_the_module():
    stub = installed_stub()
    assert stub.name == "__init__.pyi"
    assert stub.parent.name == "tembrel-stubs"
    # The module itself stays the extension module, with its twelve functions.
    assert Path(tembrel.__file__).parent == stub.parent.parent
    assert Path(tembrel.__file__).suffix == ".so"
    assert stub.read_text() == (HERE.parents[1] / "stubs" / "tembrel-stubs" / "__init__.pyi").read_text()


def test_stubs_match_the_module_signatures(mypy_cwd):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tembrel"], cwd=mypy_cwd,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_mypy_accepts_a_script_that_uses_every_function(mypy_cwd):
    script = CASES / "uses_every_function.py"
    result = run_mypy("--strict", "--cache-dir", str(mypy_cwd / "cache"), str(script),
                      cwd=mypy_cwd)
    assert result.returncode == 0, result.stdout + result.stderr
    # The script is real code: it runs.
    ran = subprocess.run([sys.executable, str(script)], cwd=mypy_cwd, capture_output=True,
                         text=True, timeout=600)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines()[-1].startswith(tembrel.version())


def test_the_script_calls_every_function():
    tree = ast.parse((CASES / "uses_every_function.py").read_text())
    called = {node.func.attr for node in ast.walk(tree)
              if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
              and isinstance(node.func.value, ast.Name) and node.func.value.id == "tembrel"}
    assert called == {name for name in vars(tembrel) if not name.startswith("_")}


def test_strict_mypy_reports_every_misuse_and_nothing_else(mypy_cwd):
    script = CASES / "misuses.py"
    expected = {}
    for number, line in enumerate(script.read_text().splitlines(), start=1):
        marker = re.search(r"# E: ([\w-]+)$", line)
        if marker:
            expected[number] = marker.group(1)
    assert len(expected) >= 20

    result = run_mypy("--strict", "--cache-dir", str(mypy_cwd / "cache"), str(script),
                      cwd=mypy_cwd)
    reported = {}
    for line in result.stdout.splitlines():
        error = re.match(r".*misuses\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        if error:
            reported.setdefault(int(error.group(1)), []).append(error.group(2))
    assert result.returncode == 1, result.stdout + result.stderr
    assert reported == {number: [code] for number, code in expected.items()}, result.stdout


# ----- the TypedDicts against the dictionaries the module returns -------------

def stub_typeddicts():
    """{class name: [(key, annotation node)]} of the stub's TypedDicts, in order."""
    tree = ast.parse(installed_stub().read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(
                isinstance(base, ast.Name) and base.id == "TypedDict" for base in node.bases):
            classes[node.name] = [(item.target.id, item.annotation) for item in node.body
                                  if isinstance(item, ast.AnnAssign)]
    return classes


def conforms(value, annotation):
    """Whether `value` has the type that the stub's annotation node spells."""
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return conforms(value, annotation.left) or conforms(value, annotation.right)
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.Name) and annotation.id in stub_typeddicts():
        fields = stub_typeddicts()[annotation.id]
        return (type(value) is dict and list(value) == [key for key, _ in fields]
                and all(conforms(value[key], a) for key, a in fields))
    if isinstance(annotation, ast.Name):
        kinds = {"float": float, "int": int, "str": str, "bool": bool}
        kind = kinds[annotation.id]
        # bool is an int in Python, but an int entry must not be a bool.
        return type(value) is kind
    assert isinstance(annotation, ast.Subscript), ast.dump(annotation)
    outer = annotation.value.id
    inner = annotation.slice
    if outer == "Literal":
        options = inner.elts if isinstance(inner, ast.Tuple) else [inner]
        return any(type(value) is type(o.value) and value == o.value for o in options)
    if outer == "list":
        return type(value) is list and all(conforms(v, inner) for v in value)
    if outer == "tuple":
        return (type(value) is tuple and len(value) == len(inner.elts)
                and all(conforms(v, a) for v, a in zip(value, inner.elts)))
    raise AssertionError(f"annotation not understood: {ast.dump(annotation)}")


def airline():
    return np.log(np.loadtxt(HERE.parents[1] / "examples" / "data" / "airline.csv",
                             delimiter=",", skiprows=3, usecols=1))


def returned_dicts():
    """A dictionary of each kind, from real calls: {TypedDict name: dict}."""
    y = airline()
    order, seasonal = (0, 1, 1), (0, 1, 1, 12)
    fit = tembrel.sarimax_fit(y, order, seasonal)
    params = np.array(fit["params"])
    short = y[:10]
    batch_fit = tembrel.sarimax_batch_fit([y, short], order, seasonal)
    grid = tembrel.sarimax_grid_search(short.copy(), [(0, 0, 1), (0, 1, 1)],
                                       [(0, 0, 0, 0), seasonal])
    batch_loglike = tembrel.sarimax_batch_loglike([y, short], order, seasonal, params)
    batch_forecast = tembrel.sarimax_batch_forecast([y, y], order, seasonal,
                                                    [params, params[:2]], steps=3)
    inference_failed = tembrel.sarimax_inference(y, (1, 1, 1), seasonal,
                                                 np.array([0.5, -0.5, -0.5, 0.0014]))
    auto = tembrel.sarimax_auto_fit(y, s=12)
    batch_auto = tembrel.sarimax_batch_auto_fit([y[:60], np.ones(30)], s=0, max_p=2, max_q=2)
    ruled_out = [c for c in auto["candidates"] if c["ic_value"] is None]
    return {
        "FitResult": [fit, batch_fit[0]],
        "FitError": [batch_fit[1]],
        "GridFitResult": [grid[0]],
        "GridFitError": [grid[1]],
        "LoglikeItem": [batch_loglike[0]],
        "ItemError": [batch_loglike[1], batch_forecast[1], batch_auto[1]],
        "ForecastResult": [tembrel.sarimax_forecast(y, order, seasonal, params, steps=3),
                           batch_forecast[0]],
        "RollingForecastResult": [tembrel.sarimax_rolling_forecast(y, order, seasonal, params,
                                                                   130, step=5, horizon=2)],
        "ResidualsResult": [tembrel.sarimax_residuals(y, order, seasonal, params)],
        "InferenceResult": [tembrel.sarimax_inference(y, order, seasonal, params),
                            inference_failed],
        "DiagnosticsResult": [tembrel.sarimax_diagnostics(y, order, seasonal, params)],
        "AutoFitResult": [auto, batch_auto[0]],
        "AutoCandidate": auto["candidates"][:2] + ruled_out[:1],
        "DifferencingTest": [auto["d_test"], auto["D_test"]],
        "DifferencingStep": auto["d_test"]["steps"] + auto["D_test"]["steps"],
    }


def test_every_typeddict_spells_the_keys_and_types_of_what_the_module_returns():
    typeddicts = stub_typeddicts()
    samples = returned_dicts()
    assert set(samples) == set(typeddicts)
    # The error samples really are errors, the others really are not.
    for name, dicts in samples.items():
        for returned in dicts:
            assert ("error" in returned) == ("Error" in name), (name, returned)
    # A status other than "ok" has its message, so both branches of
    # `str | None` are exercised.
    assert samples["InferenceResult"][1]["status"] != "ok"
    for name, dicts in samples.items():
        fields = typeddicts[name]
        for returned in dicts:
            assert list(returned) == [key for key, _ in fields], name
            for key, annotation in fields:
                assert conforms(returned[key], annotation), (name, key, returned[key])


def test_literal_arguments_list_exactly_what_the_module_accepts():
    tree = ast.parse(installed_stub().read_text())
    aliases = {node.targets[0].id: node.value for node in tree.body
               if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)}

    def literal_values(name):
        values = aliases[name].slice
        return [v.value for v in (values.elts if isinstance(values, ast.Tuple) else [values])]

    y = airline()
    # Every listed fit method runs (maxiter=0 stops at the start values) ...
    methods = literal_values("_FitMethod")
    assert len(methods) == 12
    for method in methods:
        tembrel.sarimax_fit(y, (0, 1, 1), (0, 1, 1, 12), method=method, maxiter=0)
    # ... and the refusal names the same twelve, in the same order.
    with pytest.raises(RuntimeError, match="Valid methods: " + re.escape(", ".join(methods)) + "$"):
        tembrel.sarimax_fit(y, (0, 1, 1), (0, 1, 1, 12), method="LBFGSB")
    params = np.array([-0.4, -0.55, 0.0014])
    for trend in literal_values("_Trend"):
        n_trend = {"n": 0, "c": 1, "t": 1, "ct": 2, "tc": 2}[trend]
        tembrel.sarimax_loglike(y, (0, 1, 1), (0, 1, 1, 12),
                                np.r_[np.zeros(n_trend), params], trend=trend)
    for method in literal_values("_InferenceMethod"):
        assert tembrel.sarimax_inference(y, (0, 1, 1), (0, 1, 1, 12), params,
                                         method=method)["method"] == method


def test_documented_examples_type_check(mypy_cwd):
    from test_docs import PAGES, ROOT, examples

    # Each page's examples as one module, every block at its line in the page,
    # so that mypy's line numbers are the page's.
    sources = mypy_cwd / "documented"
    sources.mkdir()
    for page in PAGES:
        found = examples(page)
        if not found:
            continue
        lines = []
        for example in found:
            lines += [""] * (example.line - 1 - len(lines))
            lines += example.code.splitlines()
        name = page.relative_to(ROOT).as_posix().replace("/", "__").removesuffix(".md")
        (sources / f"{name}.py").write_text("\n".join(lines) + "\n")
    result = run_mypy("--check-untyped-defs", "--ignore-missing-imports", "--cache-dir",
                      str(mypy_cwd / "cache"), str(sources), cwd=mypy_cwd)
    assert result.returncode == 0, result.stdout + result.stderr
