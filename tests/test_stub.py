"""The installed type stub describes the built module."""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _kavrel_core
from support import PROPERTIES, REGISTRATION_ORDER

# Type checkers read the stub of a single-file module from a "-stubs" package beside it.
INSTALLED_STUB = Path(_kavrel_core.__file__).parent / "_kavrel_core-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def stub_tree() -> ast.Module:
    return ast.parse(INSTALLED_STUB.read_text())


def test_stubtest_finds_no_difference(tmp_path: Path) -> None:
    # pybind11's metaclass cannot be named in a stub; that is the one difference allowed.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("_kavrel_core.StochasticModule\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_kavrel_core", "--allowlist", str(allowlist)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checkers_find_the_installed_stub(tmp_path: Path) -> None:
    user = tmp_path / "user.py"
    user.write_text(
        "import _kavrel_core\n"
        "def names(simulator: _kavrel_core.StochasticModule) -> list[str]:\n"
        "    return simulator.species_names\n"
        "reveal_type(_kavrel_core.StochasticModule.run)\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(user)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
    )
    assert "def (self: _kavrel_core.StochasticModule, start:" in result.stdout, result.stdout
    assert "error" not in result.stdout


def stub_methods(tree: ast.Module) -> dict[str, list[str]]:
    (cls,) = (node for node in tree.body if isinstance(node, ast.ClassDef))
    return {
        node.name: [argument.arg for argument in node.args.args]
        for node in cls.body
        if isinstance(node, ast.FunctionDef) and not node.decorator_list
    }


def test_stub_argument_names_match_the_generated_signatures(stub_tree: ast.Module) -> None:
    methods = stub_methods(stub_tree)
    assert list(methods) == [name for name in REGISTRATION_ORDER if name not in PROPERTIES]
    for name, arguments in methods.items():
        signature = getattr(_kavrel_core.StochasticModule, name).__doc__.splitlines()[0]
        assert signature.startswith(f"{name}(")
        assert re.findall(r"(?:\(|, )(\w+): ", signature) == arguments, name


def test_stub_properties_match(stub_tree: ast.Module) -> None:
    (cls,) = (node for node in stub_tree.body if isinstance(node, ast.ClassDef))
    properties = [
        node.name
        for node in cls.body
        if isinstance(node, ast.FunctionDef)
        and any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
    ]
    runtime = [
        name
        for name, value in vars(_kavrel_core.StochasticModule).items()
        if isinstance(value, property)
    ]
    assert properties == runtime
