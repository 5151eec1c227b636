"""Building a simulator: argument conversion, validation, the model library, the instance's life."""

from __future__ import annotations

import dataclasses
import gc
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import _kavrel_core
from kavrel import CompiledModel
from support import (
    LIBRARY_NAME,
    PARAMETERS_AS_PROPENSITIES,
    WITHOUT_EXPORT,
    mapped_files,
    raises_exactly,
)

ARGUMENT_NAMES = [
    "cache_dir",
    "species_ids",
    "parameter_ids",
    "compartment_ids",
    "initial_state",
    "parameter_values",
    "compartment_sizes",
    "stoich_data",
    "stoich_indices",
    "stoich_indptr",
    "n_species",
    "n_reactions",
]


@pytest.fixture
def model(network: Callable[..., CompiledModel]) -> CompiledModel:
    """Three species, A -> B and C -> nothing, one compartment; nothing fires."""
    built = network([1.0, 2.0, 3.0], [{0: -1.0, 1: 1.0}, {2: -1.0}], [0.0, 0.0])
    return dataclasses.replace(
        built, species_ids=["A", "B", "C"], compartment_ids=["cell"], compartment_sizes=[1.0]
    )


def fresh_library(build_library: Callable[[str], Path], source: str, tag: str) -> Path:
    """A library file no other test has loaded, so its mapping can be watched."""
    return build_library(source + f"\n/* {tag} */\n")


def library_message(prefix: str, cache_dir: str) -> str:
    return f"{prefix}{cache_dir}\\{LIBRARY_NAME}"


# --- validation -----------------------------------------------------------------------------

CHECKS = {
    "initial_state": "initial_state size must match species_ids",
    "parameter_values": "parameter_values size must match parameter_ids",
    "compartment_sizes": "compartment_sizes size must match compartment_ids",
    "n_species": "n_species must match species_ids size",
    "indptr_size": "stoich_indptr size must be n_reactions + 1",
    "data_indices": "stoich_data and stoich_indices size mismatch",
    "indptr_ends": "stoich CSC indptr is inconsistent with data length",
}

# Each change breaks exactly one of the seven checks.
BREAKS: dict[str, dict[str, Any]] = {
    "initial_state": {"initial_state": [1.0, 2.0]},
    "parameter_values": {"parameter_values": [0.0]},
    "compartment_sizes": {"compartment_sizes": []},
    "n_species": {"n_species": 2},
    "indptr_size": {"stoich_indptr": [0, 2, 3, 3]},
    "data_indices": {"stoich_data": [-1.0, 1.0, -1.0, 2.0]},
    "indptr_ends": {"stoich_indptr": [1, 2, 3]},
}


@pytest.mark.parametrize("check", list(CHECKS))
def test_each_check_raises_its_message(model: CompiledModel, check: str) -> None:
    arguments = model.constructor_arguments() | BREAKS[check]
    with raises_exactly(ValueError, CHECKS[check]):
        _kavrel_core.StochasticModule(**arguments)


@pytest.mark.parametrize(
    ("first", "later"),
    [
        ("initial_state", "n_species"),
        ("parameter_values", "compartment_sizes"),
        ("n_species", "indptr_size"),
        ("indptr_size", "data_indices"),
        ("data_indices", "indptr_ends"),
    ],
)
def test_only_the_first_failing_check_is_reported(
    model: CompiledModel, first: str, later: str
) -> None:
    arguments = model.constructor_arguments() | BREAKS[later] | BREAKS[first]
    with raises_exactly(ValueError, CHECKS[first]):
        _kavrel_core.StochasticModule(**arguments)


@pytest.mark.parametrize(
    ("indptr", "entries"),
    [([1, 3], 3), ([0, 2], 3)],
    ids=["first-not-zero", "last-not-entry-count"],
)
def test_indptr_ends_must_match_entries(
    model: CompiledModel, indptr: list[int], entries: int
) -> None:
    arguments = model.constructor_arguments() | {
        "stoich_indptr": indptr,
        "stoich_data": [-1.0] * entries,
        "stoich_indices": [0] * entries,
        "n_reactions": 1,
    }
    with raises_exactly(ValueError, CHECKS["indptr_ends"]):
        _kavrel_core.StochasticModule(**arguments)


