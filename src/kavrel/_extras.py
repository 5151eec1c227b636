"""Optional dependencies: imported when a feature needs them, with the extra that brings them."""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["import_extra", "missing_extra"]


def missing_extra(needed_by: str, package: str, extra: str) -> str:
    """The message for a missing optional dependency: what needs it and how to install it."""
    return f"{needed_by} needs {package}: install it with pip install 'kavrel[{extra}]'"


def import_extra(module: str, *, needed_by: str, package: str, extra: str) -> ModuleType:
    """Imports ``module``, or raises ImportError naming the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(missing_extra(needed_by, package, extra)) from error
