"""The module as Python sees it: import, docstring, names and the interpreter version guard."""

from __future__ import annotations

import ast
import glob
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _kavrel_core
from support import PROPERTIES, REGISTRATION_ORDER


def test_module_docstring_and_only_public_name() -> None:
    assert _kavrel_core.__doc__ == "Constrained tau-leap stochastic simulator core"
    assert [name for name in dir(_kavrel_core) if not name.startswith("_")] == ["StochasticModule"]


def test_class_names_in_registration_order() -> None:
    own = [
        name
        for name in vars(_kavrel_core.StochasticModule)
        if name not in {"__doc__", "__module__", "_pybind11_conduit_v1_"}
    ]
    assert own == REGISTRATION_ORDER
    public = {name for name in dir(_kavrel_core.StochasticModule) if not name.startswith("_")}
    assert public == set(REGISTRATION_ORDER) - {"__init__"}


def test_class_has_no_docstring_and_no_special_methods_of_its_own() -> None:
    cls = _kavrel_core.StochasticModule
    assert cls.__qualname__ == "StochasticModule"
    assert cls.__module__ == "_kavrel_core"
    assert cls.__doc__ is None
    for special in ("__repr__", "__eq__", "__hash__", "__reduce__", "__copy__", "__getstate__"):
        assert special not in vars(cls)


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_docstrings_are_the_generated_signatures(name: str) -> None:
    member = vars(_kavrel_core.StochasticModule)[name]
    if name in PROPERTIES:
        assert isinstance(member, property)
        assert member.fset is None
        assert member.fdel is None
        assert not member.__doc__
    else:
        assert member.__doc__.startswith(f"{name}(self: _kavrel_core.StochasticModule")


def test_import_touches_no_numpy() -> None:
    code = "import sys, _kavrel_core; print('numpy' in sys.modules)"
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == "False"


def other_interpreters() -> list[str]:
    """Python 3.11 and 3.13 executables: on PATH, or installed by pyenv."""
    roots = [os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))]
    found = []
    for version in ("3.11", "3.13"):
        candidates = [shutil.which(f"python{version}")]
        for root in roots:
            candidates += sorted(glob.glob(f"{root}/versions/{version}*/bin/python{version}"))
        for candidate in candidates:
            if candidate and _runs(candidate):
                found.append(candidate)
                break
    return found


def _runs(executable: str) -> bool:
    try:
        return subprocess.run([executable, "-c", "pass"], capture_output=True).returncode == 0
    except OSError:
        return False


@pytest.mark.parametrize("interpreter", other_interpreters() or [None])
def test_other_interpreter_versions_are_refused(interpreter: str | None, tmp_path: Path) -> None:
    if interpreter is None:
        pytest.skip("no Python 3.11 or 3.13 found on PATH or through pyenv")
    shutil.copy(_kavrel_core.__file__, tmp_path / "_kavrel_core.so")
    probe = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import _kavrel_core
        except ImportError as error:
            print(repr(str(error)))
            print(repr(sys.version))
        else:
            print("imported")
        """
    )
    result = subprocess.run([interpreter, "-c", probe], capture_output=True, text=True, env={})
    if "ASan runtime does not come first" in result.stderr:
        pytest.skip("a sanitizer build needs its runtime preloaded, which the probe does not do")
    lines = result.stdout.splitlines()
    assert lines, result.stderr
    assert lines[0] != "imported"
    message, version = (ast.literal_eval(line) for line in lines)
    if "undefined symbol" in message:
        # The loader resolves every symbol before the module's init function can run;
        # an interpreter that lacks a C API function of 3.12 refuses the file itself,
        # so the version guard is never reached there.
        pytest.skip(f"{interpreter} cannot load the file at all: {message}")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
