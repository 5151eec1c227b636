"""The examples of the docstrings run and print what they show: every ``>>>`` block of every
module of the installed package, as ``help()`` and the API reference show it."""

from __future__ import annotations

import doctest
import importlib
import pkgutil
from pathlib import Path
from types import ModuleType

import pytest

import kavrel

MODULES = sorted(
    info.name for info in pkgutil.iter_modules(kavrel.__path__, "kavrel.") if not info.ispkg
)
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def examples(module: ModuleType) -> list[doctest.DocTest]:
    """The doctests of ``module``'s own objects (not of names it imports), with examples."""
    finder = doctest.DocTestFinder(exclude_empty=True)
    return [test for test in finder.find(module, module.__name__) if test.examples]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples_show_what_they_print(
    name: str, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    monkeypatch.chdir(tmp_path)  # an example that writes a file writes it here
    module = importlib.import_module(name)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    reports: list[str] = []
    for test in examples(module):
        runner.run(test, out=reports.append)
    assert runner.failures == 0, "".join(reports)
