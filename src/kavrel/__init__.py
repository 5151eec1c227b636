"""kavrel: stochastic simulation of chemical and biological reaction networks.

Describe a model as reactions with rate laws, and get a simulator::

    import kavrel

    model = kavrel.Model(
        species={"X": 100},
        parameters={"b": 0.1, "d": 0.11},
        reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
    )
    simulator = model.simulator()
    trajectory = simulator.run(0.0, 10.0, 0.1)

``Model.simulator`` generates C for the model's rate laws, compiles it once with the system C
compiler into a per-user cache, and builds the native constrained tau-leap simulator on it.
"""

from typing import TYPE_CHECKING

from ._bionetgen import read_bngl, read_net
from ._cache import clear_cache
from ._compiled import CompiledModel, EventLayout
from ._ensemble import Ensemble, EnsembleOutput, load
from ._errors import (
    ArchiveError,
    CompileError,
    EnsembleFormatError,
    EnsembleInterrupted,
    EnsembleTooLargeError,
    ExpressionError,
    ModelError,
    ModelWarning,
    SBMLWarning,
    SimulationError,
    UnsupportedModelError,
)
from ._first_passage import FirstPassage
from ._model import (
    Compartment,
    Event,
    Model,
    Parameter,
    RateRule,
    Reaction,
    Rule,
    Species,
    Stoichiometry,
)
from ._ode import OdeSolution, solve_ode
from ._scan import ScanResult, scan
from ._simulate import simulate
from ._stepper import Stepper
from ._units import in_file_units
from ._version import __version__

__all__ = [
    "ArchiveError",
    "ArchiveResults",
    "Compartment",
    "CompileError",
    "CompiledModel",
    "Ensemble",
    "EnsembleFormatError",
    "EnsembleInterrupted",
    "EnsembleOutput",
    "EnsembleTooLargeError",
    "Event",
    "EventLayout",
    "ExpressionError",
    "FirstPassage",
    "Model",
    "ModelError",
    "ModelWarning",
    "OdeSolution",
    "Parameter",
    "RateRule",
    "Reaction",
    "Rule",
    "SBMLWarning",
    "ScanResult",
    "SimulationError",
    "Species",
    "Stepper",
    "Stoichiometry",
    "UnsupportedModelError",
    "__version__",
    "clear_cache",
    "in_file_units",
    "load",
    "read_antimony",
    "read_bngl",
    "read_net",
    "read_sbml",
    "run_archive",
    "scan",
    "simulate",
    "solve_ode",
    "write_archive",
]


if TYPE_CHECKING:
    from ._antimony import read_antimony
    from ._combine import ArchiveResults, run_archive, write_archive
    from ._sbml_read import read_sbml


def __getattr__(name: str) -> object:
    # The SBML readers load libsbml, which costs a fifth of a second: only on first use.
    if name == "read_sbml":
        _load_sedml_first()
        from ._sbml_read import read_sbml

        return read_sbml
    if name == "read_antimony":
        _load_sedml_first()
        from ._antimony import read_antimony

        return read_antimony
    if name in ("run_archive", "write_archive", "ArchiveResults"):
        # Archives load libsedml and libcombine: only on first use.
        from . import _combine

        return getattr(_combine, name)
    raise AttributeError(f"module 'kavrel' has no attribute {name!r}")


def _load_sedml_first() -> None:
    # libsedml loaded after libsbml breaks libsbml's mathematics (their SWIG wrappers clash), so
    # where the archive extra is installed it comes first (36 ms, once).
    import contextlib
    import sys

    if "libsbml" not in sys.modules:
        with contextlib.suppress(ImportError):
            import libsedml  # noqa: F401


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
