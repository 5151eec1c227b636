"""Optional dependencies: imported when a feature needs them, with how to install them."""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["import_extra", "install_hint", "missing_extra"]


def install_hint(package: str, extra: str) -> str:
    """How to install ``package`` (its name on PyPI): itself first, which works however kavrel
    was installed (a clone has no ``kavrel`` on the index), then the extra that brings it."""
    command = f"pip install '{package}'" if "[" in package else f"pip install {package}"
    return f"{command} (or install kavrel with its '{extra}' extra)"


def missing_extra(needed_by: str, package: str, extra: str) -> str:
    """The message for a missing optional dependency: what needs it and how to install it."""
    return f"{needed_by} needs {package}, which is not installed: {install_hint(package, extra)}"


def import_extra(module: str, *, needed_by: str, package: str, extra: str) -> ModuleType:
    """Imports ``module``, or raises ImportError naming the package that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(missing_extra(needed_by, package, extra)) from error
