"""Hand-written model libraries (instrumented or faulty) and helpers shared by the tests."""

from __future__ import annotations

import ctypes
import os
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel

LIBRARY_NAME = "libmodel.dll"


def shared_folder(name: str, variable: str | None = None) -> Path | None:
    """The shared data folder ``name`` (``networks``, ``combine-archives``, ...): the folder
    that the environment variable ``variable`` names when it is set, else the nearest
    ``shared/<name>`` beside the project or above it (a worktree may sit deeper than the main
    checkout); None when there is none."""
    if variable is not None and os.environ.get(variable):
        named = Path(os.environ[variable])
        return named if named.is_dir() else None
    for folder in Path(__file__).resolve().parents:
        candidate = folder / "shared" / name
        if candidate.is_dir():
            return candidate
    return None


# The names of StochasticModule, in the order they are registered.
REGISTRATION_ORDER = [
    "__init__",
    "run",
    "update",
    "set_state",
    "set_parameters",
    "get_state",
    "advance",
    "species_names",
    "parameter_ids",
    "initial_state",
    "parameter_values",
]
PROPERTIES = ["species_names", "parameter_ids", "initial_state", "parameter_values"]

# Propensity j is parameter j, as in propensities_as_parameters, written by hand to count its
# calls and record whether each pointer argument was null.
PARAMETERS_AS_PROPENSITIES = """
#include <stddef.h>
long kavrel_test_calls = 0;
int kavrel_test_null_arguments[4];
void compute_propensities(const double *x, const double *p, const double *c, double *out) {
    const void *arguments[4] = {x, p, c, out};
    for (int i = 0; i < 4; ++i) kavrel_test_null_arguments[i] = arguments[i] == NULL;
    ++kavrel_test_calls;
    for (int j = 0; j < %(n_reactions)d; ++j) out[j] = p[j];
}
"""

# One reaction whose propensity is the size of compartment 0.
COMPARTMENT_AS_PROPENSITY = """
void compute_propensities(const double *x, const double *p, const double *c, double *out) {
    out[0] = c[0];
}
"""

WITHOUT_EXPORT = """
void compute_propensity(const double *x, const double *p, const double *c, double *out) {}
"""

# Blocks inside compute_propensities until the test opens the gate (or 20 s pass),
# and reports how many threads were inside at once. With the interpreter lock held
# during the call, no Python thread could open the gate and the wait would time out.
GATED = """
#include <time.h>
static int gate_open = 0, inside = 0, most_inside = 0, timed_out = 0;
int kavrel_gate_inside(void) { return __atomic_load_n(&inside, __ATOMIC_SEQ_CST); }
int kavrel_gate_most_inside(void) { return __atomic_load_n(&most_inside, __ATOMIC_SEQ_CST); }
int kavrel_gate_timed_out(void) { return __atomic_load_n(&timed_out, __ATOMIC_SEQ_CST); }
void kavrel_gate_open(void) { __atomic_store_n(&gate_open, 1, __ATOMIC_SEQ_CST); }
void compute_propensities(const double *x, const double *p, const double *c, double *out) {
    int now = __atomic_add_fetch(&inside, 1, __ATOMIC_SEQ_CST);
    int seen = __atomic_load_n(&most_inside, __ATOMIC_SEQ_CST);
    while (now > seen && !__atomic_compare_exchange_n(&most_inside, &seen, now, 0,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    struct timespec pause = {0, 1000000};
    for (int waited = 0; !__atomic_load_n(&gate_open, __ATOMIC_SEQ_CST); ++waited) {
        if (waited == 20000) { __atomic_store_n(&timed_out, 1, __ATOMIC_SEQ_CST); break; }
        nanosleep(&pause, NULL);
    }
    __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST);
    out[0] = 0.0;
}
"""

# Far beyond what any amount allows: every draw saturates at 2**31 - 1, so the
# constraint passes decide the outcome of a step deterministically.
HUGE = 1e15


def core_model(
    cache_dir: str | bytes,
    species_ids: Any = (),
    initial_state: Any = (),
    stoich_data: Any = (),
    stoich_indices: Any = (),
    stoich_indptr: Any = (0,),
    parameter_ids: Any = (),
    parameter_values: Any = (),
    compartment_ids: Any = (),
    compartment_sizes: Any = (),
    n_species: Any = None,
    n_reactions: Any = None,
) -> kavrel.CompiledModel:
    """The simulator's twelve arguments as a CompiledModel, taken as given (left out: empty)."""

    def given(value: Any) -> Any:
        return list(value) if isinstance(value, tuple) else value

    return kavrel.CompiledModel(
        directory=cache_dir,  # type: ignore[arg-type]
        species_ids=given(species_ids),
        parameter_ids=given(parameter_ids),
        compartment_ids=given(compartment_ids),
        initial_state=given(initial_state),
        parameter_values=given(parameter_values),
        compartment_sizes=given(compartment_sizes),
        stoich_data=given(stoich_data),
        stoich_indices=given(stoich_indices),
        stoich_indptr=given(stoich_indptr),
        n_species=len(species_ids) if n_species is None else n_species,
        n_reactions=len(stoich_indptr) - 1 if n_reactions is None else n_reactions,
        output_ids=[],
        events=[],
        reactant_orders=[],
    )


