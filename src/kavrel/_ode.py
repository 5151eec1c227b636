"""``solve_ode``: the deterministic reference, the rate equations over the same propensities.

The amounts ``x`` follow ``dx/dt = S a(t, x)``, with ``S`` the model's stoichiometry (boundary
species do not change) and ``a`` the propensities of the model's compiled library, so the
reference reads the very rate laws, rules and unit conversions the stochastic runs use
(evaluated by the library, not by Python). scipy's ``solve_ivp`` integrates them. The
variables of rate rules are integrated with them: a species' amount in its own place, a
parameter's value or a compartment's size after the amounts (``_Continuous``), their rates
from the library's ``kavrel_derivatives``.

Events are honoured as kavrel.simulate honours them. A trigger that turns true through time
alone (``time >= 5``) fires exactly then: the integration stops at that time. Any other
trigger is checked at the end of every step of the solver and at every sample time, and a
change from false to true is located by bisection on the solver's dense output to a relative
1e-12 of the time; a trigger that turns true and false again within one solver step and
between two samples is missed (``max_step`` bounds the steps). An event executes at its
trigger time plus its delay (evaluated at the trigger time), with the values of the trigger
time or of its execution as the model says; a non-persistent event whose trigger turns false
before then does not execute (the fall is located as a rise is). Of the executions due at one
instant the one of highest priority (evaluated then) goes first, one after another with the
triggers checked after each; executions of equal priority (or none) are ordered at random,
as in ``kavrel.simulate``, by draws from ``numpy.random.default_rng(seed)``, so that the
result is one of the orders the stochastic runs take and the same on every call with the
same seed. The amounts events set are not rounded. A sample at an event's time shows the
values after it.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _runner
from ._compiled import CompiledModel
from ._ensemble import chosen_outputs
from ._errors import ModelWarning, SimulationError, UnsupportedModelError
from ._extras import import_extra
from ._model import Model
from ._run import _times, compiled_model, native_model

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["ODE_METHODS", "OdeSolution", "solve_ode"]

ODE_METHODS = ("LSODA", "BDF", "Radau", "RK45", "DOP853")

# Rounds of events at one instant before they count as triggering each other forever.
_EVENT_ROUNDS = 1000
_BISECTIONS = 200
# Model.initial_amounts' warning that it rounds amounts to whole molecules.
_ROUNDING_WARNING = r"species .*: an initial amount is a number of molecules"


@dataclass(frozen=True, eq=False, repr=False)
class OdeSolution:
    """The rate equations' solution at the sample times (what :func:`kavrel.solve_ode`
    returns). ``solution["X"]`` is one output over time.

    Attributes
    ----------
    times : numpy.ndarray
        The sample times, shape (T,).
    species : tuple of str
        The outputs' ids (as ``Ensemble.species``).
    values : numpy.ndarray
        The outputs at the sample times, shape (T, len(species)).
    method : str
        The solver.
    rtol : float
        Its relative tolerance.
    atol : float
        Its absolute tolerance.
    events : tuple of (float, str)
        The time and id of every event that fired, in order.
    """

    times: npt.NDArray[np.float64]
    species: tuple[str, ...]
    values: npt.NDArray[np.float64]
    method: str
    rtol: float
    atol: float
    events: tuple[tuple[float, str], ...]

    def __getitem__(self, output: str) -> npt.NDArray[np.float64]:
        """The values of one output over time, shape (T,); ``KeyError`` for an id that is no
        output."""
        if output not in self.species:
            raise KeyError(
                f"OdeSolution: no output named {output!r}; the outputs are {self.species}"
            )
        return self.values[:, self.species.index(output)]

    def __repr__(self) -> str:
        return (
            f"OdeSolution({len(self.times)} sample times, species={list(self.species)!r}, "
            f"method={self.method!r}, {len(self.events)} events)"
        )

    def to_pandas(self) -> Any:
        """The values as a ``pandas.DataFrame``: index ``time``, one column per output.

        Raises
        ------
        ImportError
            pandas is not installed (``pip install "kavrel[pandas]"``).
        """
        pandas = import_extra(
            "pandas", needed_by="OdeSolution.to_pandas", package="pandas", extra="pandas"
        )
        return pandas.DataFrame(
            self.values, index=pandas.Index(self.times, name="time"), columns=list(self.species)
        )

    def plot(self, species: str | list[str] | None = None, *, ax: Axes | None = None) -> Axes:
        """Plots each output's solution as a dashed line labelled "<id> (rate equations)".

        Parameters
        ----------
        species : str or list of str, optional
            The outputs to draw, by id. By default, over axes that already show outputs by
            their ids (``solution.plot(ax=ensemble.plot(["P"]))``), the outputs shown there,
            each in the colour it has there; otherwise all outputs, in the axes' colour
            cycle.
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure's axes).

        Returns
        -------
        matplotlib.axes.Axes
            The axes, with a legend.

        Raises
        ------
        ValueError
            An id that is no output.
        ImportError
            matplotlib is not installed (``pip install "kavrel[plot]"``).
        """
        pyplot = import_extra(
            "matplotlib.pyplot", needed_by="OdeSolution.plot", package="matplotlib", extra="plot"
        )
        if species is not None:
            chosen = chosen_outputs(species, self.species, "OdeSolution.plot")
        fresh = ax is None
        if ax is None:
            ax = pyplot.figure().add_subplot()
        assert ax is not None
        colours = _colours_by_output(ax, self.species)
        if species is None:
            chosen = [name for name in self.species if name in colours] or list(self.species)
        for name in chosen:
            style: dict[str, Any] = {"linestyle": "--", "linewidth": 1.5}
            if name in colours:
                style["color"] = colours[name]
            ax.plot(self.times, self[name], label=f"{name} (rate equations)", **style)
        if fresh:
            ax.set_xlabel("time")
            ax.set_ylabel("amount")
        ax.legend()
        return ax


def _colours_by_output(ax: Axes, outputs: tuple[str, ...]) -> dict[str, Any]:
    """The colour of the first line on ``ax`` whose label is an output's id or starts with
    it and a space ("X mean", "X median"), by output."""
    colours: dict[str, Any] = {}
    for line in ax.get_lines():
        label = str(line.get_label())
        for name in outputs:
            if name not in colours and (label == name or label.startswith(f"{name} ")):
                colours[name] = line.get_color()
    return colours


class _Continuous:
    """Where the rate equations keep the variables of rate rules: a species' amount in its
    own place among the amounts, a parameter's value or a compartment's size after them, in
    the order of ``CompiledModel.continuous``. The state vector is the amounts, then those."""

    def __init__(self, compiled: CompiledModel) -> None:
        n = compiled.n_species
        self.n_species = n
        # Per rate rule: its place in the state vector.
        self.places: list[int] = []
        self.parameters: list[tuple[int, int]] = []  # (place, parameter index)
        self.compartments: list[tuple[int, int]] = []  # (place, compartment index)
        extra = n
        for kind, index in compiled.continuous:
            if kind == "species":
                self.places.append(index)
                continue
            self.places.append(extra)
            (self.parameters if kind == "parameter" else self.compartments).append((extra, index))
            extra += 1
        self.size = extra

    def pack(
        self,
        x: npt.NDArray[np.float64],
        parameters: npt.NDArray[np.float64],
        compartments: npt.NDArray[np.float64],
    ) -> npt.NDArray[np.float64]:
        """The state vector of amounts ``x`` and the values that rate rules move."""
        if self.size == self.n_species:
            return x
        y = np.empty(self.size)
        y[: self.n_species] = x
        for place, index in self.parameters:
            y[place] = parameters[index]
        for place, index in self.compartments:
            y[place] = compartments[index]
        return y

    def unpack(
        self,
        y: npt.NDArray[np.float64],
        parameters: npt.NDArray[np.float64],
        compartments: npt.NDArray[np.float64],
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """The amounts, parameter values and compartment sizes of state ``y``: those that
        rate rules move from ``y``, the others from ``parameters`` and ``compartments``."""
        if self.size == self.n_species:
            return y, parameters, compartments
        if self.parameters:
            parameters = parameters.copy()
            for place, index in self.parameters:
                parameters[index] = y[place]
        if self.compartments:
            compartments = compartments.copy()
            for place, index in self.compartments:
                compartments[index] = y[place]
        return y[: self.n_species], parameters, compartments

    def store(
        self,
        y: npt.NDArray[np.float64],
        parameters: npt.NDArray[np.float64],
        compartments: npt.NDArray[np.float64],
    ) -> None:
        """Writes the values that rate rules move from ``y`` into ``parameters`` and
        ``compartments``."""
        for place, index in self.parameters:
            parameters[index] = y[place]
        for place, index in self.compartments:
            compartments[index] = y[place]

    def rates(
        self, amounts: npt.NDArray[np.float64], derivatives: npt.NDArray[np.float64]
    ) -> npt.NDArray[np.float64]:
        """d y / dt from the amounts' rates (the reactions') and the rate rules' values."""
        if not self.places:
            return amounts
        out = np.zeros(self.size)
        out[: self.n_species] = amounts
        out[self.places] += derivatives
        return out


