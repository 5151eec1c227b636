"""Random invalid input for the constructor and every method.

test_invalid_input.py runs this file in a child process, so that a crash fails that test
instead of ending the whole run. Before each call the case is written to the file named by
KAVREL_FUZZ_LAST_CASE, which then names the case that crashed.
"""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from hypothesis.extra.numpy import array_shapes, arrays

import _kavrel_core
from kavrel import CompiledModel
from support import HUGE, PROPERTIES, core_model

# OverflowError: a step whose mean firings pass 2^53, where counts are no longer exact.
ALLOWED_ERRORS = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError)
ARGUMENT_NAMES = list(core_model("").constructor_arguments())
METHODS = ["run", "update", "set_state", "set_parameters", "get_state", "advance"]
# A run with more sample times than this is slow but valid: such grids are not searched.
MOST_SAMPLES = 10_000

INTEGERS = st.one_of(
    st.integers(-3, 6),
    st.sampled_from([2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63, -(2**63) - 1, 2**70]),
)
FLOATS = st.one_of(
    st.floats(-10.0, 10.0),
    st.sampled_from([math.nan, math.inf, -math.inf, 1e300, -1e300, 2.0**31, 5e-324, -0.0]),
)
NUMPY_ARRAYS = arrays(
    dtype=st.sampled_from(
        [np.int32, np.int64, np.uint8, np.float32, np.float64, np.bool_, np.complex128]
    ),
    shape=array_shapes(min_dims=0, max_dims=2, min_side=0, max_side=4),
)
VALUES = st.one_of(
    st.none(),
    st.booleans(),
    INTEGERS,
    FLOATS,
    st.text(max_size=4),
    st.binary(max_size=4),
    st.lists(INTEGERS, max_size=6),
    st.lists(FLOATS, max_size=6),
    st.lists(st.text(max_size=3), max_size=4),
    st.lists(st.one_of(INTEGERS, FLOATS, st.none(), st.text(max_size=2)), max_size=4),
    NUMPY_ARRAYS,
    st.dictionaries(st.text(max_size=2), INTEGERS, max_size=2),
)


# Values of the right type for each argument, so that the checks behind the conversions
# are searched: sizes, counts, and stoichiometry indices out of range or out of order.
TYPED_VALUES = (
    {
        "cache_dir": st.text(max_size=4),
        "n_species": INTEGERS,
        "n_reactions": INTEGERS,
    }
    | {
        name: st.lists(st.text(max_size=2), max_size=4)
        for name in ["species_ids", "parameter_ids", "compartment_ids"]
    }
    | {
        name: st.lists(FLOATS, max_size=5)
        for name in ["initial_state", "parameter_values", "compartment_sizes", "stoich_data"]
    }
    | {name: st.lists(INTEGERS, max_size=5) for name in ["stoich_indices", "stoich_indptr"]}
)


@st.composite
def stoichiometry_changes(draw: st.DrawFn) -> dict[str, Any]:
    """Consistent sizes, so that only the indices themselves can be wrong."""
    n_reactions = draw(st.integers(0, 3))
    n_entries = draw(st.integers(0, 5))
    inner = draw(
        st.lists(INTEGERS, min_size=max(n_reactions - 1, 0), max_size=max(n_reactions - 1, 0))
    )
    return {
        "n_reactions": n_reactions,
        "stoich_data": draw(st.lists(FLOATS, min_size=n_entries, max_size=n_entries)),
        "stoich_indices": draw(st.lists(INTEGERS, min_size=n_entries, max_size=n_entries)),
        "stoich_indptr": draw(
            st.lists(INTEGERS, min_size=n_reactions + 1, max_size=n_reactions + 1)
        )
        if draw(st.booleans())
        else [0, *inner, n_entries][: n_reactions + 1],  # ends right, the inside searched
    }


CONSTRUCTOR_CHANGES = st.one_of(
    st.dictionaries(st.sampled_from(ARGUMENT_NAMES), VALUES, min_size=1, max_size=3),
    st.fixed_dictionaries({}, optional=TYPED_VALUES).filter(bool),
    stoichiometry_changes(),
)
# The constructor search changes the model's sizes, so its library reads and writes nothing:
# a real library is written for exactly one model and would run past the arrays.
WRITES_NOTHING = """
void compute_propensities(const double *x, const double *p, const double *c, double *out) {}
"""