def test_checks_come_before_the_library(model: CompiledModel) -> None:
    arguments = (
        model.constructor_arguments() | BREAKS["data_indices"] | {"cache_dir": "/no/such/dir"}
    )
    with raises_exactly(ValueError, CHECKS["data_indices"]):
        _kavrel_core.StochasticModule(**arguments)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        # Only n_reactions == -1 with an empty stoich_indptr passes the size check.
        (
            {"n_reactions": -1, "stoich_indptr": [], "stoich_data": [], "stoich_indices": []},
            "n_reactions must not be negative",
        ),
        ({"n_reactions": -3}, CHECKS["indptr_size"]),
        # n_reactions + 1 wraps to a negative 32-bit value instead of overflowing.
        ({"n_reactions": 2**31 - 1}, CHECKS["indptr_size"]),
        (
            {"stoich_indptr": [0, 4, 3]},
            "stoich_indptr entries must lie between 0 and the number of stored entries",
        ),
        (
            {"stoich_indptr": [0, -1, 3]},
            "stoich_indptr entries must lie between 0 and the number of stored entries",
        ),
        (
            {
                "stoich_indptr": [0, 2, 1, 3],
                "n_reactions": 3,
            },
            "stoich_indptr entries must be non-decreasing",
        ),
        (
            {"stoich_indices": [0, 3, 2]},
            "stoich_indices entries must lie between 0 and n_species - 1",
        ),
        (
            {"stoich_indices": [0, -1, 2]},
            "stoich_indices entries must lie between 0 and n_species - 1",
        ),
    ],
)
def test_unsafe_stoichiometry_is_refused(
    model: CompiledModel, change: dict[str, Any], message: str
) -> None:
    with raises_exactly(ValueError, message):
        _kavrel_core.StochasticModule(**(model.constructor_arguments() | change))


@pytest.mark.parametrize(
    "change",
    [
        {"stoich_indptr": [0], "stoich_data": [], "stoich_indices": [], "parameter_ids": []},
        {
            "species_ids": [],
            "initial_state": [],
            "stoich_data": [],
            "stoich_indices": [],
            "stoich_indptr": [0, 0, 0],
        },
        {"compartment_ids": [], "compartment_sizes": []},
    ],
    ids=["no-reactions", "no-species", "no-compartments"],
)
def test_empty_parts_are_valid(
    model: CompiledModel, network: Callable[..., CompiledModel], change: dict[str, Any]
) -> None:
    # Without reactions, a library of none: one that writes propensities is refused.
    base = network([1.0, 2.0, 3.0], [], []) if change.get("stoich_indptr") == [0] else model
    arguments = base.constructor_arguments() | change
    arguments["parameter_values"] = [0.0] * len(arguments["parameter_ids"])
    arguments["n_species"] = len(arguments["species_ids"])
    arguments["n_reactions"] = len(arguments["stoich_indptr"]) - 1
    simulator = _kavrel_core.StochasticModule(**arguments)
    np.testing.assert_array_equal(simulator.get_state(), arguments["initial_state"])


# --- argument conversion --------------------------------------------------------------------


def test_keywords_in_any_order_and_positions_are_equivalent(model: CompiledModel) -> None:
    arguments = model.constructor_arguments()
    by_keyword = _kavrel_core.StochasticModule(**dict(reversed(arguments.items())))
    by_position = _kavrel_core.StochasticModule(*(arguments[name] for name in ARGUMENT_NAMES))
    for simulator in (by_keyword, by_position):
        assert simulator.species_names == ["A", "B", "C"]
        np.testing.assert_array_equal(simulator.get_state(), [1.0, 2.0, 3.0])


