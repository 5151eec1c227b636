"""The one table of argument checks (kavrel._arguments): the API and the command line take the
same values, each refusing the rest in its own words, and the runner's step kinds by name."""

from __future__ import annotations

import argparse
import math

import pytest

import kavrel
from kavrel import _arguments, _cli, _runner

# The choices (method, slow_scale) reach the command line as argparse's choices.
SHARED = [
    name
    for name, constraint in _arguments.ARGUMENTS.items()
    if not isinstance(constraint, _arguments.Choice)
]


def edges(name: str) -> list[object]:
    """Values at and beyond the bounds of argument ``name``."""
    constraint = _arguments.ARGUMENTS[name]
    if isinstance(constraint, _arguments.Whole):
        low, high = constraint.minimum, constraint.maximum
        return [low - 1, low, low + 1, high - 1, high, high + 1]
    return [-1.0, 0.0, 5e-324, 1e-3, 1.0, math.inf, math.nan]


def api_takes(name: str, value: object) -> bool:
    try:
        _arguments.check(name, value)
    except ValueError:
        return False
    return True


def command_line_takes(name: str, value: object) -> bool:
    try:
        _arguments.parse(name, repr(value) if isinstance(value, float) else str(value))
    except argparse.ArgumentTypeError:
        return False
    return True


@pytest.mark.parametrize("name", SHARED)
def test_the_api_and_the_command_line_take_the_same_values(name: str) -> None:
    constraint = _arguments.ARGUMENTS[name]
    for value in edges(name):
        expected = api_takes(name, value)
        if isinstance(constraint, _arguments.Positive) and math.isfinite(constraint.maximum):
            # The command line leaves the largest value to the API's words (see Positive).
            expected |= math.isfinite(value) and value > constraint.maximum  # type: ignore[arg-type]
        assert command_line_takes(name, value) == expected, value


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        # The API's words, as they were before the table.
        (lambda: kavrel.simulate(None, [0.0], trajectories=0), ValueError,  # type: ignore[arg-type]
         "trajectories must be at least 1, not 0"),
        (lambda: kavrel.simulate(None, [0.0], threads=2000), ValueError,  # type: ignore[arg-type]
         "threads must be at most 1024, not 2000"),
        (lambda: kavrel.simulate(None, [0.0], seed=-1), ValueError,  # type: ignore[arg-type]
         r"seed must be an int from 0 to 2\*\*128 - 1, not -1"),
        (lambda: kavrel.simulate(None, [0.0], seed="1"), TypeError,  # type: ignore[arg-type]
         "seed must be an int or None, not str"),
        (lambda: kavrel.simulate(None, [0.0], step=True), TypeError,  # type: ignore[arg-type]
         "step must be a number, not bool"),
        (lambda: kavrel.Stepper(None, index=2**64), ValueError,  # type: ignore[arg-type]
         r"index must be an int from 0 to 2\*\*64 - 1, not 18446744073709551616"),
    ],
)  # fmt: skip
def test_the_api_words_what_it_refuses(call: object, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        call()  # type: ignore[operator]


@pytest.mark.parametrize(
    ("option", "text", "message"),
    [
        ("trajectories", "0", "expected a whole number from 1 to 2**58, got '0'"),
        ("threads", "1025", "expected a whole number from 1 to 1024, got '1025'"),
        (
            "seed",
            "0x1" + "0" * 32,
            "expected a whole number from 0 to 2**128 - 1, got '0x1" + "0" * 32 + "'",
        ),
        ("keep", "-1", "expected a whole number from 0 to 2**58, got '-1'"),
        ("points", "2.5", "expected a whole number, got '2.5'"),
        ("step", "nan", "expected a finite number, got 'nan'"),
        ("every", "0", "expected a number above 0, got '0'"),
        ("start", "inf", "expected a finite number, got 'inf'"),
    ],
)
def test_the_command_line_words_what_it_refuses(option: str, text: str, message: str) -> None:
    with pytest.raises(_cli.InputError) as refused:
        _cli.build_parser().parse_args(["simulate", "m.json", "--until", "1", f"--{option}", text])
    assert str(refused.value) == f"argument --{option}: {message}"


def test_the_command_line_offers_the_methods_the_runner_names() -> None:
    assert _arguments.METHODS == ("auto", "ssa", "tau-leap")
    with pytest.raises(_cli.InputError, match="invalid choice: 'exact'"):
        _cli.build_parser().parse_args(["simulate", "m.json", "--until", "1", "--method", "exact"])


@pytest.mark.parametrize(
    ("method", "kind"),
    [
        ("auto", _runner.StepKind.AUTO),
        ("ssa", _runner.StepKind.EXACT),
        ("tau-leap", _runner.StepKind.LEAP),
        (None, _runner.StepKind.FIXED),
    ],
)
def test_each_method_crosses_as_its_step_kind(method: str | None, kind: _runner.StepKind) -> None:
    assert _arguments.step_kind(method) == kind
    if method is not None:
        assert _runner.StepKind(method) == kind  # a name given for a kind converts so


def test_the_runner_refuses_a_method_it_does_not_name() -> None:
    with pytest.raises(ValueError, match="method must be 'auto', 'ssa' or 'tau-leap', not 'x'"):
        _runner.StepKind("x")
