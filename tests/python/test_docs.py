"""The documentation runs: every python block of each page under docs/, in order, in a
temporary directory, and the exception page is complete and as its generator writes it.

The blocks of one page share one namespace, as a reader typing them into one session
would; each is compiled under the page's name and its own line numbers, so a failure
points at the line of the page.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import korvane

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks(page):
    """(first line number, code) of each python block of `page`."""
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


PAGES = sorted(p for p in DOCS.glob("*.md") if python_blocks(p))


def test_the_guide_has_runnable_blocks():
    assert DOCS / "guide.md" in PAGES


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_runs(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    try:
        for line, code in python_blocks(page):
            # Leading newlines put each statement on its own line of the page.
            exec(compile("\n" * (line - 1) + code, str(page), "exec"), namespace)
    finally:
        # A block that failed part-way may leave a handle open; close what the page opened.
        for value in list(namespace.values()):
            if isinstance(value, korvane.Database) and not value.is_closed:
                value.close()


GENERATOR = ROOT / "tools" / "gen_exception_docs.py"
EXCEPTIONS_PAGE = DOCS / "exceptions.md"


def test_exception_page_names_every_exception_class():
    text = EXCEPTIONS_PAGE.read_text(encoding="utf-8")
    headings = set(re.findall(r"^### `(\w+)`", text, re.MULTILINE))
    classes = {
        name
        for name in korvane.__all__
        if isinstance(getattr(korvane, name), type)
        and issubclass(getattr(korvane, name), BaseException)
    }
    assert len(classes) == 57
    assert headings == classes


def test_exception_page_is_what_the_generator_writes():
    generated = subprocess.run(
        [sys.executable, str(GENERATOR), "--stdout"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert generated == EXCEPTIONS_PAGE.read_text(encoding="utf-8"), (
        "docs/exceptions.md is stale: run tools/gen_exception_docs.py"
    )
