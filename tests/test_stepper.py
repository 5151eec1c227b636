"""kavrel.Stepper: its arguments, what may be set, threads sharing one, and Ctrl-C."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import kavrel
from kavrel import Model

COUNT_LIMIT = 2**53


def ruled_model() -> Model:
    # q (a parameter) and B (a species) follow rules; X and k are free.
    return Model(
        species={"X": 10, "B": 0},
        parameters={"k": 1.0, "q": 0.0},
        reactions=[("X -> 0", "k * X")],
        rules={"q": "2 * X", "B": "X + 1"},
    )


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (
            {"index": 2**64},
            ValueError,
            r"index must be an int from 0 to 2\*\*64 - 1, not 18446744073709551616$",
        ),
        ({"index": -1}, ValueError, r"index must be an int from 0 to 2\*\*64 - 1, not -1$"),
        ({"index": True}, TypeError, "index must be an int, not bool"),
        ({"index": 1.5}, TypeError, "index must be an int, not float"),
        ({"seed": 2**128}, ValueError, r"seed must be an int from 0 to 2\*\*128 - 1"),
        ({"seed": -1}, ValueError, r"seed must be an int from 0 to 2\*\*128 - 1"),
    ],
)
def test_arguments_out_of_range_are_refused_naming_the_argument(
    arguments: dict[str, object], error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        kavrel.Stepper(ruled_model(), **arguments)  # type: ignore[arg-type]


def test_the_largest_index_is_trajectory_index_of_the_seed() -> None:
    model = ruled_model()
    last = kavrel.Stepper(model, seed=4, index=2**64 - 1)
    again = kavrel.Stepper(model, seed=4, index=2**64 - 1)
    np.testing.assert_array_equal(last.advance_to(3.0), again.advance_to(3.0))


@pytest.mark.parametrize("compiled", [False, True], ids=["model", "compiled"])
@pytest.mark.parametrize(("variable", "kind"), [("q", "parameter"), ("B", "species")])
def test_a_variable_that_a_rule_defines_cannot_be_set(
    compiled: bool, variable: str, kind: str
) -> None:
    model = ruled_model()
    stepper = kavrel.Stepper(model.compile() if compiled else model, seed=1)
    before = stepper[variable]
    with pytest.raises(ValueError, match=rf"^{kind} '{variable}' is defined by rule '{variable}'"):
        stepper[variable] = 100
    assert stepper[variable] == before
    # What the rules read can be set, and the rules follow it.
    stepper["X"] = 30
    stepper["k"] = 0.0
    assert (stepper["q"], stepper["B"]) == (60.0, 31.0)
    assert stepper.advance_to(1.0).tolist() == [30.0, 31.0, 60.0]


def test_amounts_of_2_53_or_more_are_refused_where_reactions_change_them() -> None:
    # C is a catalyst: no reaction changes it, so it may hold any whole amount.
    model = Model(
        species={"X": 0, "C": 1},
        parameters={"k": 1e-15},
        reactions=[("0 -> X", "k * C")],
    )
    stepper = kavrel.Stepper(model, seed=1, method="ssa")
    with pytest.raises(
        ValueError,
        match=r"^at time 0: species 'X' would hold 9007199254740992 molecules, 2\^53 or more, "
        "where a firing no longer changes a count by exactly one: simulate fewer molecules$",
    ):
        stepper["X"] = COUNT_LIMIT
    assert stepper["X"] == 0
    stepper["X"] = COUNT_LIMIT - 1000
    stepper["C"] = 2.0**60
    stepper.advance_to(0.1)  # about 115 firings of 0 -> X, every one counted
    assert stepper["C"] == 2.0**60
    assert 0 < stepper["X"] - (COUNT_LIMIT - 1000) < 1000
    # Firings that take X to 2^53 end the advance with an error, before any are lost.
    stepper["X"] = COUNT_LIMIT - 10
    with pytest.raises(
        kavrel.SimulationError,
        match=r"^at time 0\.2\d*: species 'X' would hold 9007199254740992 molecules",
    ):
        stepper.advance_to(0.2)


# A ring of conversions with immigration and death: enough reactions for the exact steps'
# selection to keep structures that two threads in one engine at once corrupt.
RING = 100


def ring_model() -> Model:
    return Model(
        species={f"X{i}": 50 for i in range(RING)},
        parameters={"k": 1.0, "b": 5.0, "d": 0.1},
        reactions=[(f"X{i} -> X{(i + 1) % RING}", f"k * X{i}") for i in range(RING)]
        + [(f"-> X{i}", "b") for i in range(RING)]
        + [(f"X{i} ->", f"d * X{i}") for i in range(RING)],
    )


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_threads_sharing_a_stepper_take_turns(method: str) -> None:
    # Four threads advance one stepper to interleaved times and set values between. Each
    # call runs alone: every advance returns the outputs at its own target (a target another
    # thread passed already is refused, as it would be in one thread), and whole amounts.
    stepper = kavrel.Stepper(ring_model(), seed=5, method=method)
    errors: list[BaseException] = []
    refusals: list[str] = []

    def work(offset: int) -> None:
        try:
            for j in range(100):
                target = 0.05 * (4 * j + offset)
                try:
                    outputs = stepper.advance_to(target)
                except ValueError as error:
                    refusals.append(str(error))
                    continue
                assert outputs.shape == (RING,)
                assert (outputs >= 0).all()
                assert (outputs == np.round(outputs)).all()
                stepper[f"X{offset}"] = 40
                stepper["k"] = 1.0 + offset / 4
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert all("at or after the current time" in refusal for refusal in refusals)
    assert stepper.time == 0.05 * (4 * 99 + 3)  # the last target, which none can pass
    # The stepper still works as one thread's: every amount whole, and it goes on.
    state = stepper.advance_to(stepper.time + 1.0)
    assert (state == np.round(state)).all()


@pytest.mark.parametrize("method", ["ssa", "auto", "tau-leap"])
def test_an_advance_cut_into_slices_takes_the_steps_of_one_advance(method: str) -> None:
    # An advance runs in slices of 0.05 s, between which Python looks at its signals: one of
    # a second or so must still be trajectory 1 of simulate's ensemble, bit for bit.
    model = Model(
        species={"X": 0, "Y": 0},
        parameters={"b": 2e4, "d": 0.01, "c": 1e-4},
        reactions=[("-> X", "b"), ("X ->", "d * X"), ("X -> Y", "c * X"), ("Y ->", "d * Y")],
    )
    end = 200.0 if method == "ssa" else 4e5
    ensemble = kavrel.simulate(
        model, [0.0, end], trajectories=2, seed=11, keep_trajectories=True, method=method
    )
    assert ensemble.trajectories is not None
    stepper = kavrel.Stepper(model, seed=11, index=1, method=method)
    started = time.monotonic()
    np.testing.assert_array_equal(stepper.advance_to(end), ensemble.trajectories[1, -1])
    if time.monotonic() - started < 0.1:
        pytest.skip("the advance took less than two slices on this machine")


INTERRUPTED_STEPPER = textwrap.dedent(
    """
    import json, math, signal, sys
    # A child of a background job starts with SIGINT ignored; Ctrl-C must reach this one.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kavrel

    model = kavrel.Model(
        species={"X": 100}, parameters={"b": 50.0, "d": 0.5},
        reactions=[("-> X", "b"), ("X ->", "d * X")],
    )
    stepper = kavrel.Stepper(model, seed=1, method=sys.argv[1])
    stepper.advance_to(1.0)
    print("ready", flush=True)
    try:
        stepper.advance_to(math.inf)
    except KeyboardInterrupt:
        stopped = stepper.time
        amount = stepper["X"]
        after = stepper.advance_to(stopped + 1.0)
        print(json.dumps({"time": stopped, "X": amount, "after": stepper.time,
                          "after_X": float(after[0])}), flush=True)
        sys.exit(3)
    """
)


def interrupted(
    tmp_path: Path, source: str, arguments: list[str], after: float, hung: str
) -> tuple[int, str, str]:
    """Runs ``source`` as a child with ``arguments``, sends it SIGINT ``after`` seconds past
    its "ready" line, and gives its exit code, output and errors; fails with ``hung`` when it
    does not end within 20 s."""
    script = tmp_path / "child.py"
    script.write_text(source)
    child = subprocess.Popen(
        [sys.executable, str(script), *arguments],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "ready"
    time.sleep(after)
    child.send_signal(signal.SIGINT)
    try:
        output, errors = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(hung)
    return child.returncode, output, errors


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_ctrl_c_stops_a_long_advance_at_a_whole_step(tmp_path: Path, method: str) -> None:
    # 0.5 s: into the advance, which never ends by itself.
    returncode, output, errors = interrupted(
        tmp_path, INTERRUPTED_STEPPER, [method], 0.5, "advance_to(inf) went on after Ctrl-C"
    )
    assert returncode == 3, errors
    report = json.loads(output)
    assert 1.0 < report["time"] < float("inf")
    assert report["X"] >= 0
    assert report["X"] == round(report["X"])
    assert report["after"] == report["time"] + 1.0
    assert report["after_X"] >= 0
    assert report["after_X"] == round(report["after_X"])


WAITING_FOR_ANOTHER_THREAD = textwrap.dedent(
    """
    import math, os, signal, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kavrel

    model = kavrel.Model(species={"X": 0}, parameters={"b": 50.0}, reactions=[("-> X", "b")])
    stepper = kavrel.Stepper(model, seed=1, method="ssa")
    threading.Thread(target=stepper.advance_to, args=(math.inf,), daemon=True).start()
    time.sleep(0.2)
    print("ready", flush=True)
    try:
        stepper["X"]  # waits for the advance, which never ends
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        os._exit(3)  # the other thread is still advancing
    """
)


def test_ctrl_c_ends_a_wait_for_another_threads_advance(tmp_path: Path) -> None:
    returncode, output, errors = interrupted(
        tmp_path,
        WAITING_FOR_ANOTHER_THREAD,
        [],
        0.3,
        "the wait for the stepper went on after Ctrl-C",
    )
    assert (returncode, output.strip()) == (3, "interrupted"), errors
