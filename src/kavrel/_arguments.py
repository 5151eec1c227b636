"""The arguments that the Python API and the command line share, checked through one table.

Each entry of ``ARGUMENTS`` says what one argument takes. ``check`` applies it to a value given
to a function of the API (``TypeError`` or ``ValueError`` naming the argument); ``parse``
applies it to the text of a command-line option (``argparse.ArgumentTypeError``, which the
parser reports under the option's name). The two word their messages each in its own style
(the API names the argument and the value, the command line the option and the text), from
the same bounds. The native runner checks again only what keeps its memory safe.
"""

from __future__ import annotations

import argparse
import math
import numbers
import operator
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from . import _runner

__all__ = [
    "ARGUMENTS",
    "DEFAULT_TOLERANCE",
    "MAX_THREADS",
    "MAX_TOLERANCE",
    "MAX_TRAJECTORIES",
    "METHODS",
    "SLOW_SCALE",
    "Choice",
    "Finite",
    "Positive",
    "Whole",
    "check",
    "parse",
    "step_kind",
]

#: The adaptive steps' default bound on the relative change of any propensity in one step
#: (measured with benchmarks/tolerance.py; see the methods page of the documentation).
DEFAULT_TOLERANCE = 0.002
#: The largest tolerance accepted: the largest at which the leaps' bias is measured (the
#: methods page's table, from benchmarks/tolerance.py); above it nothing says how far off a
#: result is.
MAX_TOLERANCE = 0.1
#: The most trajectories one ensemble may have (the runner numbers them with 64-bit integers).
MAX_TRAJECTORIES = 2**58
#: The most threads one run may start.
MAX_THREADS = 1024
#: The kinds of adaptive run: leaps where they hold and exact steps where they do not, exact
#: steps only (every firing), or leaps only (the runner's table of them).
METHODS: tuple[str, ...] = tuple(_runner.METHODS)
#: Whether ``"auto"`` reduces fast reversible pairs by slow-scale steps: where their time
#: scales are apart (``"auto"``), never (``"off"``), or wherever the network allows it,
#: whatever the rates (``"force"``); see the methods page.
SLOW_SCALE: tuple[str, ...] = ("auto", "off", "force")


@dataclass(frozen=True)
class Whole:
    """A whole number from ``minimum`` to ``maximum``, written ``shown`` in messages. The API
    words a count (``minimum`` of 1 or more) by the bound it breaks, and a number from 0 by its
    whole range."""

    minimum: int
    maximum: int
    shown: str


@dataclass(frozen=True)
class Positive:
    """A positive finite number of at most ``maximum``. ``too_large`` words a value above it
    (``{value!r}`` is the value given); the command line leaves that check to the API, so that
    both say it in these words."""

    maximum: float = math.inf
    too_large: str = ""


@dataclass(frozen=True)
class Finite:
    """A finite number (the command line's sample times)."""


@dataclass(frozen=True)
class Choice:
    """One of ``choices``, a str."""

    choices: tuple[str, ...]


#: What each shared argument takes, by the API's name of it (the command line's options drop
#: the leading dashes: ``--trajectories`` is ``trajectories``).
ARGUMENTS: dict[str, Whole | Positive | Finite | Choice] = {
    "trajectories": Whole(1, MAX_TRAJECTORIES, "2**58"),
    "threads": Whole(1, MAX_THREADS, str(MAX_THREADS)),
    # The ranges of blocks that a run is split into (block_ranges).
    "parts": Whole(1, MAX_TRAJECTORIES, "2**58"),
    "seed": Whole(0, 2**128 - 1, "2**128 - 1"),
    "index": Whole(0, 2**64 - 1, "2**64 - 1"),
    # Sample times of the command line's --points (at least the start and the end), and the
    # trajectories its --keep keeps.
    "points": Whole(2, 2**31 - 1, "2**31 - 1"),
    "keep": Whole(0, MAX_TRAJECTORIES, "2**58"),
    "step": Positive(),
    # The command line's first and last sample times, and the spacing of its --every.
    "start": Finite(),
    "until": Finite(),
    "every": Positive(),
    "tolerance": Positive(
        MAX_TOLERANCE,
        f"tolerance {{value!r}} is above {MAX_TOLERANCE:g}, the largest for which the leaps' "
        f"bias is measured (see the methods page): give at most {MAX_TOLERANCE:g} (the "
        f"default, {DEFAULT_TOLERANCE:g}, shows no bias), or method 'ssa' for exact steps",
    ),
    "method": Choice(METHODS),
    "slow_scale": Choice(SLOW_SCALE),
}