@dataclass(frozen=True)
class _Span:
    """One integration from ``start``: the solver's times and amounts, and its dense output,
    in the model's time."""

    start: float
    stop: float
    result: Any

    @property
    def success(self) -> bool:
        return bool(self.result.success)

    @property
    def message(self) -> str:
        return str(self.result.message)

    @property
    def t(self) -> npt.NDArray[np.float64]:
        times: npt.NDArray[np.float64] = self.start + self.result.t
        times[0], times[-1] = self.start, self.stop  # the ends exactly, as a trigger reads them
        return times

    @property
    def y(self) -> npt.NDArray[np.float64]:
        amounts: npt.NDArray[np.float64] = self.result.y
        return amounts

    def sol(self, time: float) -> npt.NDArray[np.float64]:
        amounts: npt.NDArray[np.float64] = self.result.sol(time - self.start)
        return amounts


def _integrate(
    integrate: Any,
    rates: Any,
    t: float,
    stop: float,
    state: npt.NDArray[np.float64],
    options: dict[str, Any],
) -> _Span:
    """``solve_ivp`` from ``t`` to ``stop``, in time counted from ``t``: the first steps after
    an event may be far shorter than the spacing of floats at ``t`` (amounts that change by
    ~1e23 a unit of time against a small ``atol``), and at ``t`` they would repeat a time."""
    result = integrate.solve_ivp(
        lambda s, x: rates(t + s, x), (0.0, stop - t), state, dense_output=True, **options
    )
    return _Span(t, stop, result)