def record(case: object) -> None:
    last_case = os.environ.get("KAVREL_FUZZ_LAST_CASE")
    if last_case:
        Path(last_case).write_text(repr(case))


def snapshot(simulator: _kavrel_core.StochasticModule) -> list[np.ndarray]:
    return [
        simulator.get_state(),
        simulator.initial_state,
        simulator.parameter_values,
    ]


def assert_usable(
    simulator: _kavrel_core.StochasticModule, *, propensities_are_parameters: bool = True
) -> None:
    """Steps and runs work; where the propensities are the parameters (the ``network``
    fixture's library), a step whose mean firings pass 2^53 is refused and changes nothing."""
    n_species = len(simulator.species_names)
    if (
        propensities_are_parameters
        and (np.asarray(simulator.parameter_values) * 0.5 > 2.0**53).any()
    ):
        # Such a step's counts could not be exact.
        before = simulator.get_state()
        with pytest.raises(OverflowError, match="above 2\\^53"):
            simulator.advance(0.5)
        np.testing.assert_array_equal(simulator.get_state(), before)
        return
    assert simulator.advance(0.5).shape == (n_species,)
    assert simulator.run(0.0, 1.0, 0.5).shape == (3, n_species)


def attempt(call: Callable[[], Any]) -> BaseException | None:
    """Calls `call`; an allowed error is returned, any other propagates."""
    try:
        call()
    except ALLOWED_ERRORS as error:
        return error
    return None


def base_model(network: Callable[..., CompiledModel]) -> CompiledModel:
    """A, B and C with A + B -> C (k0) and 2 C -> nothing (k1)."""
    model = network([4.0, 5.0, 6.0], [{0: -1.0, 1: -1.0, 2: 1.0}, {2: -2.0}], [1.0, 2.0])
    return dataclasses.replace(
        model, species_ids=["A", "B", "C"], compartment_ids=["cell"], compartment_sizes=[1.0]
    )


@given(CONSTRUCTOR_CHANGES)
def test_constructor(
    network: Callable[..., CompiledModel],
    build_library: Callable[[str], Path],
    changes: dict[str, Any],
) -> None:
    model = base_model(network)
    model = dataclasses.replace(model, directory=str(build_library(WRITES_NOTHING)))
    arguments = model.constructor_arguments() | changes
    record(("StochasticModule", arguments))
    built: list[_kavrel_core.StochasticModule] = []
    if attempt(lambda: built.append(_kavrel_core.StochasticModule(**arguments))) is None:
        # Its library writes no propensity, so they stay 0 whatever the parameters are.
        assert_usable(built[0], propensities_are_parameters=False)


def grid_is_searchable(arguments: tuple[Any, ...]) -> bool:
    try:
        start, stop, step = (float(value) for value in arguments)
    except (TypeError, ValueError, OverflowError):
        return True
    with np.errstate(all="ignore"):
        samples = np.float64(stop - start) / np.float64(step)
    return not MOST_SAMPLES < samples < 2**31 - 1


CALLS = st.one_of(
    st.tuples(st.sampled_from(METHODS), st.lists(VALUES, max_size=4).map(tuple)),
    st.tuples(st.just("run"), st.tuples(FLOATS, FLOATS, FLOATS)),
    st.tuples(st.just("advance"), st.tuples(st.one_of(FLOATS, st.just(HUGE)))),
    st.tuples(st.just("update"), st.tuples(st.sampled_from(["A", "k1", "cell", "D"]), VALUES)),
    st.tuples(st.sampled_from(["set_state", "set_parameters"]), st.tuples(NUMPY_ARRAYS)),
)


@given(st.lists(CALLS, min_size=1, max_size=4))
def test_methods(
    network: Callable[..., CompiledModel], calls: list[tuple[str, tuple[Any, ...]]]
) -> None:
    simulator = base_model(network).simulator()
    for name, arguments in calls:
        assume(name != "run" or grid_is_searchable(arguments))
    for name, arguments in calls:
        record((name, arguments))
        before = snapshot(simulator)
        error = attempt(lambda: getattr(simulator, name)(*arguments))  # noqa: B023
        if error is not None:
            # A refused call leaves the object as it was.
            for was, now in zip(before, snapshot(simulator), strict=True):
                np.testing.assert_array_equal(was, now)
        for property_name in PROPERTIES:
            getattr(simulator, property_name)
    assert_usable(simulator)