def _int(value: object, name: str, kind: str) -> int:
    """``value`` as an int (no bool, no float); ``kind`` is what the message calls the types
    that argument ``name`` takes."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {kind}, not bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be {kind}, not {type(value).__name__}") from None


def _check_whole(constraint: Whole, name: str, value: object, kind: str) -> int:
    whole = _int(value, name, kind)
    if constraint.minimum == 0:
        if not 0 <= whole <= constraint.maximum:
            raise ValueError(f"{name} must be an int from 0 to {constraint.shown}, not {whole}")
    elif whole < constraint.minimum:
        raise ValueError(f"{name} must be at least {constraint.minimum}, not {whole}")
    elif whole > constraint.maximum:
        raise ValueError(f"{name} must be at most {constraint.shown}, not {whole}")
    return whole


def _check_number(constraint: Positive | Finite, name: str, value: object, kind: str) -> float:
    # A float is a Real and not a bool: the common case skips the slower checks.
    if type(value) is not float and (
        isinstance(value, bool) or not isinstance(value, numbers.Real)
    ):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if isinstance(constraint, Finite):
        if not math.isfinite(number):
            raise ValueError(f"{name} must be a finite number, not {value!r}")
        return number
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be a positive finite number, not {value!r}")
    if number > constraint.maximum:
        raise ValueError(constraint.too_large.format(value=value))
    return number


def _check_choice(constraint: Choice, name: str, value: object, kind: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if value not in constraint.choices:
        choices = ", ".join(repr(choice) for choice in constraint.choices)
        raise ValueError(f"{name} must be one of {choices}, not {value!r}")
    return value


_CHECKS: dict[type, Callable[[Any, str, object, str], object]] = {
    Whole: _check_whole,
    Positive: _check_number,
    Finite: _check_number,
    Choice: _check_choice,
}


def check(name: str, value: object, *, kind: str = "an int") -> object:
    """The checked value of argument ``name`` of the API (see ``ARGUMENTS``): an int for a
    ``Whole`` (``kind`` is what the messages call the types it takes), a float for a
    ``Positive`` or a ``Finite``, the str for a ``Choice``.

    Raises
    ------
    TypeError
        The value is of a type the argument does not take.
    ValueError
        The value is out of the argument's bounds.
    """
    constraint = ARGUMENTS[name]
    return _CHECKS[type(constraint)](constraint, name, value, kind)


def parse(name: str, text: str) -> int | float:
    """The value of command-line option ``--name`` from its text (see ``ARGUMENTS``); a whole
    number may be written in decimal or with a base prefix (0x..., as a seed is printed).

    Raises
    ------
    argparse.ArgumentTypeError
        The text is not a value the option takes.
    """
    constraint = ARGUMENTS[name]
    if isinstance(constraint, Whole):
        try:
            value = int(text, 0)
        except ValueError:
            try:
                value = int(text)  # decimal with leading zeros
            except ValueError:
                raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if not constraint.minimum <= value <= constraint.maximum:
            raise argparse.ArgumentTypeError(
                f"expected a whole number from {constraint.minimum} to {constraint.shown}, "
                f"got {text!r}"
            )
        return value
    if isinstance(constraint, Positive | Finite):
        try:
            number = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if not math.isfinite(number):
            raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
        if isinstance(constraint, Positive) and number <= 0:
            raise argparse.ArgumentTypeError(f"expected a number above 0, got {text!r}")
        return number
    raise TypeError(f"--{name} is a choice: give argparse its choices ({constraint.choices})")


def step_kind(method: str | None) -> _runner.StepKind:
    """The runner's step kind of a checked method (None: a fixed step)."""
    return _runner.StepKind.FIXED if method is None else _runner.METHODS[method]