@pytest.mark.parametrize("name", ARGUMENT_NAMES)
def test_none_is_refused_for_every_argument(model: CompiledModel, name: str) -> None:
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        _kavrel_core.StochasticModule(**(model.constructor_arguments() | {name: None}))


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("initial_state", np.ones((1, 3))),
        ("initial_state", np.ones((3, 1, 1))),
        ("initial_state", 3.0),
        ("n_species", 3.0),
        ("n_species", np.float64(3.0)),
        ("n_species", 2**31),
        ("species_ids", "ABC"),
        ("species_ids", b"ABC"),
        ("stoich_indices", ["first", "second", "third"]),
    ],
    ids=lambda value: type(value).__name__,
)
def test_unconvertible_arguments_raise_type_error(
    model: CompiledModel, name: str, value: Any
) -> None:
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        _kavrel_core.StochasticModule(**(model.constructor_arguments() | {name: value}))


@pytest.mark.parametrize(
    "change",
    [
        {"initial_state": [1, 2, 3]},
        {"initial_state": np.array([[1.0], [2.0], [3.0]])},
        {"initial_state": np.array([1, 2, 3], dtype=np.int8)},
        {"initial_state": np.array([1.0, 0.0, 2.0, 0.0, 3.0])[::2]},
        {"n_species": np.int64(3), "n_reactions": np.uint8(2)},
        {"species_ids": ("A", "B", "C")},
        {"species_ids": (name for name in "ABC")},
        {"species_ids": [b"A", bytearray(b"B"), "C"]},
        {"cache_dir": "bytes"},
        {"cache_dir": "bytearray"},
    ],
    ids=[
        "list-of-int",
        "column",
        "int8",
        "strided",
        "numpy-integers",
        "tuple",
        "generator",
        "bytes-ids",
        "bytes-dir",
        "bytearray-dir",
    ],
)
def test_standard_conversions_are_accepted(model: CompiledModel, change: dict[str, Any]) -> None:
    if change.get("cache_dir") == "bytes":
        change = {"cache_dir": str(model.directory).encode()}
    elif change.get("cache_dir") == "bytearray":
        change = {"cache_dir": bytearray(str(model.directory).encode())}
    simulator = _kavrel_core.StochasticModule(**(model.constructor_arguments() | change))
    state = simulator.get_state()
    assert state.dtype == np.float64
    assert state.shape == (3,)
    np.testing.assert_array_equal(state, [1.0, 2.0, 3.0])
    assert simulator.species_names == ["A", "B", "C"]


def test_bool_is_an_integer(network: Callable[..., CompiledModel]) -> None:
    single = network([4.0], [{0: -1.0}], [0.0])
    simulator = _kavrel_core.StochasticModule(
        **(single.constructor_arguments() | {"n_species": True})
    )
    np.testing.assert_array_equal(simulator.get_state(), [4.0])


def test_float_indices_are_truncated_toward_zero(model: CompiledModel) -> None:
    # Rounding 2.9 would give the invalid species index 3.
    arguments = model.constructor_arguments() | {"stoich_indices": np.array([0.9, 1.7, 2.9])}
    _kavrel_core.StochasticModule(**arguments)


