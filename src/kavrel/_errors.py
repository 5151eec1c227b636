"""kavrel's exception classes: each subclasses the builtin exception that fits."""

from __future__ import annotations

from typing import Any

__all__ = [
    "ArchiveError",
    "CompileError",
    "EnsembleFormatError",
    "EnsembleInterrupted",
    "EnsembleTooLargeError",
    "ExpressionError",
    "ModelError",
    "ModelWarning",
    "SBMLWarning",
    "SimulationError",
    "UnsupportedModelError",
]


class ModelError(ValueError):
    """A model is invalid: the message names the element and what is wrong with it."""


class UnsupportedModelError(ModelError):
    """A model uses a feature that kavrel cannot simulate."""


class ModelWarning(UserWarning):
    """A model is simulated other than exactly as written: for example, an initial amount that
    is not a whole number of molecules starts at the nearest one."""


class SBMLWarning(ModelWarning):
    """Reading SBML or Antimony met something worth knowing: libsbml's warnings, and what kavrel
    changed or read in a particular way (a rounded amount, a unit conversion, a split reversible
    reaction, a compartment without a size)."""


class ExpressionError(ModelError):
    """An expression of the rate-law language cannot be read or is used wrongly.

    ``expression`` is the text, ``column`` the position of the fault counted from 1 (``None``
    when the fault is not at one place), and ``detail`` what is wrong, without the text.
    """

    def __init__(
        self, message: str, expression: str, column: int | None = None, detail: str | None = None
    ) -> None:
        super().__init__(message)
        self.expression = expression
        self.column = column
        self.detail = message if detail is None else detail


class CompileError(RuntimeError):
    """The C compiler is missing or failed to compile a model library.

    ``command`` is the command that was run (empty when the compiler was not found) and
    ``output`` what the compiler wrote.
    """

    def __init__(self, message: str, command: list[str] | None = None, output: str = "") -> None:
        super().__init__(message)
        self.command = list(command or [])
        self.output = output


class SimulationError(RuntimeError):
    """A simulation failed while it ran (for example, events that keep triggering each other).

    The message is the first failure of any of the runner's threads; the others stopped. When
    a trajectory of ``kavrel.simulate`` failed, the message names it and its amounts, and
    ``partial`` is the ensemble of the trajectories before it (those with lower indices, as
    ``simulate`` with that many trajectories and the same seed gives them); else ``partial``
    is None.
    """

    def __init__(self, message: str, partial: Any = None) -> None:
        super().__init__(message)
        self.partial = partial


class EnsembleInterrupted(KeyboardInterrupt):
    """``kavrel.simulate`` was interrupted (Ctrl-C): every thread has stopped.

    ``ensemble`` holds the statistics (and kept trajectories) of the trajectories that had
    finished by then; its ``n`` says how many. Catch it as ``KeyboardInterrupt``::

        try:
            ensemble = kavrel.simulate(model, times, trajectories=10**7)
        except kavrel.EnsembleInterrupted as interrupted:
            ensemble = interrupted.ensemble
    """

    def __init__(self, message: str, ensemble: Any) -> None:
        super().__init__(message)
        self.ensemble = ensemble


class EnsembleFormatError(ValueError):
    """A file given to ``kavrel.load`` is not an ensemble saved by ``Ensemble.save``: another
    kind of file, not a regular file (a FIFO, a device, a folder), or a truncated or damaged
    one. The message names the file and what is wrong."""


class EnsembleTooLargeError(MemoryError):
    """Keeping the trajectories of an ensemble, or its statistics over many sample times,
    would need more memory than is available.

    Raised before anything runs; the message says how much was asked for and how much there is.
    """


class ArchiveError(ValueError):
    """A COMBINE archive or SED-ML file cannot be run as written: a missing file or model, an
    invalid SED-ML file, an XPath that selects nothing, an algorithm that kavrel does not run
    under the substitution policy, or a task that failed. The message names the file, the
    element and what is wrong."""
