#!/usr/bin/env python3
"""Writes docs/exceptions.md from the exception classes of the korvane module itself.

Everything on the page is read from the module at run time, so the page cannot drift
from what a program sees:
  - the classes: every exception class in korvane.__all__, in registration order;
  - the hierarchy: each class's base, and the tree they form under KorvaneError;
  - when each is raised: the class's docstring, word for word;
  - its attributes: the instance attributes of a sample raised through the module's
    error hook (`_raise_db_error`), for every class that stands for a core error;
  - which methods name it: the Database methods whose docstrings mention the class.

Run with korvane importable (e.g. PYTHONPATH=build/bindings/python:python):
    /usr/bin/python3 tools/gen_exception_docs.py            # rewrites docs/exceptions.md
    /usr/bin/python3 tools/gen_exception_docs.py --stdout   # prints it instead
tests/python/test_docs.py checks that the committed page is what this prints.
"""

from __future__ import annotations

import argparse
import inspect
import re
import sys
from pathlib import Path

import korvane

PAGE = Path(__file__).resolve().parents[1] / "docs" / "exceptions.md"

INTRO = """\
# Exceptions

Every failure korvane reports, other than a malformed argument, is an instance of one of
the classes below, all rooted at `KorvaneError`. A malformed argument (a wrong type, a
value out of range, a weight that is negative or not finite, properties that are not a
JSON object) raises the interpreter's `TypeError` or `ValueError`, naming the argument,
before anything is queued. So `except korvane.KorvaneError` catches every error of the
store and nothing else.

Every instance carries its structured fields as attributes, and `written`: for a chunked
load, the rows committed before it stopped (0 for calls that write nothing or nothing
yet). `str(e)` is the store's own rendering of the error.

This page is generated from the module by `tools/gen_exception_docs.py`: the hierarchy,
each class's docstring (when it is raised), the attributes an instance carries, and the
`Database` methods whose documentation names the class.

"""


def exception_classes() -> list[type[BaseException]]:
    """The module's exception classes, in registration order."""
    found = []
    for name in korvane.__all__:
        value = getattr(korvane, name)
        if isinstance(value, type) and issubclass(value, BaseException):
            found.append(value)
    return found


def sample_attributes() -> dict[str, list[str]]:
    """Class name -> the instance attributes of a sample the module raises for it."""
    attributes: dict[str, list[str]] = {}
    for variant in korvane._db_error_variants():
        try:
            korvane._raise_db_error(variant)
        except korvane.KorvaneError as sample:
            attributes[type(sample).__name__] = sorted(vars(sample))
    return attributes


def naming_methods(classes: list[type[BaseException]]) -> dict[str, list[str]]:
    """Class name -> the public Database methods whose docstrings name the class."""
    named: dict[str, list[str]] = {cls.__name__: [] for cls in classes}
    for method in sorted(dir(korvane.Database)):
        if method.startswith("_"):
            continue
        doc = getattr(getattr(korvane.Database, method), "__doc__", None) or ""
        for name in named:
            if re.search(rf"\b{name}\b", doc):
                named[name].append(method)
    return named


def tree_lines(
    cls: type[BaseException], children: dict[type, list[type]], depth: int
) -> list[str]:
    lines = [f"{'  ' * depth}- [`{cls.__name__}`](#{cls.__name__.lower()})"]
    for child in children.get(cls, []):
        lines += tree_lines(child, children, depth + 1)
    return lines


def render() -> str:
    classes = exception_classes()
    root = korvane.KorvaneError
    children: dict[type, list[type]] = {}
    for cls in classes:
        if cls is not root:
            children.setdefault(cls.__bases__[0], []).append(cls)
    attributes = sample_attributes()
    methods = naming_methods(classes)

    out = [INTRO, "## Hierarchy\n\n"]
    out.append("\n".join(tree_lines(root, children, 0)) + "\n\n")

    # One section per class in tree order, so each group's classes stand together.
    ordered: list[type[BaseException]] = []

    def walk(cls: type[BaseException]) -> None:
        ordered.append(cls)
        for child in children.get(cls, []):
            walk(child)

    walk(root)
    out.append("## Classes\n")
    for cls in ordered:
        name = cls.__name__
        base = cls.__bases__[0].__name__
        out.append(f"\n### `{name}`\n\n")
        facts = [f"Base: `{base}`."]
        if name in attributes:
            listed = ", ".join(f"`{a}`" for a in attributes[name])
            facts.append(f"Instance attributes: {listed}.")
        elif cls is not root and cls in children:
            facts.append("Groups the classes below it; never raised itself.")
        if methods[name]:
            listed = ", ".join(f"`{m}`" for m in methods[name])
            facts.append(f"Named by: {listed}.")
        out.append(" ".join(facts) + "\n\n")
        out.append(inspect.cleandoc(cls.__doc__ or "") + "\n")
    return "".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stdout", action="store_true", help="print instead of writing")
    args = parser.parse_args()
    page = render()
    if args.stdout:
        sys.stdout.write(page)
    else:
        PAGE.write_text(page, encoding="utf-8")
        print(f"wrote {PAGE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
