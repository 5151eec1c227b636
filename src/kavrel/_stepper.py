"""``Stepper``: one seeded trajectory, advanced step by step from Python."""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import _runner
from ._compiled import CompiledModel
from ._errors import SimulationError
from ._model import check_counts
from ._run import (
    DEFAULT_TOLERANCE,
    _method,
    _positive_number,
    _seed,
    check_slow_scale,
    check_tolerance,
    compiled_model,
    native_model,
    whole_argument,
)

if TYPE_CHECKING:
    from ._model import Model

__all__ = ["Stepper"]


class Stepper:
    """One trajectory of ``model``, advanced to the times you choose.

    The same engine as :func:`kavrel.simulate`: rules, events and rate laws that read
    ``time`` are honoured. Advancing to the sample times of a ``simulate`` call with the same
    settings reproduces its trajectory ``index`` exactly, as long as no value is set in
    between. ``stepper["X"]`` reads a species amount, a parameter value or a rule output;
    ``stepper["X"] = 10`` sets an amount or a parameter.

    Parameters
    ----------
    model : Model or CompiledModel
        The model (a ``Model`` is compiled on first use).
    seed : int, optional
        The seed of the run this trajectory belongs to, from 0 to 2**128 - 1 (drawn from the
        operating system when None).
    index : int, default 0
        Which trajectory of that run, from 0 to 2**64 - 1.
    start : float, default 0.0
        The clock at the start, where the trajectory stands at the model's initial amounts.
    method : {"auto", "ssa", "tau-leap"}, default "auto"
        The kind of steps, as for ``simulate``.
    step : float, optional
        Fixed leaps of this length instead (with the default method only).
    tolerance : float, default 0.002
        The leaps' bound, as for ``simulate`` (at most 0.1).
    slow_scale : {"auto", "off", "force"}, default "auto"
        Whether ``"auto"`` reduces fast reversible pairs, as for ``simulate``.

    Attributes
    ----------
    seed : int
        The seed, given or drawn.
    method : str or None
        The method (None with a fixed step).
    step : float or None
        The fixed step, or None.
    tolerance : float
        The leaps' bound.
    slow_scale : str
        Whether fast reversible pairs are reduced.

    Raises
    ------
    TypeError, ValueError
        An argument of the wrong type or out of range, naming it.
    CompileError
        The model's library does not compile.

    Notes
    -----
    A variable that an assignment rule defines follows its rule and cannot be set. Threads
    may share a stepper: each call (an advance with the outputs it returns, a read, a set)
    runs alone, in the order the threads get to it. Ctrl-C stops ``advance_to`` within a
    step: the trajectory then stands at the end of its last whole step (``time`` says
    where), and a later ``advance_to`` goes on from there as if it had not been stopped,
    unless a value was set in between.

    Examples
    --------
    >>> import kavrel
    >>> from kavrel.models import birth_death
    >>> stepper = kavrel.Stepper(birth_death(), seed=1)
    >>> at_5 = stepper.advance_to(5.0)
    >>> stepper["b"] = 0.0  # no births from here on
    >>> at_10 = stepper.advance_to(10.0)
    >>> stepper.time, stepper["X"] <= float(at_5[0])
    (10.0, True)
    """

    def __init__(
        self,
        model: Model | CompiledModel,
        *,
        seed: int | None = None,
        index: int = 0,
        start: float = 0.0,
        method: str = "auto",
        step: float | None = None,
        tolerance: float = DEFAULT_TOLERANCE,
        slow_scale: str = "auto",
    ) -> None:
        checked_step = None if step is None else _positive_number(step, "step")
        checked_method = _method(method, checked_step)
        checked_slow_scale = check_slow_scale(slow_scale, checked_method)
        checked_tolerance = check_tolerance(tolerance)
        checked_index = whole_argument(index, "index")
        if isinstance(start, bool) or not isinstance(start, numbers.Real) or not np.isfinite(start):
            raise ValueError(f"start must be a finite number, not {start!r}")
        self._compiled: CompiledModel = compiled_model(model)
        check_counts(self._compiled)
        self.seed: int = _seed(seed)
        self.method: str | None = checked_method
        self.step: float | None = checked_step
        self.tolerance: float = checked_tolerance
        self.slow_scale: str = checked_slow_scale
        self._species: dict[str, int] = {id_: i for i, id_ in enumerate(self._compiled.species_ids)}
        self._parameters: dict[str, int] = {
            id_: i for i, id_ in enumerate(self._compiled.parameter_ids)
        }
        self._outputs: dict[str, int] = {id_: i for i, id_ in enumerate(self._compiled.output_ids)}
        self._native_model: _runner.EnsembleModel = native_model(self._compiled)
        self._ruled: dict[str, bool] = {}  # by id: whether an assignment rule defines it
        self._native: _runner.Stepper = _runner.Stepper(
            self._native_model,
            self.seed,
            checked_index,
            float(start),
            step=checked_step,
            tolerance=checked_tolerance,
            method=checked_method or "auto",  # read only without a fixed step
            slow_scale=checked_slow_scale,
        )

    @property
    def time(self) -> float:
        """The trajectory's clock."""
        return self._native.time

    @property
    def output_ids(self) -> list[str]:
        """The ids of ``outputs()``: every species, then the rule variables."""
        return list(self._compiled.output_ids)

    def outputs(self) -> npt.NDArray[np.float64]:
        """The outputs now, in ``output_ids`` order (as a ``simulate`` sample)."""
        return self._native.outputs()

    def advance_to(self, time: float) -> npt.NDArray[np.float64]:
        """Advances the trajectory to ``time`` and returns the outputs there.

        Parameters
        ----------
        time : float
            Where to go: not before ``self.time``.

        Returns
        -------
        numpy.ndarray
            The outputs at ``time``, in ``output_ids`` order (as a ``simulate`` sample).

        Raises
        ------
        SimulationError
            A rate law is not finite, events keep triggering each other or assign an amount
            that is not finite, or a species that reactions change would hold 2^53 molecules
            or more.
        KeyboardInterrupt
            Ctrl-C: the trajectory stands at the end of its last whole step.
        """
        try:
            return self._native.advance_to(float(time))
        except RuntimeError as error:
            raise SimulationError(str(error)) from error

    def __getitem__(self, id_: str) -> float:
        if id_ in self._outputs:
            return float(self._native.outputs()[self._outputs[id_]])
        if id_ in self._parameters:
            return float(self._native.parameters[self._parameters[id_]])
        raise KeyError(
            f"{id_!r} is neither a species, a rule variable nor a parameter of the model"
        )

    def __setitem__(self, id_: str, value: float) -> None:
        number = float(value)
        if id_ in self._species:
            if not (np.isfinite(number) and number >= 0 and number == round(number)):
                raise ValueError(
                    f"the amount of {id_!r} must be a whole number of at least 0, not {value!r}"
                )
            self._refuse_rule_variable(id_, "species")
            self._native.set_amount(self._species[id_], number)
        elif id_ in self._parameters:
            self._refuse_rule_variable(id_, "parameter")
            self._native.set_parameter(self._parameters[id_], number)
        else:
            raise KeyError(f"{id_!r} is neither a species nor a parameter of the model")

    def _refuse_rule_variable(self, id_: str, kind: str) -> None:
        """``ValueError`` when an assignment rule defines ``id_``: its value would be the
        rule's again at once. A parameter that a rule defines is one of the outputs; a species
        that a rule defines is one whose output does not follow its amount (whatever the
        state: a rule never reads its own variable), so the answer is kept."""
        ruled = self._ruled.get(id_)
        if ruled is None:
            index = self._outputs.get(id_)
            ruled = index is not None
            if kind == "species" and index is not None:
                state = self._native.state
                parameters = self._native.parameters
                ruled = False
                amount = self._species[id_]  # its place in the state; ``index``: in the outputs
                for probe in (state[amount] + 1.0, state[amount] + 2.0):
                    state[amount] = probe
                    outputs = _runner.evaluate(
                        self._native_model, "outputs", self._native.time, state, parameters
                    )
                    ruled = ruled or bool(outputs[index] != probe)
            self._ruled[id_] = ruled
        if not ruled:
            return
        raise ValueError(
            f"{kind} {id_!r} is defined by rule {id_!r} (an assignment rule), which sets it at "
            "every instant: set what the rule reads instead"
        )

    def __repr__(self) -> str:
        kind = f"step {self.step!r}" if self.method is None else f"method {self.method!r}"
        return f"<kavrel.Stepper at time {self.time!r}, {kind}, seed {self.seed}>"