def propensities_as_parameters(n_reactions: int) -> kavrel.Model:
    """A model whose reaction j has the propensity k<j>; the tests give the stoichiometry."""
    return kavrel.Model(
        parameters={f"k{j}": 0.0 for j in range(n_reactions)},
        reactions=[("->", f"k{j}") for j in range(n_reactions)],
    )


# A reaction as {species: coefficient}, or as (species, coefficient) pairs in storage order.
Reaction = dict[int, float] | list[tuple[int, float]]


def entries(reaction: Reaction) -> list[tuple[int, float]]:
    return list(reaction.items()) if isinstance(reaction, dict) else reaction


def stoichiometry(reactions: list[Reaction]) -> tuple[list[float], list[int], list[int]]:
    """CSC arrays (data, indices, indptr) of the reactions, one column each, in storage order."""
    data: list[float] = []
    indices: list[int] = []
    indptr = [0]
    for reaction in reactions:
        for species, coefficient in entries(reaction):
            indices.append(species)
            data.append(coefficient)
        indptr.append(len(data))
    return data, indices, indptr


def library_symbols(directory: Path) -> ctypes.CDLL:
    """The already loaded model library of `directory` (the loader shares one mapping)."""
    return ctypes.CDLL(str(directory / LIBRARY_NAME))


def call_counter(directory: Path) -> ctypes.c_long:
    """Calls so far of the PARAMETERS_AS_PROPENSITIES library in `directory`."""
    return ctypes.c_long.in_dll(library_symbols(directory), "kavrel_test_calls")


def sanitizer_options_of_this_interpreter() -> dict[str, str]:
    """Environment for a child test run that is leak-checked like this interpreter."""
    options = os.environ.get("KAVREL_INTERPRETER_ASAN_OPTIONS")
    return {} if options is None else {"ASAN_OPTIONS": options}


def under_address_sanitizer() -> bool:
    return any("libasan" in Path(name).name for name in mapped_files())


def mapped_files() -> set[str]:
    with open("/proc/self/maps") as maps:
        return {line.split(maxsplit=5)[5].strip() for line in maps if len(line.split()) == 6}


@contextmanager
def raises_exactly(exception: type[BaseException], message: str) -> Iterator[None]:
    """Like pytest.raises, but the message must be exactly `message`."""
    with pytest.raises(exception) as raised:
        yield
    assert str(raised.value) == message


# Address space for a probe child: enough for the interpreter, numpy and the core's threads;
# far below what a runaway allocation would take.
PROBE_MEMORY = 3 * 1024**3


def run_probe(script: str, *, timeout: float = 120.0, env: dict[str, str] | None = None) -> Any:
    """Runs ``script`` in a child interpreter with an address-space limit and a time limit, so
    that a crash, a runaway allocation or a hang fails the calling test, not the suite.

    Returns the ``subprocess.CompletedProcess`` (text output). Under a sanitizer build the
    memory limit is left out: its shadow memory is address space too.
    """
    import resource
    import subprocess
    import sys

    def limit() -> None:
        if "ASAN_OPTIONS" not in os.environ:
            resource.setrlimit(resource.RLIMIT_AS, (PROBE_MEMORY, PROBE_MEMORY))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    try:
        return subprocess.run(
            [sys.executable, "-c", script],
            capture_output=True,
            text=True,
            timeout=timeout,
            preexec_fn=limit,
            env=env,
            start_new_session=True,
            check=False,
        )
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the probe did not finish within {timeout:g} s:\n{script}\n{expired.stderr}")


def int32(values: list[int] | np.ndarray) -> np.ndarray:
    return np.asarray(values, dtype=np.int32)


def random_network(
    seed: int, n_species: int, n_reactions: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Reactant lists (indices, orders, indptr) and the net change (data, indices, indptr) of
    a random conservative network: X -> Y or X + Y -> Z + W, and some catalysed X + E -> Y + E
    (E read but not changed)."""
    rng = np.random.default_rng(seed)
    reactant_indices, reactant_orders, reactant_indptr = [], [], [0]
    data, indices, indptr = [], [], [0]
    for _ in range(n_reactions):
        kind = int(rng.integers(0, 3))
        picked = [int(s) for s in rng.choice(n_species, size=4, replace=False)]
        taken, given = ([picked[0]], [picked[1]]) if kind == 0 else (picked[:2], picked[2:])
        if kind == 2:  # picked[1] catalyses picked[0] -> picked[2]
            taken, given = [picked[0], picked[1]], [picked[2], picked[1]]
        for species in taken:
            reactant_indices.append(species)
            reactant_orders.append(1)
        reactant_indptr.append(len(reactant_indices))
        change: dict[int, int] = {}
        for species in taken:
            change[species] = change.get(species, 0) - 1
        for species in given:
            change[species] = change.get(species, 0) + 1
        for species, count in sorted(change.items()):
            indices.append(species)
            data.append(float(count))  # a catalyst's entry is 0: it changes nothing
        indptr.append(len(indices))
    return (
        int32(reactant_indices),
        int32(reactant_orders),
        int32(reactant_indptr),
        np.array(data),
        int32(indices),
        int32(indptr),
    )
