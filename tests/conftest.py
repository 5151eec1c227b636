"""Fixtures: small C model libraries compiled once per session, and simulators built on them."""

from __future__ import annotations

import ctypes
import hashlib
import itertools
import os
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from hypothesis import settings

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from model_build import compile_model_library
from models import (
    GATED,
    PARAMETERS_AS_PROPENSITIES,
    Model,
    Reaction,
    library_symbols,
    stoichiometry,
)

# Under the sanitizer build the leak check at exit is for this interpreter alone: the compilers
# and probe interpreters the tests start would otherwise fail on their own exit-time leaks.
# Child test runs that should be checked get the interpreter's own options back (see
# sanitizer_options_of_this_interpreter).
if "ASAN_OPTIONS" in os.environ:
    os.environ.setdefault("KAVREL_INTERPRETER_ASAN_OPTIONS", os.environ["ASAN_OPTIONS"])
    os.environ["ASAN_OPTIONS"] = os.environ["KAVREL_INTERPRETER_ASAN_OPTIONS"] + ":detect_leaks=0"

# Property searches are bounded by their number of examples, never by a deadline: the
# sanitizer build runs many times slower. KAVREL_HYPOTHESIS_PROFILE=thorough searches longer.
settings.register_profile("default", deadline=None, max_examples=300)
settings.register_profile("thorough", deadline=None, max_examples=5000)
settings.load_profile(os.environ.get("KAVREL_HYPOTHESIS_PROFILE", "default"))

_fresh_copies = itertools.count()


@pytest.fixture(scope="session")
def build_library(tmp_path_factory: pytest.TempPathFactory) -> Callable[[str], Path]:
    """Compiles C source into <dir>/libmodel.dll (cached per source) and returns <dir>."""
    built: dict[str, Path] = {}

    def build(source: str) -> Path:
        if source not in built:
            digest = hashlib.sha256(source.encode()).hexdigest()[:16]
            directory = tmp_path_factory.mktemp(f"model-{digest}")
            compile_model_library(source, directory)
            built[source] = directory
        return built[source]

    return build


@pytest.fixture(scope="session")
def network(build_library: Callable[[str], Path]) -> Callable[..., Model]:
    """A Model whose propensities are its parameters k0, k1, ... (one per reaction)."""

    def make(amounts: list[float], reactions: list[Reaction], propensities: list[float]) -> Model:
        directory = build_library(PARAMETERS_AS_PROPENSITIES % {"n_reactions": len(reactions)})
        data, indices, indptr = stoichiometry(reactions)
        return Model(
            cache_dir=str(directory),
            species_ids=[f"S{i}" for i in range(len(amounts))],
            initial_state=amounts,
            stoich_data=data,
            stoich_indices=indices,
            stoich_indptr=indptr,
            parameter_ids=[f"k{j}" for j in range(len(reactions))],
            parameter_values=propensities,
        )

    return make


@pytest.fixture
def birth_death(network: Callable[..., Model]) -> Model:
    """S0 -> S0 + 1 and S0 -> S0 - 1, both with propensity 5, from S0 = 20."""
    return network([20.0], [{0: 1.0}, {0: -1.0}], [5.0, 5.0])


@pytest.fixture
def gated_library(
    build_library: Callable[[str], Path],
) -> Iterator[tuple[Path, ctypes.CDLL]]:
    """A fresh copy of the gated library (its counters start at zero) and its symbols."""
    directory = build_library(GATED + f"/* copy {next(_fresh_copies)} */")
    symbols = library_symbols(directory)
    yield directory, symbols
    symbols.kavrel_gate_open()