def _continuous_ids(compiled: CompiledModel) -> list[str]:
    """The ids of the rate rules' variables, in ``CompiledModel.continuous`` order."""
    ids = {
        "species": compiled.species_ids,
        "parameter": compiled.parameter_ids,
        "compartment": compiled.compartment_ids,
    }
    return [ids[kind][index] for kind, index in compiled.continuous]


def solve_ode(
    model: Model | CompiledModel,
    times: npt.ArrayLike,
    *,
    method: str = "LSODA",
    rtol: float = 1e-6,
    atol: float = 1e-9,
    max_step: float = math.inf,
    seed: int = 0,
) -> OdeSolution:
    """Solves the rate equations of ``model`` from its initial amounts.

    The amounts follow ``dx/dt = S a(t, x)``, with ``S`` the model's stoichiometry and ``a``
    the propensities of its compiled library: the rate laws, rules and unit conversions of
    the stochastic runs. scipy's ``solve_ivp`` integrates them, and with them the variables
    of rate rules (parameters, compartment sizes, species that no reaction changes), which
    an event that sets one restarts from its new value.

    Parameters
    ----------
    model : Model or CompiledModel
        The model (a ``Model`` is compiled on first use).
    times : array_like of float
        The sample times: sorted, finite, the first the start.
    method : {"LSODA", "BDF", "Radau", "RK45", "DOP853"}, default "LSODA"
        ``solve_ivp``'s method (``"LSODA"``, ``"BDF"`` and ``"Radau"`` for stiff models).
    rtol : float, default 1e-6
        The solver's relative tolerance (above 0).
    atol : float, default 1e-9
        The solver's absolute tolerance (above 0).
    max_step : float, default inf
        The solver's longest step (above 0); it also bounds how short an excursion of a
        trigger can be and still be seen.
    seed : int, default 0
        The seed of the draws that order executions of events of equal priority at one
        instant (``numpy.random.default_rng(seed)``): the same seed gives the same order.

    Returns
    -------
    OdeSolution
        The outputs at ``times``, and the events that fired.

    Raises
    ------
    TypeError, ValueError
        An unknown method, a tolerance or step that is not a number above 0, a seed that is
        not an int of 0 or more, or ``times`` that are not a sorted 1-D array of finite
        numbers.
    SimulationError
        The solver failed, events keep triggering each other, or a delay is negative.
    ImportError
        scipy is not installed (``pip install "kavrel[ode]"``).

    Notes
    -----
    Events are honoured as in :func:`kavrel.simulate`. A trigger that turns true through
    time alone (``time >= 5``) fires exactly then. Any other trigger is checked at the end of
    every solver step and at every sample time, and a change from false to true is located by
    bisection on the dense output to a relative 1e-12 of the time; a trigger that turns true
    and false again within one solver step and between two sample times is missed. An event
    executes after its delay (evaluated when it triggers); a non-persistent one is dropped if
    its trigger turns false first. Executions due at one instant go one at a time in order of
    priority (evaluated before each), an event without a priority after those with one; of
    those of equal priority (or none) one is drawn with equal chances, from the generator of
    ``seed``, as :func:`kavrel.simulate` draws them, so the result is one of the orders the
    stochastic runs take, the same for the same seed. The amounts events set are not rounded.
    A sample at an event's time shows the values after it. An event that sets a compartment
    size changes the concentrations that expressions read, not the amounts.

    Examples
    --------
    >>> import numpy as np
    >>> import kavrel
    >>> from kavrel.models import birth_death
    >>> solution = kavrel.solve_ode(birth_death(X=50, b=0.2, d=0.1), np.array([0.0, 10.0]))
    >>> round(float(solution["X"][-1]), 3)  # 50 e^1
    135.914
    """
    integrate = import_extra(
        "scipy.integrate", needed_by="kavrel.solve_ode", package="scipy", extra="ode"
    )
    if method not in ODE_METHODS:
        raise ValueError(
            f"method must be one of {', '.join(map(repr, ODE_METHODS))}, not {method!r}"
        )
    for name, value in (("rtol", rtol), ("atol", atol), ("max_step", max_step)):
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
            raise ValueError(f"{name} must be a number above 0, not {value!r}")
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise ValueError(f"seed must be an int of 0 or more, not {seed!r}")
    samples = np.array(_times(times))
    with warnings.catch_warnings():
        # The rate equations start from the amounts as written, not from whole molecules.
        warnings.filterwarnings("ignore", _ROUNDING_WARNING, ModelWarning)
        compiled = compiled_model(model)
    _refuse_draws(model, compiled)
    native = native_model(compiled)
    n_species = compiled.n_species
    change = np.zeros((n_species, compiled.n_reactions))
    for reaction in range(compiled.n_reactions):
        for k in range(compiled.stoich_indptr[reaction], compiled.stoich_indptr[reaction + 1]):
            change[compiled.stoich_indices[k], reaction] = compiled.stoich_data[k]
    parameters = np.array(compiled.parameter_values, dtype=np.float64)
    state = np.array(compiled.initial_state, dtype=np.float64)
    if isinstance(model, Model):
        exact = model.unrounded_amounts()
        state = np.array([exact[id] for id in compiled.species_ids], dtype=np.float64)
    events = compiled.events
    compartments = np.array(compiled.compartment_sizes, dtype=np.float64)
    continuous = _Continuous(compiled)
    state = continuous.pack(state, parameters, compartments)

    def evaluate(what: str, t: float, y: npt.NDArray[np.float64], event: int = -1) -> Any:
        x, p, c = continuous.unpack(y, parameters, compartments)
        return _runner.evaluate(native, what, t, x, p, event, c)

    def rates(t: float, x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        propensities: npt.NDArray[np.float64] = evaluate("propensities", t, x)
        if not np.all(np.isfinite(propensities)):
            # A NaN or infinite rate makes every later value NaN: stop where it arises.
            bad = int(np.flatnonzero(~np.isfinite(propensities))[0])
            raise SimulationError(
                f"kavrel.solve_ode: the rate of reaction {compiled.reaction_ids[bad]!r} is "
                f"{float(propensities[bad])!r} at t = {t:g}"
            )
        derivative: npt.NDArray[np.float64] = change @ propensities
        if continuous.places:
            moved = evaluate("derivatives", t, x)
            if not np.all(np.isfinite(moved)):
                bad = int(np.flatnonzero(~np.isfinite(moved))[0])
                raise SimulationError(
                    f"kavrel.solve_ode: the rate rule of {continuous_ids[bad]!r} gives "
                    f"{float(moved[bad])!r} at t = {t:g}"
                )
            return continuous.rates(derivative, moved)
        return derivative

    # Executions queued by triggers: [due time, event, values from the trigger time or None].
    queue: list[tuple[float, int, Any]] = []
    order = np.random.default_rng(seed)
    timed = any(e.has_delay for e in events)

    def trigger(t: float, x: npt.NDArray[np.float64], now: Any, before: Any) -> None:
        # Queues the events that rose, drops the executions of non-persistent ones that fell.
        rising = [e for e in range(len(events)) if now[e] and not before[e]]
        fell = {e for e in range(len(events)) if before[e] and not now[e]}
        queue[:] = [q for q in queue if not (q[1] in fell and not events[q[1]].persistent)]
        delays = evaluate("event_delays", t, x) if timed and rising else None
        for e in rising:
            delay = 0.0 if delays is None else float(delays[e])
            if not delay >= 0:
                raise SimulationError(
                    f"kavrel.solve_ode: event {events[e].id!r} has the delay {delay!r} at "
                    f"t = {t:g}: a delay must be 0 or more"
                )
            values = (
                evaluate("assignments", t, x, e) if events[e].use_values_from_trigger_time else None
            )
            queue.append((t + delay, e, values))

    def execute(t: float, x: npt.NDArray[np.float64]) -> bool:
        # The one execution due that goes next: the highest priority, ties drawn.
        due = [k for k, q in enumerate(queue) if q[0] <= t]
        if not due:
            return False
        if len(due) > 1:
            priorities = evaluate("event_priorities", t, x)
            highest = max(priorities[queue[k][1]] for k in due)
            due = [k for k in due if priorities[queue[k][1]] == highest]
        chosen = due[0] if len(due) == 1 else due[int(order.integers(len(due)))]
        _, e, values = queue.pop(chosen)
        if values is None:
            values = evaluate("assignments", t, x, e)
        # ``x`` is the state vector: a value that a rate rule moves is set in it, and the
        # integration goes on from there.
        continuous.store(x, parameters, compartments)
        for (kind, index), value in zip(events[e].targets, values, strict=True):
            if kind == "species":
                x[index] = value
            elif kind == "compartment":
                compartments[index] = value
            else:
                parameters[index] = value
        x[:] = continuous.pack(x[: continuous.n_species], parameters, compartments)
        fired.append((float(t), events[e].id))
        return True

    def settle(t: float, x: npt.NDArray[np.float64], before: Any) -> tuple[Any, Any]:
        # Queues what triggered and executes what is due, one at a time, until nothing is.
        x = x.copy()
        for _ in range(_EVENT_ROUNDS * max(1, len(events))):
            now = evaluate("triggers", t, x)
            trigger(t, x, now, before)
            before = now
            if not execute(t, x):
                return x, now
        raise SimulationError(f"kavrel.solve_ode: events keep triggering each other at t = {t:g}")

    def changed(now: Any, before: Any) -> bool:
        # A trigger that rose, or fell while its non-persistent event waits to execute.
        waiting = {q[1] for q in queue if not events[q[1]].persistent}
        return any(
            (now[e] and not before[e]) or (e in waiting and before[e] and not now[e])
            for e in range(len(events))
        )

    continuous_ids = _continuous_ids(compiled)
    options = {"method": method, "rtol": rtol, "atol": atol, "max_step": max_step}
    fired: list[tuple[float, str]] = []
    values = np.empty((samples.size, len(compiled.output_ids)))
    t = float(samples[0])
    start = np.array([0.0 if not e.initial_value else 1.0 for e in events])
    state, triggers = settle(t, state, start)
    values[0] = evaluate("outputs", t, state)
    next_sample = 1
    end = float(samples[-1])
    while next_sample < samples.size:
        scheduled = evaluate("event_times", t, state)
        stop = min([end, *[time for time in scheduled if t < time < end]])
        stop = min([stop, *[q[0] for q in queue if t < q[0]]])
        solution = _integrate(integrate, rates, t, stop, state, options)
        if not solution.success:
            raise SimulationError(
                f"kavrel.solve_ode: the solver failed at t = {t:g}: {solution.message}"
            )
        event_time = None
        previous = triggers
        # The triggers are checked at the solver's times and at the samples between them.
        grid: list[tuple[float, Any]] = [
            (float(time), solution.y[:, j]) for j, time in enumerate(solution.t)
        ]
        nodes = {time for time, _ in grid}
        if events:
            grid += [(float(s), None) for s in samples if t < s < stop and float(s) not in nodes]
            grid.sort(key=lambda point: point[0])
        for j in range(1, len(grid)):
            time, amounts = grid[j]
            now = evaluate("triggers", time, solution.sol(time) if amounts is None else amounts)
            rising = [e for e in range(len(events)) if now[e] and not previous[e]]
            if j == len(grid) - 1 and any(scheduled[e] == stop for e in rising):
                event_time = stop  # a trigger of time alone: exactly at its time
                break
            if changed(now, previous):
                low, high = grid[j - 1][0], time
                for _ in range(_BISECTIONS):
                    if high - low <= 1e-12 * max(1.0, abs(high)):
                        break
                    middle = 0.5 * (low + high)
                    inside = evaluate("triggers", middle, solution.sol(middle))
                    if changed(inside, previous):
                        high = middle
                    else:
                        low = middle
                event_time = high
                break
            previous = now
        reached = stop if event_time is None else event_time
        while next_sample < samples.size and samples[next_sample] < reached:
            at = float(samples[next_sample])
            values[next_sample] = evaluate("outputs", at, solution.sol(at))
            next_sample += 1
        t = reached
        state = solution.y[:, -1] if event_time is None else solution.sol(event_time)
        state, triggers = settle(t, state, previous)
        while next_sample < samples.size and samples[next_sample] == t:
            values[next_sample] = evaluate("outputs", t, state)
            next_sample += 1
    return OdeSolution(
        times=samples,
        species=tuple(compiled.output_ids),
        values=values,
        method=method,
        rtol=float(rtol),
        atol=float(atol),
        events=tuple(fired),
    )


def _refuse_draws(model: Model | CompiledModel, compiled: CompiledModel) -> None:
    """Raises ``UnsupportedModelError`` for a model that draws random values: the rate
    equations have no single solution for it."""
    if isinstance(model, Model):
        from ._codegen import draw_site

        site = draw_site(model)
    else:
        import ctypes
        import os

        library = ctypes.CDLL(os.path.join(compiled.directory, "libmodel.dll"))
        site = "its library" if hasattr(library, "kavrel_bind_draws") else None
    if site is not None:
        raise UnsupportedModelError(
            f"solve_ode: the model draws random values ({site}), so its rate equations have "
            "no one solution; simulate it with kavrel.simulate, or give the values it draws "
            "as numbers"
        )
