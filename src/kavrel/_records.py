"""Frozen dataclasses made on a hot path without the cost of their generated ``__init__``.

A frozen dataclass's ``__init__`` sets each field through ``object.__setattr__``: about 90 ns a
field on Python 3.12, 1.4 us for an ``Ensemble`` of 16 fields and 1.1 us for a ``RunPlan``,
several percent of a short ``simulate`` call. ``record`` puts the values into the instance's
``__dict__`` in one step, where those calls put them, and runs ``__post_init__`` as ``__init__``
would: the instance is the one that the class's own constructor makes.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["record"]

# Per dataclass: the defaults of the fields that have one, the names of all of its fields,
# and its __post_init__ (None without one).
_Layout = tuple[dict[str, Any], frozenset[str], Callable[[Any], None] | None]
_layouts: dict[type, _Layout] = {}


def _layout(cls: type) -> _Layout:
    found = _layouts.get(cls)
    if found is None:
        fields = dataclasses.fields(cls)
        for field in fields:
            if not field.init or field.default_factory is not dataclasses.MISSING:
                raise TypeError(f"{cls.__name__}.{field.name} is not a plain field of __init__")
        defaults = {f.name: f.default for f in fields if f.default is not dataclasses.MISSING}
        names = frozenset(field.name for field in fields)
        found = (defaults, names, getattr(cls, "__post_init__", None))
        _layouts[cls] = found
    return found


def record[R](cls: type[R], values: Mapping[str, Any]) -> R:
    """``cls(**values)`` for the frozen dataclass ``cls`` (one without slots): the fields of
    ``values`` and the defaults of those it leaves out, then ``__post_init__`` where the class
    has one.

    Raises
    ------
    TypeError
        ``values`` names something that is no field, or leaves out a field without a default.
    """
    defaults, names, post_init = _layout(cls)
    instance = object.__new__(cls)
    state = instance.__dict__
    state.update(defaults)
    state.update(values)
    if state.keys() != names:
        raise TypeError(
            f"{cls.__name__} has no field {sorted(state.keys() - names)} and needs a value for "
            f"{sorted(names - state.keys())}"
        )
    if post_init is not None:
        post_init(instance)
    return instance