def test_inputs_are_copied(model: CompiledModel) -> None:
    species = ["A", "B", "C"]
    amounts = np.array([1.0, 2.0, 3.0])
    simulator = _kavrel_core.StochasticModule(
        **(model.constructor_arguments() | {"species_ids": species, "initial_state": amounts})
    )
    species[0] = "X"
    amounts[:] = 99.0
    assert simulator.species_names == ["A", "B", "C"]
    np.testing.assert_array_equal(simulator.get_state(), [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(simulator.initial_state, [1.0, 2.0, 3.0])


# --- the model library ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("suffix", "expected_suffix"),
    [("", ""), ("/", "/"), ("\\", "\\")],
    ids=["plain", "trailing-slash", "trailing-backslash"],
)
def test_missing_library_quotes_the_path_as_built(
    model: CompiledModel, tmp_path: Path, suffix: str, expected_suffix: str
) -> None:
    cache_dir = f"{tmp_path}/absent{suffix}"
    expected = library_message(
        "Failed to load model library: ", f"{tmp_path}/absent{expected_suffix}"
    )
    with pytest.raises(RuntimeError) as raised:
        _kavrel_core.StochasticModule(**(model.constructor_arguments() | {"cache_dir": cache_dir}))
    assert str(raised.value) == expected


def test_empty_cache_dir_names_the_bare_file(model: CompiledModel) -> None:
    with pytest.raises(RuntimeError) as raised:
        _kavrel_core.StochasticModule(**(model.constructor_arguments() | {"cache_dir": ""}))
    assert str(raised.value) == "Failed to load model library: \\libmodel.dll"


def test_file_that_is_not_a_library(model: CompiledModel, tmp_path: Path) -> None:
    (tmp_path / LIBRARY_NAME).write_text("not a shared object\n")
    with pytest.raises(RuntimeError) as raised:
        _kavrel_core.StochasticModule(
            **(model.constructor_arguments() | {"cache_dir": str(tmp_path)})
        )
    assert str(raised.value) == library_message("Failed to load model library: ", str(tmp_path))


def test_library_without_the_export_is_refused_and_released(
    model: CompiledModel, build_library: Callable[[str], Path]
) -> None:
    directory = fresh_library(build_library, WITHOUT_EXPORT, "released")
    with pytest.raises(RuntimeError) as raised:
        _kavrel_core.StochasticModule(
            **(model.constructor_arguments() | {"cache_dir": str(directory)})
        )
    assert str(raised.value) == library_message(
        "compute_propensities not found in: ", str(directory)
    )
    assert str(directory / LIBRARY_NAME) not in mapped_files()


@pytest.mark.parametrize(
    "spelling",
    [
        lambda directory: str(directory).replace("/", "\\"),
        lambda directory: f"{directory}/",
        lambda directory: f"{directory}\\",
    ],
    ids=["backslashes", "trailing-slash", "trailing-backslash"],
)
def test_backslash_separates_path_components(
    model: CompiledModel, spelling: Callable[[str], str]
) -> None:
    simulator = _kavrel_core.StochasticModule(
        **(model.constructor_arguments() | {"cache_dir": spelling(model.directory)})
    )
    np.testing.assert_array_equal(simulator.advance(1.0), [1.0, 2.0, 3.0])


def test_nul_byte_in_cache_dir_is_refused(model: CompiledModel) -> None:
    # Cut at the NUL, the path would name a directory that does hold a library.
    cache_dir = f"{model.directory}\0elsewhere"
    with pytest.raises(RuntimeError) as raised:
        _kavrel_core.StochasticModule(**(model.constructor_arguments() | {"cache_dir": cache_dir}))
    assert str(raised.value) == (
        f"Failed to load model library: {model.directory}\\x00elsewhere\\{LIBRARY_NAME}"
    )


def test_undecodable_cache_dir_still_raises_runtime_error(model: CompiledModel) -> None:
    with pytest.raises(RuntimeError) as raised:
        _kavrel_core.StochasticModule(
            **(model.constructor_arguments() | {"cache_dir": b"/no/such/\xff"})
        )
    assert str(raised.value) == "Failed to load model library: /no/such/\\xff\\libmodel.dll"


def test_objects_on_one_directory_share_the_library_until_the_last_goes(
    model: CompiledModel, build_library: Callable[[str], Path]
) -> None:
    directory = fresh_library(
        build_library, PARAMETERS_AS_PROPENSITIES % {"n_reactions": 2}, "shared"
    )
    path = str(directory / LIBRARY_NAME)
    arguments = model.constructor_arguments() | {
        "cache_dir": str(directory),
        "parameter_values": [0.0, 1e9],
    }
    first = _kavrel_core.StochasticModule(**arguments)
    second = _kavrel_core.StochasticModule(**arguments)
    del first
    gc.collect()
    assert path in mapped_files()
    np.testing.assert_array_equal(second.advance(1.0), [1.0, 2.0, 0.0])
    del second
    gc.collect()
    assert path not in mapped_files()


def test_missing_argument_loads_nothing(
    model: CompiledModel, build_library: Callable[[str], Path]
) -> None:
    directory = fresh_library(
        build_library, PARAMETERS_AS_PROPENSITIES % {"n_reactions": 2}, "missing"
    )
    arguments = model.constructor_arguments() | {"cache_dir": str(directory)}
    del arguments["n_reactions"]
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        _kavrel_core.StochasticModule(**arguments)
    assert str(directory / LIBRARY_NAME) not in mapped_files()


# --- the instance's life --------------------------------------------------------------------


def test_objects_from_identical_arguments_draw_independent_streams(
    birth_death: CompiledModel,
) -> None:
    first, second = birth_death.simulator(), birth_death.simulator()
    assert not np.array_equal(first.run(0, 200, 1), second.run(0, 200, 1))


def test_init_called_again_changes_nothing(model: CompiledModel) -> None:
    simulator = model.simulator()
    other = model.constructor_arguments() | {
        "species_ids": ["X", "Y", "Z"],
        "initial_state": [7.0, 8.0, 9.0],
    }
    assert simulator.__init__(**other) is None
    assert simulator.species_names == ["A", "B", "C"]
    np.testing.assert_array_equal(simulator.get_state(), [1.0, 2.0, 3.0])


def test_subclass_must_call_the_base_init(model: CompiledModel) -> None:
    class Skips(_kavrel_core.StochasticModule):
        def __init__(self) -> None:
            pass

    class Calls(_kavrel_core.StochasticModule):
        def __init__(self, arguments: dict[str, Any]) -> None:
            super().__init__(**arguments)

    with pytest.raises(
        TypeError, match=r"^_kavrel_core\.StochasticModule\.__init__\(\) must be called"
    ):
        Skips()
    np.testing.assert_array_equal(Calls(model.constructor_arguments()).get_state(), [1.0, 2.0, 3.0])


def test_instances_take_no_new_attributes(model: CompiledModel) -> None:
    simulator = model.simulator()
    with pytest.raises(AttributeError):
        simulator.label = "mine"  # type: ignore[attr-defined]


NOT_INITIALISED = (
    "StochasticModule object is not initialised: StochasticModule.__init__ was never called"
)
UNINITIALISED_CALLS: dict[str, Callable[[Any], object]] = {
    "run": lambda simulator: simulator.run(0.0, 1.0, 0.1),
    "update": lambda simulator: simulator.update("A", 1.0),
    "set_state": lambda simulator: simulator.set_state([1.0, 2.0, 3.0]),
    "set_parameters": lambda simulator: simulator.set_parameters([0.0, 0.0]),
    "get_state": lambda simulator: simulator.get_state(),
    "advance": lambda simulator: simulator.advance(0.1),
    "species_names": lambda simulator: simulator.species_names,
    "parameter_ids": lambda simulator: simulator.parameter_ids,
    "initial_state": lambda simulator: simulator.initial_state,
    "parameter_values": lambda simulator: simulator.parameter_values,
}


@pytest.mark.parametrize("name", list(UNINITIALISED_CALLS))
def test_instance_without_init_is_refused_by_every_name(model: CompiledModel, name: str) -> None:
    simulator = _kavrel_core.StochasticModule.__new__(_kavrel_core.StochasticModule)
    for _ in range(2):
        with raises_exactly(TypeError, NOT_INITIALISED):
            UNINITIALISED_CALLS[name](simulator)
    # It can still be initialised afterwards, and then works.
    simulator.__init__(**model.constructor_arguments())
    np.testing.assert_array_equal(simulator.get_state(), [1.0, 2.0, 3.0])


def test_every_name_is_covered_by_the_uninitialised_check() -> None:
    names = {name for name in vars(_kavrel_core.StochasticModule) if not name.startswith("_")}
    assert names == set(UNINITIALISED_CALLS)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _kavrel_core.StochasticModule.get_state(None),
        lambda: _kavrel_core.StochasticModule.update(None, "A", 1.0),
        lambda: _kavrel_core.StochasticModule.advance(None, 1.0),
        lambda: _kavrel_core.StochasticModule.species_names.fget(None),
    ],
    ids=["get_state", "update", "advance", "species_names"],
)
def test_none_as_the_instance_is_refused(call: Callable[[], object]) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


@pytest.mark.parametrize("instance", [None, object()], ids=["none", "foreign-object"])
def test_init_without_a_proper_instance(model: CompiledModel, instance: object) -> None:
    with raises_exactly(
        TypeError, "__init__(self, ...) called with invalid or missing `self` argument"
    ):
        arguments = model.constructor_arguments()
        _kavrel_core.StochasticModule.__init__(instance, **arguments)  # type: ignore[arg-type]
