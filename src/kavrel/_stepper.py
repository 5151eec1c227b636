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
    check_tolerance,
    compiled_model,
    native_model,
)

if TYPE_CHECKING:
    from ._model import Model

__all__ = ["Stepper"]


class Stepper:
    """One trajectory of ``model``, advanced to the times you choose.

    The same engine as ``kavrel.simulate``: rules, events and rate laws that read ``time`` are
    honoured, and the steps are chosen by ``method`` (``"auto"``, ``"ssa"`` or ``"tau-leap"``)
    with ``tolerance``, or are fixed leaps of length ``step``. The trajectory is trajectory
    ``index`` of ``seed`` (drawn from the operating system when None, and kept in ``seed``):
    advancing to the sample times of a ``simulate`` call with the same settings reproduces its
    trajectory ``index`` exactly, as long as no value is set in between.

    Read a species amount, a parameter value or a rule output with ``stepper["X"]``; set an
    amount or a parameter with ``stepper["X"] = 10``::

        stepper = kavrel.Stepper(model, seed=1)
        stepper.advance_to(5.0)
        stepper["k"] = 0.0
        stepper.advance_to(10.0)
        print(stepper.time, stepper["X"])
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
    ) -> None:
        checked_step = None if step is None else _positive_number(step, "step")
        checked_method = _method(method, checked_step)
        checked_tolerance = check_tolerance(tolerance)
        if isinstance(index, bool) or not isinstance(index, numbers.Integral) or index < 0:
            raise ValueError(f"index must be a whole number of at least 0, not {index!r}")
        if isinstance(start, bool) or not isinstance(start, numbers.Real) or not np.isfinite(start):
            raise ValueError(f"start must be a finite number, not {start!r}")
        self._compiled: CompiledModel = compiled_model(model)
        check_counts(self._compiled)
        self.seed: int = _seed(seed)
        self.method: str | None = checked_method
        self.step: float | None = checked_step
        self.tolerance: float = checked_tolerance
        self._species: dict[str, int] = {id_: i for i, id_ in enumerate(self._compiled.species_ids)}
        self._parameters: dict[str, int] = {
            id_: i for i, id_ in enumerate(self._compiled.parameter_ids)
        }
        self._outputs: dict[str, int] = {id_: i for i, id_ in enumerate(self._compiled.output_ids)}
        self._native: _runner.Stepper = _runner.Stepper(
            native_model(self._compiled),
            self.seed,
            int(index),
            float(start),
            step=checked_step,
            tolerance=checked_tolerance,
            method=checked_method or "auto",  # read only without a fixed step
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
        """Advances the trajectory to ``time`` (not before ``self.time``) and returns the
        outputs there. Raises ``SimulationError`` when a rate law is not finite or events
        keep triggering each other."""
        try:
            self._native.advance_to(float(time))
        except RuntimeError as error:
            raise SimulationError(str(error)) from error
        return self.outputs()

    def __getitem__(self, id_: str) -> float:
        if id_ in self._outputs:
            return float(self.outputs()[self._outputs[id_]])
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
            self._native.set_amount(self._species[id_], number)
        elif id_ in self._parameters:
            self._native.set_parameter(self._parameters[id_], number)
        else:
            raise KeyError(f"{id_!r} is neither a species nor a parameter of the model")

    def __repr__(self) -> str:
        kind = f"step {self.step!r}" if self.method is None else f"method {self.method!r}"
        return f"<kavrel.Stepper at time {self.time!r}, {kind}, seed {self.seed}>"
