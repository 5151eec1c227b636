"""Fixtures: model libraries compiled once per session, and simulators built on them."""

from __future__ import annotations

import contextlib
import ctypes
import itertools
import os
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import pytest
from hypothesis import settings

import kavrel
from kavrel import CompiledModel, _cache, _codegen
from support import (
    GATED,
    PARAMETERS_AS_PROPENSITIES,
    Reaction,
    core_model,
    library_symbols,
    propensities_as_parameters,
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


@contextlib.contextmanager
def _environment_folder(variable: str, folder: Path) -> Iterator[Path]:
    """``variable`` names ``folder`` while the block runs, then is as it was."""
    saved = os.environ.get(variable)
    os.environ[variable] = str(folder)
    try:
        yield folder
    finally:
        if saved is None:
            del os.environ[variable]
        else:
            os.environ[variable] = saved


@pytest.fixture(autouse=True, scope="session")
def _session_cache_root(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """Model libraries that kavrel compiles go to a cache root of this session alone."""
    with _environment_folder("KAVREL_CACHE_DIR", tmp_path_factory.mktemp("kavrel-cache")) as root:
        yield root


@pytest.fixture(autouse=True, scope="session")
def _session_state_dir(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """kavrel's record of the files it wrote goes to a state folder of this session alone."""
    with _environment_folder("KAVREL_STATE_DIR", tmp_path_factory.mktemp("kavrel-state")) as folder:
        yield folder


@pytest.fixture(scope="session")
def build_library(_session_cache_root: Path) -> Callable[[str], Path]:
    """Compiles hand-written C source into <dir>/libmodel.dll (cached per source); gives <dir>."""
    return lambda source: _cache.build(source, _session_cache_root)


def _make_network(directory: Callable[[int], str]) -> Callable[..., CompiledModel]:
    def make(
        amounts: list[float], reactions: list[Reaction], propensities: list[float]
    ) -> CompiledModel:
        data, indices, indptr = stoichiometry(reactions)
        return core_model(
            cache_dir=directory(len(reactions)),
            species_ids=[f"S{i}" for i in range(len(amounts))],
            initial_state=amounts,
            stoich_data=data,
            stoich_indices=indices,
            stoich_indptr=indptr,
            parameter_ids=[f"k{j}" for j in range(len(reactions))],
            parameter_values=propensities,
        )

    return make


@pytest.fixture(scope="session")
def network() -> Callable[..., CompiledModel]:
    """Simulator arguments whose propensities are the parameters k0, k1, ... (one per reaction).

    The library comes from kavrel.Model; the reactions are {species index: change} (or pairs
    in storage order), given to the simulator as they are.
    """
    directories: dict[int, str] = {}

    def directory(n_reactions: int) -> str:
        if n_reactions not in directories:
            directories[n_reactions] = propensities_as_parameters(n_reactions).compile().directory
        return directories[n_reactions]

    return _make_network(directory)


@pytest.fixture(scope="session")
def counted_network(build_library: Callable[[str], Path]) -> Callable[..., CompiledModel]:
    """Like ``network``, on the hand-written library that counts its calls."""
    return _make_network(
        lambda n: str(build_library(PARAMETERS_AS_PROPENSITIES % {"n_reactions": n}))
    )


@pytest.fixture
def birth_death(network: Callable[..., CompiledModel]) -> CompiledModel:
    """S0 -> S0 + 1 and S0 -> S0 - 1, both with propensity 5, from S0 = 20."""
    return network([20.0], [{0: 1.0}, {0: -1.0}], [5.0, 5.0])


@pytest.fixture
def counted_birth_death(counted_network: Callable[..., CompiledModel]) -> CompiledModel:
    """``birth_death`` on the library that counts its calls (see support.call_counter)."""
    return counted_network([20.0], [{0: 1.0}, {0: -1.0}], [5.0, 5.0])


@pytest.fixture
def gated_library(
    build_library: Callable[[str], Path],
) -> Iterator[tuple[Path, ctypes.CDLL]]:
    """A fresh copy of the gated library (its counters start at zero) and its symbols."""
    directory = build_library(GATED + f"/* copy {next(_fresh_copies)} */")
    symbols = library_symbols(directory)
    yield directory, symbols
    symbols.kavrel_gate_open()


class GeneratedLibrary:
    """The functions of a model library that kavrel generated, called through ctypes."""

    def __init__(self, model: kavrel.Model) -> None:
        self.compiled = model.compile()
        self.handle = ctypes.CDLL(self.compiled.library)
        counts = (ctypes.c_int * 6)()
        self.handle.kavrel_counts(counts)
        (self.n_species, self.n_parameters, self.n_compartments, self.n_reactions) = counts[:4]
        self.n_outputs, self.n_events = counts[4:]

    @staticmethod
    def _doubles(values: Sequence[float], size: int) -> ctypes.Array[ctypes.c_double]:
        assert len(values) == size
        return (ctypes.c_double * max(size, 1))(*values)

    def _call(
        self,
        name: str,
        size: int,
        t: float,
        x: Sequence[float],
        p: Sequence[float],
        c: Sequence[float],
        kind: type[ctypes.c_double] | type[ctypes.c_int] = ctypes.c_double,
        event: int | None = None,
    ) -> list[float]:
        out = (kind * max(size, 1))()
        arguments = [
            ctypes.c_double(t),
            self._doubles(x, self.n_species),
            self._doubles(p, self.n_parameters),
            self._doubles(c, self.n_compartments),
            out,
        ]
        if event is not None:
            arguments.insert(0, ctypes.c_int(event))
        getattr(self.handle, name)(*arguments)
        return list(out)[:size]

    def propensities(
        self, t: float, x: Sequence[float], p: Sequence[float] = (), c: Sequence[float] = ()
    ) -> list[float]:
        return self._call("kavrel_propensities", self.n_reactions, t, x, p, c)

    def update(
        self,
        reactions: Sequence[int],
        out: Sequence[float],
        t: float,
        x: Sequence[float],
        p: Sequence[float] = (),
        c: Sequence[float] = (),
    ) -> list[float]:
        """``out`` after ``kavrel_update_propensities`` of ``reactions``."""
        array = self._doubles(out, self.n_reactions)
        self.handle.kavrel_update_propensities(
            ctypes.c_int(len(reactions)),
            (ctypes.c_int * max(len(reactions), 1))(*reactions),
            ctypes.c_double(t),
            self._doubles(x, self.n_species),
            self._doubles(p, self.n_parameters),
            self._doubles(c, self.n_compartments),
            array,
        )
        return list(array)[: self.n_reactions]

    def outputs(
        self, t: float, x: Sequence[float], p: Sequence[float] = (), c: Sequence[float] = ()
    ) -> list[float]:
        return self._call("kavrel_outputs", self.n_outputs, t, x, p, c)

    def triggers(
        self, t: float, x: Sequence[float], p: Sequence[float] = (), c: Sequence[float] = ()
    ) -> list[float]:
        return self._call("kavrel_event_triggers", self.n_events, t, x, p, c, ctypes.c_int)

    def event_times(
        self, t: float, x: Sequence[float], p: Sequence[float] = (), c: Sequence[float] = ()
    ) -> list[float]:
        return self._call("kavrel_event_times", self.n_events, t, x, p, c)

    def assignments(
        self,
        event: int,
        size: int,
        t: float,
        x: Sequence[float],
        p: Sequence[float] = (),
        c: Sequence[float] = (),
    ) -> list[float]:
        return self._call("kavrel_event_assignments", size, t, x, p, c, event=event)


# Limits of the generated source that split even a small model: every list of more than two
# operands in helper functions, three statements a function, every function in a part of its
# own (compiled apart and linked).
SPLIT_LIMITS = {"_LONG": 2, "_STATEMENTS": 3, "_STEPS": 2, "_PART_BYTES": 1}


@pytest.fixture(params=["whole", "split"])
def source_shape(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Generated sources as they are, and split as far as they go."""
    if request.param == "split":
        for name, value in SPLIT_LIMITS.items():
            monkeypatch.setattr(_codegen, name, value)
    return str(request.param)


@pytest.fixture(scope="session")
def generated_library() -> Callable[[kavrel.Model], GeneratedLibrary]:
    """Compiles a kavrel.Model and opens its library for direct calls of its functions."""
    return GeneratedLibrary
