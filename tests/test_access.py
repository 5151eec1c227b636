"""Reading and changing state, parameters and entities between simulations."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import _kavrel_core
from kavrel import CompiledModel
from support import COMPARTMENT_AS_PROPENSITY, HUGE, core_model, raises_exactly


@pytest.fixture
def model(network: Callable[..., CompiledModel]) -> CompiledModel:
    """A and B with A -> B (propensity k0 = 0) and B -> nothing (k1 = 0)."""
    built = network([5.0, 6.0], [{0: -1.0, 1: 1.0}, {1: -1.0}], [0.0, 0.0])
    return dataclasses.replace(built, species_ids=["A", "B"])


def test_update_of_a_species_sets_current_and_initial_amounts(model: CompiledModel) -> None:
    simulator = model.simulator()
    simulator.update("B", 2.5)
    np.testing.assert_array_equal(simulator.get_state(), [5.0, 2.5])
    np.testing.assert_array_equal(simulator.initial_state, [5.0, 2.5])
    np.testing.assert_array_equal(simulator.run(0, 1, 1)[0], [5.0, 2.5])


def test_update_of_a_parameter(model: CompiledModel) -> None:
    simulator = model.simulator()
    simulator.update("k0", HUGE)
    np.testing.assert_array_equal(simulator.parameter_values, [HUGE, 0.0])
    np.testing.assert_array_equal(simulator.get_state(), [5.0, 6.0])
    np.testing.assert_array_equal(simulator.advance(1.0), [0.0, 11.0])  # the step sees it


def test_update_of_a_compartment_reaches_the_next_step(
    build_library: Callable[[str], Path],
) -> None:
    simulator = core_model(
        cache_dir=str(build_library(COMPARTMENT_AS_PROPENSITY)),
        species_ids=["A"],
        initial_state=[9.0],
        stoich_data=[-1.0],
        stoich_indices=[0],
        stoich_indptr=[0, 1],
        compartment_ids=["cell"],
        compartment_sizes=[0.0],
    ).simulator()
    np.testing.assert_array_equal(simulator.advance(1.0), [9.0])
    simulator.update("cell", HUGE)
    np.testing.assert_array_equal(simulator.advance(1.0), [0.0])


@pytest.mark.parametrize(
    ("lists", "key", "expected"),
    [
        # species A listed twice: the later index wins, the earlier cannot be addressed
        ({"species_ids": ["A", "B", "A"]}, "A", ([0.0, 0.0, 1.0], [])),
        ({"species_ids": ["X"], "parameter_ids": ["X"]}, "X", ([0.0], [1.0])),
        # the compartment takes it: neither the species nor the parameter changes
        (
            {"species_ids": ["X"], "parameter_ids": ["X"], "compartment_ids": ["X"]},
            "X",
            ([0.0], [0.0]),
        ),
        ({"species_ids": [""]}, "", ([1.0], [])),
        ({"species_ids": [b"\xff\xfe"]}, b"\xff\xfe", ([1.0], [])),
        ({"species_ids": ["Ca2+"]}, b"Ca2+", ([1.0], [])),
    ],
    ids=[
        "twice-in-species",
        "species-then-parameter",
        "all-three-lists",
        "empty-identifier",
        "undecodable-bytes",
        "str-and-bytes-alike",
    ],
)
def test_identifiers_resolve_to_their_last_occurrence(
    build_library: Callable[[str], Path],
    lists: dict[str, list[str | bytes]],
    key: str | bytes,
    expected: tuple[list[float], list[float]],
) -> None:
    species = lists.get("species_ids", [])
    parameters = lists.get("parameter_ids", [])
    compartments = lists.get("compartment_ids", [])
    simulator = core_model(
        cache_dir=str(build_library(COMPARTMENT_AS_PROPENSITY)),
        species_ids=species,
        initial_state=[0.0] * len(species),
        stoich_indptr=[0, 0],
        parameter_ids=parameters,
        parameter_values=[0.0] * len(parameters),
        compartment_ids=compartments or ["unused"],
        compartment_sizes=[0.0] * len(compartments) or [0.0],
    ).simulator()
    simulator.update(key, 1.0)
    amounts, parameter_values = expected
    np.testing.assert_array_equal(simulator.get_state(), amounts)
    np.testing.assert_array_equal(simulator.parameter_values, parameter_values)


@pytest.mark.parametrize(
    ("key", "shown"),
    [("C", "C"), ("", ""), ("a", "a"), (b"A\xff", "A\\xff"), ("A\0", "A\\x00")],
    ids=["unknown", "empty", "case-sensitive", "undecodable", "nul"],
)
def test_unknown_identifier(model: CompiledModel, key: str | bytes, shown: str) -> None:
    simulator = model.simulator()
    with raises_exactly(ValueError, f"Unknown entity id: {shown}"):
        simulator.update(key, 1.0)
    np.testing.assert_array_equal(simulator.get_state(), [5.0, 6.0])
    np.testing.assert_array_equal(simulator.parameter_values, [0.0, 0.0])


@pytest.mark.parametrize("values", [[1.0], [1.0, 2.0, 3.0], []])
def test_set_state_size_mismatch_changes_nothing(model: CompiledModel, values: list[float]) -> None:
    simulator = model.simulator()
    simulator.advance(1.0)
    with raises_exactly(ValueError, "set_state vector size mismatch"):
        simulator.set_state(values)
    np.testing.assert_array_equal(simulator.get_state(), [5.0, 6.0])
    np.testing.assert_array_equal(simulator.initial_state, [5.0, 6.0])


@pytest.mark.parametrize("values", [[1.0], [1.0, 2.0, 3.0], []])
def test_set_parameters_size_mismatch_changes_nothing(
    model: CompiledModel, values: list[float]
) -> None:
    simulator = model.simulator()
    with raises_exactly(ValueError, "set_parameters vector size mismatch"):
        simulator.set_parameters(values)
    np.testing.assert_array_equal(simulator.parameter_values, [0.0, 0.0])


def test_values_are_stored_unchanged(model: CompiledModel) -> None:
    simulator = model.simulator()
    simulator.set_state([-1.5, np.inf])
    np.testing.assert_array_equal(simulator.get_state(), [-1.5, np.inf])
    np.testing.assert_array_equal(simulator.initial_state, [-1.5, np.inf])
    simulator.set_parameters(np.array([[0.25], [np.nan]]))
    np.testing.assert_array_equal(simulator.parameter_values, [0.25, np.nan])
    simulator.update("A", -0.125)
    np.testing.assert_array_equal(simulator.get_state(), [-0.125, np.inf])


def test_empty_model_accepts_only_empty_vectors(build_library: Callable[[str], Path]) -> None:
    simulator = core_model(
        cache_dir=str(build_library(COMPARTMENT_AS_PROPENSITY)),
        stoich_indptr=[0, 0],
        compartment_ids=["cell"],
        compartment_sizes=[0.0],
    ).simulator()
    assert simulator.get_state().shape == (0,)
    simulator.set_state([])
    simulator.set_parameters([])
    with raises_exactly(ValueError, "set_state vector size mismatch"):
        simulator.set_state([0.0])
    with raises_exactly(ValueError, "set_parameters vector size mismatch"):
        simulator.set_parameters([0.0])


@pytest.mark.parametrize(
    "read",
    [
        lambda simulator: simulator.get_state(),
        lambda simulator: simulator.initial_state,
        lambda simulator: simulator.parameter_values,
        lambda simulator: simulator.species_names,
        lambda simulator: simulator.parameter_ids,
    ],
    ids=["get_state", "initial_state", "parameter_values", "species_names", "parameter_ids"],
)
def test_reads_are_independent_copies(
    model: CompiledModel, read: Callable[[_kavrel_core.StochasticModule], object]
) -> None:
    simulator = model.simulator()
    first, second = read(simulator), read(simulator)
    assert first is not second
    if isinstance(first, np.ndarray):
        assert first.dtype == np.float64
        assert first.ndim == 1
        assert not np.shares_memory(first, second)
        np.testing.assert_array_equal(first, second)
        first[:] = -7.0
        np.testing.assert_array_equal(read(simulator), second)
    else:
        assert first == second
        first.append("extra")
        assert read(simulator) == second


def test_setters_copy_their_input(model: CompiledModel) -> None:
    simulator = model.simulator()
    amounts = np.array([1.0, 2.0])
    simulator.set_state(amounts)
    amounts[:] = 0.0
    np.testing.assert_array_equal(simulator.get_state(), [1.0, 2.0])


def test_identifier_lists_read_back(model: CompiledModel) -> None:
    simulator = model.simulator()
    assert simulator.species_names == ["A", "B"]
    assert simulator.parameter_ids == ["k0", "k1"]


def test_advance_leaves_the_initial_state(network: Callable[..., CompiledModel]) -> None:
    simulator = network([3.0], [{0: -1.0}], [HUGE]).simulator()
    np.testing.assert_array_equal(simulator.advance(1.0), [0.0])
    np.testing.assert_array_equal(simulator.initial_state, [3.0])


@pytest.mark.parametrize(
    ("lists", "name", "key"),
    [
        ({"species_ids": [b"A", b"\xff"]}, "species_names", b"\xff"),
        ({"parameter_ids": [b"k0", b"k\xc3"]}, "parameter_ids", b"k\xc3"),
    ],
    ids=["species", "parameter"],
)
def test_undecodable_identifier_works_but_its_list_cannot_be_read(
    model: CompiledModel, lists: dict[str, list[bytes]], name: str, key: bytes
) -> None:
    simulator = _kavrel_core.StochasticModule(**(model.constructor_arguments() | lists))
    with pytest.raises(UnicodeDecodeError):
        getattr(simulator, name)
    simulator.update(key, 0.5)
    values = simulator.get_state() if name == "species_names" else simulator.parameter_values
    assert values[1] == 0.5
    with pytest.raises(UnicodeDecodeError):
        getattr(simulator, name)


@pytest.mark.parametrize(
    "name", ["species_names", "parameter_ids", "initial_state", "parameter_values"]
)
def test_properties_are_read_only(model: CompiledModel, name: str) -> None:
    simulator = model.simulator()
    before = getattr(simulator, name)
    with pytest.raises(AttributeError):
        setattr(simulator, name, before)
    with pytest.raises(AttributeError):
        delattr(simulator, name)
    assert np.array_equal(getattr(simulator, name), before)
