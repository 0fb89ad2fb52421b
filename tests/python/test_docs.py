"""The documentation runs as written.

Every ```python block of README.md and of each page in docs/ runs, in page
order, in one fresh interpreter per page (as if pasted into `python` started
in the repository's root); a ```text block right after a python block is that
block's exact output. The function pages and the README's table must name the
module's functions with their real signatures.
"""

import ast
import inspect
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

import tembrel

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]
FUNCTIONS = [name for name in vars(tembrel) if not name.startswith("_")]

# Pages whose examples need packages that are extras, not dependencies.
EXTRAS = {"README.md": ["matplotlib"], "dask.md": ["distributed", "pandas"]}

FENCE = re.compile(r"^```([\w-]*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)


@dataclass
class Block:
    lang: str
    line: int  # line of the block's first code line in the page, from 1
    code: str
    start: int
    end: int


@dataclass
class Example:
    line: int
    code: str
    expected: str | None


def blocks(page):
    text = page.read_text()
    return [Block(m.group(1), text.count("\n", 0, m.start(2)) + 1, m.group(2), m.start(), m.end())
            for m in FENCE.finditer(text)]


def examples(page):
    text = page.read_text()
    found = blocks(page)
    out = []
    for i, block in enumerate(found):
        if block.lang != "python":
            continue
        expected = None
        if i + 1 < len(found):
            after = found[i + 1]
            if after.lang == "text" and text[block.end:after.start].strip() == "":
                expected = after.code
        out.append(Example(block.line, block.code, expected))
    return out


# Runs the examples of one page in this interpreter's __main__ namespace, each
# with its standard output captured, and writes the outputs as JSON. Started
# with -c, so that __main__ has no file, as in an interactive session (process
# pools started with spawn do not re-run anything in their children).
DRIVER = """
import contextlib, io, json, sys
import __main__

def _run(examples_path, outputs_path):
    with open(examples_path) as f:
        examples = json.load(f)
    outputs = []
    for example in examples:
        code = compile("\\n" * (example["line"] - 1) + example["code"], example["path"], "exec")
        buffer = io.StringIO()
        with contextlib.redirect_stdout(buffer):
            exec(code, __main__.__dict__)
        outputs.append(buffer.getvalue())
        with open(outputs_path, "w") as f:
            json.dump(outputs, f)

_run(sys.argv[1], sys.argv[2])
"""


@pytest.mark.parametrize("page", PAGES, ids=[p.relative_to(ROOT).as_posix() for p in PAGES])
def test_examples_run_and_print_what_the_page_shows(page, tmp_path):
    for module in EXTRAS.get(page.name, []):
        pytest.importorskip(module, reason=f"{module} is installed by scripts/setup.sh")
    found = examples(page)
    if not found:
        pytest.skip("no examples on this page")
    # The examples read examples/data/ as seen from the repository's root;
    # whatever they write lands in the temporary directory.
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    examples_path = tmp_path / "examples.json"
    outputs_path = tmp_path / "outputs.json"
    examples_path.write_text(json.dumps(
        [{"path": str(page), "line": e.line, "code": e.code} for e in found]))
    env = dict(os.environ, MPLBACKEND="Agg")
    result = subprocess.run([sys.executable, "-c", DRIVER, str(examples_path), str(outputs_path)],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    outputs = json.loads(outputs_path.read_text())
    assert len(outputs) == len(found)
    for example, output in zip(found, outputs):
        if example.expected is not None:
            assert output.rstrip("\n").splitlines() == example.expected.rstrip("\n").splitlines(), \
                f"{page.name}, example at line {example.line}"


def signature_text(name):
    return name + str(inspect.signature(getattr(tembrel, name)))


def test_every_function_has_a_page_that_starts_with_its_signature():
    function_pages = {p.stem for p in DOCS.glob("*.md")} & set(FUNCTIONS)
    assert function_pages == set(FUNCTIONS)
    for name in FUNCTIONS:
        page = DOCS / f"{name}.md"
        first = blocks(page)[0]
        assert first.lang == "text", name
        assert " ".join(first.code.split()) == signature_text(name), name
        assert examples(page), f"{name}.md has no example"
        assert any(e.expected is not None for e in examples(page)), \
            f"{name}.md shows no output of its examples"


def readme_table():
    """[(function name, code span, link)] of the README's function table."""
    rows = []
    for line in (ROOT / "README.md").read_text().splitlines():
        row = re.match(r"\| \[`((\w+)\(.*?\))`\]\((.*?)\) \|", line)
        if row:
            rows.append((row.group(2), row.group(1), row.group(3)))
    return rows


def test_readme_table_lists_the_functions_in_module_order_with_true_signatures():
    rows = readme_table()
    assert [name for name, _, _ in rows] == FUNCTIONS
    for name, span, link in rows:
        assert link == f"docs/{name}.md"
        # The parameters shown, up to "...", are the function's first ones,
        # with the same defaults.
        call = ast.parse(span.replace(", ...", "").replace("...", ""), mode="eval").body
        parameters = list(inspect.signature(getattr(tembrel, name)).parameters.values())
        shown = [(a.id, inspect.Parameter.empty) for a in call.args]
        shown += [(k.arg, ast.literal_eval(k.value)) for k in call.keywords]
        assert shown == [(p.name, p.default) for p in parameters[:len(shown)]], name
        if "..." not in span:
            assert len(shown) == len(parameters), name


def test_readme_opens_with_a_five_line_fit_and_forecast():
    first = examples(ROOT / "README.md")[0]
    lines = [line for line in first.code.splitlines() if line.strip()]
    assert len(lines) == 5
    assert "sarimax_fit(" in first.code and "sarimax_forecast(" in first.code
    assert first.expected is not None

