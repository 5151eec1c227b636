"""Hand-written model libraries for the native ensemble runner, and a helper that runs them."""

from __future__ import annotations

import ctypes
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from kavrel import _runner
from support import Reaction, library_symbols, stoichiometry

# A library with every function of the runner's ABI. The bodies are C statements over
# t, x, p, c and out (and e, the event, in the assignments). Every call of
# kavrel_propensities records its time, for the tests of where steps start.
FULL_ABI = """
#include <math.h>
long kavrel_test_calls = 0;
double kavrel_test_times[100000];
int kavrel_abi_version(void) { return 1; }
void kavrel_counts(int *out) {
    out[0] = %(n_species)d; out[1] = %(n_parameters)d; out[2] = %(n_compartments)d;
    out[3] = %(n_reactions)d; out[4] = %(n_outputs)d; out[5] = %(n_events)d;
}
void kavrel_propensities(double t, const double *x, const double *p, const double *c,
                         double *out) {
    if (kavrel_test_calls < 100000) kavrel_test_times[kavrel_test_calls] = t;
    ++kavrel_test_calls;
    %(propensities)s
}
void compute_propensities(const double *x, const double *p, const double *c, double *out) {
    kavrel_propensities(0.0, x, p, c, out);
}
void kavrel_outputs(double t, const double *x, const double *p, const double *c, double *out) {
    %(outputs)s
}
void kavrel_event_triggers(double t, const double *x, const double *p, const double *c,
                           int *out) {
    %(triggers)s
}
void kavrel_event_times(double t, const double *x, const double *p, const double *c,
                        double *out) {
    %(event_times)s
}
void kavrel_event_assignments(int e, double t, const double *x, const double *p,
                              const double *c, double *out) {
    %(assignments)s
}
"""

# Linear birth-death, X -> 2 X at b X and X -> 0 at d X, with compute_propensities alone.
BIRTH_DEATH = """
void compute_propensities(const double *x, const double *p, const double *c, double *out) {
    out[0] = p[0] * x[0];
    out[1] = p[1] * x[0];
}
"""


@dataclass
class RunnerModel:
    """A model for kavrel._runner: its library's directory and its data."""

    directory: Path
    initial_state: list[float]
    parameter_values: list[float]
    reactions: list[Reaction]
    reactant_orders: list[tuple[int, int]]
    events: list[tuple[list[tuple[str, int]], bool, bool, bool]] = field(default_factory=list)
    compartment_sizes: list[float] = field(default_factory=list)

    def build(self) -> _runner.EnsembleModel:
        data, indices, indptr = stoichiometry(self.reactions)
        return _runner.EnsembleModel(
            directory=str(self.directory),
            initial_state=self.initial_state,
            parameter_values=self.parameter_values,
            compartment_sizes=self.compartment_sizes,
            stoich_data=data,
            stoich_indices=indices,
            stoich_indptr=indptr,
            n_species=len(self.initial_state),
            n_reactions=len(self.reactions),
            events=self.events,
            reactant_orders=self.reactant_orders,
        )

    def symbols(self) -> ctypes.CDLL:
        return library_symbols(self.directory)

    def recorded_times(self) -> np.ndarray:
        """Times that kavrel_propensities was called with since the last reset."""
        symbols = self.symbols()
        calls = ctypes.c_long.in_dll(symbols, "kavrel_test_calls").value
        times = (ctypes.c_double * 100000).in_dll(symbols, "kavrel_test_times")
        return np.array(times[: min(calls, 100000)])

    def reset_recording(self) -> None:
        ctypes.c_long.in_dll(self.symbols(), "kavrel_test_calls").value = 0


def full_abi_source(
    *,
    n_species: int,
    n_parameters: int,
    n_reactions: int,
    propensities: str,
    outputs: str | None = None,
    n_outputs: int | None = None,
    triggers: str = "",
    event_times: str = "",
    assignments: str = "",
    n_events: int = 0,
    n_compartments: int = 0,
) -> str:
    if outputs is None:
        outputs = " ".join(f"out[{i}] = x[{i}];" for i in range(n_species))
        n_outputs = n_species
    return FULL_ABI % {
        "n_species": n_species,
        "n_parameters": n_parameters,
        "n_compartments": n_compartments,
        "n_reactions": n_reactions,
        "n_outputs": n_outputs,
        "n_events": n_events,
        "propensities": propensities,
        "outputs": outputs,
        "triggers": triggers,
        "event_times": event_times,
        "assignments": assignments,
    }


@dataclass
class RunOutcome:
    statistics: Any
    trajectories: np.ndarray | None
    finished: int
    cancelled: bool


def run(
    model: _runner.EnsembleModel,
    times: Sequence[float] | np.ndarray,
    *,
    trajectories: int = 1,
    step: float | None = 0.1,
    tolerance: float = 0.01,
    seed: int = 1,
    threads: int = 2,
    keep_trajectories: bool = False,
    first_block: int = 0,
    block_count: int | None = None,
    on_wait: Callable[[_runner.Run], None] | None = None,
) -> RunOutcome:
    """Starts a run, waits for it in short slices, and returns its result."""
    started = _runner.start(
        model,
        list(times),
        trajectories=trajectories,
        step=step,
        tolerance=tolerance,
        seed=seed,
        first_block=first_block,
        block_count=block_count,
        threads=threads,
        keep_trajectories=keep_trajectories,
    )
    while not started.wait(0.02):
        if on_wait is not None:
            on_wait(started)
    return RunOutcome(*started.result())
