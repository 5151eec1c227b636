"""Simulation experiments as modellers share them: SED-ML files and COMBINE archives.

``run_archive`` (and ``kavrel run -i ARCHIVE -o FOLDER``) reads a COMBINE archive (``.omex``,
with python-libcombine) or a plain SED-ML file whose models lie beside it, reads each SED-ML
document with python-libsedml, runs its tasks through kavrel's public functions
(``read_sbml``/``read_antimony``, ``simulate``, ``scan``, ``solve_ode``) and computes its data
generators, reports and plots.

What is run
-----------
- Models: SBML (``urn:sedml:language:sbml...``) and Antimony (a language naming antimony),
  from the archive only (a URL or a repository URN is refused), or another model of the same
  document (``source="#id"`` or its id). Changes are applied to the model's XML before it is
  read: ``changeAttribute`` by XPath, ``computeChange`` (its variables read the attribute
  values of the model as written), ``addXML``, ``removeXML`` and ``changeXML``.
- Simulations: ``uniformTimeCourse``; its algorithm by KiSAO term through ``KISAO_METHODS``
  and the substitution policy (``SUBSTITUTION_POLICY_VARIABLE``); algorithm parameters in
  ``KISAO_PARAMETERS``.
- Tasks: ``task``, and ``repeatedTask`` over one sub-task with ranges (uniform, vector,
  functional) and ``setValue`` changes of parameters, species or compartments. Stochastic
  replicates (a repeated task with no changes) run as one native ensemble of every
  replicate; a stochastic scan runs through ``kavrel.scan``; a deterministic one solves the
  rate equations at each point. A repeated task that does not reset the model (``resetModel``
  false) is refused: every kavrel run starts from the model's initial state.
- Values are reported in the units of the model's file (``kavrel.in_file_units``).

Shapes: a variable of a plain task with one run is a vector over the output times; with
``R`` runs (the ``number of runs`` parameter, or the iterations of a repeated task) it is an
``(R, T)`` array, reduced over the runs by a Level 1 Version 4 ``dimensionTerm`` (mean,
standard deviation (ddof = 1), standard error, variance, minimum, maximum, sum, count, length,
median, product; the NaN-ignoring terms are the same, as a run holds no NaN). Mean, standard
deviation, standard error, variance, minimum, maximum, sum, count and length of stochastic
replicates come from the ensemble's streaming statistics; the others, and variables read
replicate by replicate, keep every trajectory (its memory checked before the run).

Outputs (``FOLDER``)
--------------------
- ``reports.h5``: one dataset per report and plot at ``<SED-ML location>/<output id>``, of
  shape ``(data sets, ...)`` (NaN-padded where data sets differ in shape), with the
  attributes ``_type`` (``SedReport``, ``SedPlot2D``, ``SedPlot3D``), ``uri``, ``sedmlId``,
  ``sedmlName``, ``sedmlDataSetIds``, ``sedmlDataSetLabels``, ``sedmlDataSetNames``,
  ``sedmlDataSetDataTypes`` and ``sedmlDataSetShapes``; each SED-ML location is a group
  with the attributes ``uri`` and ``combineArchiveLocation``.
- ``<location>/<report id>.csv``: one column per data set (its id as header); a report
  over repeats has a first column ``repeat``.
- ``<location>/<plot id>.png`` and ``.pdf`` for each ``plot2D`` and ``plot3D`` (with the plot
  extra).
- ``log.json``: the run's status, and for each document its tasks (status, duration in
  seconds, algorithm, method, substitution, seed, trajectories, warnings, error) and outputs.

Every file is written atomically (``kavrel._files``). When any task or output fails, no
report, table or plot is written (a ``reports.h5`` that kavrel wrote earlier in the folder
is removed, so none is mistaken for this run's), the log says which failed and why, and
``ArchiveError`` is raised with the first failure.
"""

from __future__ import annotations

import json
import math
import os
import re
import sys
import time
import warnings
import zipfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import ArchiveError, ModelError
from ._extras import import_extra
from ._files import is_recorded, open_regular, write_atomically
from ._model import Model
from ._ode import solve_ode
from ._scan import scan
from ._simulate import simulate
from ._units import in_file_units

__all__ = [
    "DEFAULT_POLICY",
    "KISAO_METHODS",
    "KISAO_PARAMETERS",
    "POLICIES",
    "SUBSTITUTION_POLICY_VARIABLE",
    "ArchiveResults",
    "Curve",
    "Output",
    "TaskRecord",
    "run_archive",
    "write_archive",
]

FloatArray = npt.NDArray[np.float64]

# The substitution policies of the simulators' command-line convention, from the strictest;
# an algorithm runs when its entry's level in KISAO_METHODS is at most the policy's.
POLICIES = (
    "NONE",
    "SAME_METHOD",
    "SAME_MATH",
    "SIMILAR_APPROXIMATIONS",
    "DISTINCT_APPROXIMATIONS",
    "DISTINCT_SCALES",
    "SAME_VARIABLES",
    "SIMILAR_VARIABLES",
    "SAME_FRAMEWORK",
    "ANY",
)
SUBSTITUTION_POLICY_VARIABLE = "ALGORITHM_SUBSTITUTION_POLICY"
DEFAULT_POLICY = "SIMILAR_VARIABLES"  # the convention's recommended default

_NONE, _SAME_METHOD, _SAME_MATH, _SIMILAR = 0, 1, 2, 3
_SSA = "stochastic"


@dataclass(frozen=True)
class _Method:
    name: str  # the term's name in KiSAO
    kind: str  # "stochastic" (kavrel.simulate) or "ode" (kavrel.solve_ode)
    method: str  # simulate's method or solve_ode's
    level: int  # the least policy (index into POLICIES) under which it runs so


# KiSAO algorithm terms and what kavrel runs for each. Level NONE: kavrel runs the method the
# term names; SAME_MATH: another algorithm for the same process (every exact stochastic
# simulation algorithm samples the same distribution of trajectories); SIMILAR_APPROXIMATIONS:
# a method making approximations of the same kind (another ODE integrator, another leap).
# fmt: off
KISAO_METHODS: dict[str, _Method] = {
    "KISAO:0000029": _Method("Gillespie direct algorithm", _SSA, "ssa", _NONE),
    "KISAO:0000027": _Method("Gibson-Bruck next reaction algorithm", _SSA, "ssa", _SAME_MATH),
    "KISAO:0000015": _Method("Gillespie first reaction algorithm", _SSA, "ssa", _SAME_MATH),
    "KISAO:0000038": _Method("sorting stochastic simulation algorithm", _SSA, "ssa", _SAME_MATH),
    "KISAO:0000329": _Method(
        "constant-time kinetic Monte Carlo algorithm", _SSA, "ssa", _SAME_MATH),
    "KISAO:0000241": _Method("Gillespie-like method", _SSA, "ssa", _SAME_MATH),
    "KISAO:0000039": _Method("tau-leaping method", _SSA, "tau-leap", _NONE),
    "KISAO:0000046": _Method("trapezoidal tau-leaping method", _SSA, "tau-leap", _SAME_METHOD),
    "KISAO:0000040": _Method("Poisson tau-leaping method", _SSA, "tau-leap", _SIMILAR),
    "KISAO:0000045": _Method("implicit tau-leaping method", _SSA, "tau-leap", _SIMILAR),
    "KISAO:0000074": _Method("binomial tau-leaping method", _SSA, "tau-leap", _SIMILAR),
    "KISAO:0000081": _Method("estimated midpoint tau-leaping method", _SSA, "tau-leap", _SIMILAR),
    "KISAO:0000084": _Method("nonnegative Poisson tau-leaping method", _SSA, "tau-leap", _SIMILAR),
    "KISAO:0000351": _Method("multinomial tau-leaping method", _SSA, "tau-leap", _SIMILAR),
    "KISAO:0000352": _Method("hybrid method", _SSA, "auto", _NONE),
    "KISAO:0000048": _Method(
        "adaptive explicit-implicit tau-leaping method", _SSA, "auto", _SIMILAR),
    "KISAO:0000231": _Method("Pahle hybrid method", _SSA, "auto", _SIMILAR),
    "KISAO:0000088": _Method("LSODA", "ode", "LSODA", _NONE),
    "KISAO:0000089": _Method("LSODAR", "ode", "LSODA", _SAME_METHOD),
    "KISAO:0000094": _Method("Livermore solver", "ode", "LSODA", _SAME_METHOD),
    "KISAO:0000071": _Method("LSODE", "ode", "LSODA", _SIMILAR),
    "KISAO:0000019": _Method("CVODE", "ode", "LSODA", _SIMILAR),
    "KISAO:0000496": _Method("CVODES", "ode", "LSODA", _SIMILAR),
    "KISAO:0000433": _Method("CVODE-like method", "ode", "LSODA", _SIMILAR),
    "KISAO:0000535": _Method("VODE", "ode", "LSODA", _SIMILAR),
    "KISAO:0000280": _Method("Adams-Moulton method", "ode", "LSODA", _SIMILAR),
    "KISAO:0000288": _Method("backward differentiation formula", "ode", "BDF", _NONE),
    "KISAO:0000304": _Method("Radau method", "ode", "Radau", _NONE),
    "KISAO:0000087": _Method("Dormand-Prince method", "ode", "RK45", _NONE),
    "KISAO:0000435": _Method("embedded Runge-Kutta 5(4) method", "ode", "RK45", _SAME_METHOD),
    "KISAO:0000302": _Method("embedded Runge-Kutta method", "ode", "RK45", _SAME_METHOD),
    "KISAO:0000064": _Method("Runge-Kutta based method", "ode", "RK45", _SAME_METHOD),
    "KISAO:0000436": _Method("Dormand-Prince 8(5,3) method", "ode", "DOP853", _NONE),
    "KISAO:0000086": _Method("Fehlberg method", "ode", "RK45", _SIMILAR),
    "KISAO:0000032": _Method("explicit fourth-order Runge-Kutta method", "ode", "RK45", _SIMILAR),
    "KISAO:0000030": _Method("Euler forward method", "ode", "RK45", _SIMILAR),
}
# fmt: on

# Under ANY, a term kavrel does not know runs as the rate equations.
_ANY_METHOD = _Method("", "ode", "LSODA", len(POLICIES) - 1)

# KiSAO algorithm parameters that kavrel honours, and what each sets.
KISAO_PARAMETERS: dict[str, str] = {
    "KISAO:0000488": "seed",  # seed: simulate's seed
    "KISAO:0000498": "trajectories",  # number of runs
    "KISAO:0000209": "rtol",  # relative tolerance (ODE)
    "KISAO:0000211": "atol",  # absolute tolerance (ODE), in the file's units
    "KISAO:0000467": "max_step",  # maximum step size (ODE)
    "KISAO:0000483": "step",  # step size: fixed leaps (stochastic), the largest step (ODE)
    "KISAO:0000228": "tolerance",  # tau-leaping epsilon: the leaps' bound
}

# The largest file read from an archive (unpacked), as kavrel reads model files.
MAX_ENTRY_BYTES = 100 << 20

# solve_ode's tolerances where the archive gives none; atol is in the file's units.
DEFAULT_RTOL = 1e-6
DEFAULT_ATOL = 1e-9

# Level 1 Version 4 aggregation terms over runs: the statistic each computes.
_AGGREGATES = {
    "KISAO:0000825": "mean",
    "KISAO:0000841": "mean",
    "KISAO:0000826": "std",
    "KISAO:0000842": "std",
    "KISAO:0000827": "sem",
    "KISAO:0000843": "sem",
    "KISAO:0000858": "var",
    "KISAO:0000859": "var",
    "KISAO:0000828": "max",
    "KISAO:0000830": "max",
    "KISAO:0000829": "min",
    "KISAO:0000840": "min",
    "KISAO:0000844": "sum",
    "KISAO:0000845": "sum",
    "KISAO:0000852": "count",
    "KISAO:0000853": "count",
    "KISAO:0000854": "count",
    "KISAO:0000855": "count",
    "KISAO:0000856": "median",
    "KISAO:0000857": "median",
    "KISAO:0000846": "product",
    "KISAO:0000847": "product",
}
# Those that the streaming statistics of an ensemble give without its trajectories.
_STREAMING = frozenset({"mean", "std", "sem", "var", "min", "max", "sum", "count"})

_SEDML_FORMAT = re.compile(r"combine\.specifications/sed-?ml", re.IGNORECASE)
_SBML_NAMESPACE = "http://www.sbml.org/sbml/level"
_TARGET = re.compile(
    r"(?:sbml:|\*:)?(species|parameter|compartment|reaction)\s*\[\s*@id\s*=\s*(['\"])(.+?)\2\s*\]"
    r"(?:/@([A-Za-z_][\w-]*))?\s*\Z"
)
_TIME_SYMBOL = "urn:sedml:symbol:time"


# ---------------------------------------------------------------------------------------------
# Results


@dataclass(frozen=True)
class Curve:
    """One curve of a ``plot2D`` (``z`` is None) or surface of a ``plot3D``: the ids of its
    data generators, its name and whether each axis is logarithmic."""

    id: str
    name: str
    x: str
    y: str
    z: str | None = None
    log: tuple[bool, ...] = (False, False)


@dataclass(frozen=True, eq=False)
class Output:
    """A report or a plot's data: ``id`` is ``"<SED-ML location>/<output id>"``, ``kind``
    ``"SedReport"``, ``"SedPlot2D"`` or ``"SedPlot3D"``; ``data`` has shape
    ``(len(data_set_ids), ...)``, row ``i`` the values of data set ``i`` (a report's data
    sets; a plot's data generators), NaN-padded where data sets differ in shape. ``curves``
    are a plot's (empty for a report)."""

    id: str
    kind: str
    name: str
    data_set_ids: tuple[str, ...]
    labels: tuple[str, ...]
    names: tuple[str, ...]
    data: FloatArray
    shapes: tuple[tuple[int, ...], ...]
    curves: tuple[Curve, ...] = ()

    def __getitem__(self, data_set: str) -> FloatArray:
        """The values of one data set, in its own shape."""
        if data_set not in self.data_set_ids:
            raise KeyError(f"{self.id}: no data set {data_set!r}; it has {self.data_set_ids}")
        row = self.data_set_ids.index(data_set)
        shape = self.shapes[row]
        padded = (1,) * (self.data.ndim - 1 - len(shape)) + shape
        index: tuple[Any, ...] = (row, *(slice(0, n) for n in padded))
        return np.asarray(self.data[index]).reshape(shape)


@dataclass
class TaskRecord:
    """What the log says of one task: ``status`` is ``"SUCCEEDED"``, ``"FAILED"`` or
    ``"SKIPPED"`` (not run: an earlier failure ended the document), ``duration`` in
    seconds."""

    location: str
    id: str
    status: str = "SKIPPED"
    duration: float = 0.0
    algorithm: str | None = None
    method: str | None = None
    substitution: str | None = None
    seed: int | None = None
    trajectories: int | None = None
    warnings: list[str] = field(default_factory=list)
    error: str | None = None


@dataclass(frozen=True, eq=False)
class ArchiveResults:
    """The results of ``run_archive``: ``reports`` and ``plots`` by ``"<location>/<id>"``,
    and the record of every task."""

    reports: dict[str, Output]
    plots: dict[str, Output]
    tasks: tuple[TaskRecord, ...]

    def __getitem__(self, output: str) -> Output:
        """A report or plot by ``"<location>/<id>"``."""
        if output in self.reports:
            return self.reports[output]
        if output in self.plots:
            return self.plots[output]
        raise KeyError(
            f"no report or plot {output!r}; there are {sorted({*self.reports, *self.plots})}"
        )


# ---------------------------------------------------------------------------------------------
# Reading the archive


def _modules() -> tuple[Any, Any]:
    needed = "kavrel.run_archive"
    if "libsedml" not in sys.modules and "libsbml" in sys.modules:
        # libsedml's SWIG wrapper, loaded after libsbml's, turns libsbml's ASTNode.getType into
        # an opaque pointer, and every later read of SBML mathematics fails: refused first.
        raise ImportError(
            "kavrel's archives need libsedml loaded before libsbml, and this process loaded "
            "libsbml first (loading libsedml now would break libsbml's mathematics); run "
            "archives in a fresh process, or import libsedml before libsbml or kavrel.read_sbml"
        )
    libsedml = import_extra(
        "libsedml", needed_by=needed, package="python-libsedml", extra="combine"
    )
    etree = import_extra("lxml.etree", needed_by=needed, package="lxml", extra="combine")
    return libsedml, etree


class _Source:
    """The files of an archive or of a SED-ML file's folder, read by location."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.archive: Any = None
        self.sizes: dict[str, int] = {}
        self.folder: Path | None = None
        self.documents: list[str] = []
        if path.suffix.lower() in (".sedml", ".xml") and not _is_zip(path):
            self.folder = path.parent
            self.documents = [path.name]
            return
        libcombine = import_extra(
            "libcombine",
            needed_by="kavrel.run_archive",
            package="python-libcombine",
            extra="combine",
        )
        if not _is_zip(path):
            raise ArchiveError(f"{path}: not a COMBINE archive (a zip file) nor a SED-ML file")
        try:
            with zipfile.ZipFile(path) as listing:
                self.sizes = {_location(i.filename): i.file_size for i in listing.infolist()}
        except zipfile.BadZipFile as error:
            raise ArchiveError(f"{path}: not a readable COMBINE archive: {error}") from None
        self.archive = libcombine.CombineArchive()
        if not self.archive.initializeFromArchive(str(path)):
            raise ArchiveError(f"{path}: the COMBINE archive cannot be read (no valid manifest)")
        manifest = self.archive.getManifest()
        contents = [manifest.getContent(i) for i in range(manifest.getNumContents())]
        sedml = [c for c in contents if _SEDML_FORMAT.search(c.getFormat() or "")]
        masters = [c for c in sedml if c.isSetMaster() and c.getMaster()]
        self.documents = [_location(c.getLocation()) for c in masters or sedml]
        if not self.documents:
            raise ArchiveError(f"{path}: the archive's manifest lists no SED-ML file")

    def read(self, location: str, what: str) -> str:
        """The text of the file at ``location`` (relative to the archive's root)."""
        if self.archive is not None:
            if self.archive.getEntryByLocation(location) is None:
                raise ArchiveError(f"{self.path}: {what}: the archive holds no file {location!r}")
            if self.sizes.get(location, 0) > MAX_ENTRY_BYTES:
                raise ArchiveError(
                    f"{self.path}: {what}: {location!r} is over {MAX_ENTRY_BYTES >> 20} MB "
                    f"unpacked ({self.sizes[location]} bytes)"
                )
            return str(self.archive.extractEntryToString(location))
        assert self.folder is not None
        try:
            with open_regular(self.folder / location) as stream:
                return stream.read().decode("utf-8")
        except FileNotFoundError:
            raise ArchiveError(
                f"{self.path}: {what}: no file {location!r} beside the SED-ML file"
            ) from None
        except (OSError, UnicodeDecodeError) as error:
            raise ArchiveError(
                f"{self.path}: {what}: {location!r} cannot be read: {error}"
            ) from None


def _is_zip(path: Path) -> bool:
    try:
        with open_regular(path) as stream:
            return stream.read(4) == b"PK\x03\x04"
    except FileNotFoundError:
        raise ArchiveError(f"{path}: no such file") from None
    except OSError as error:
        raise ArchiveError(f"{path}: cannot be read: {error.strerror or error}") from None


def _location(text: str) -> str:
    """An archive location without its leading ``./``."""
    return str(PurePosixPath(text.strip())).removeprefix("./").lstrip("/")


def _resolve(base: str, source: str, what: str) -> str:
    """``source`` relative to the folder of the document at ``base``, kept inside the archive."""
    if re.match(r"\A[A-Za-z][A-Za-z0-9+.-]*:", source):
        raise ArchiveError(
            f"{what}: source {source!r} is not a file of the archive (kavrel reads models "
            f"from the archive only)"
        )
    parts: list[str] = []
    for part in (*PurePosixPath(base).parent.parts, *PurePosixPath(source).parts):
        if part in ("", "."):
            continue
        if part == "..":
            if not parts:
                raise ArchiveError(f"{what}: source {source!r} lies outside the archive")
            parts.pop()
        elif part == "/":
            raise ArchiveError(f"{what}: source {source!r} is an absolute path")
        else:
            parts.append(part)
    return "/".join(parts)


# ---------------------------------------------------------------------------------------------
# Mathematics of SED-ML (MathML read by libsedml), over numpy arrays

_FUNCTIONS: dict[str, Callable[..., Any]] = {
    "exp": np.exp, "ln": np.log, "abs": np.abs, "floor": np.floor, "ceiling": np.ceil,
    "sin": np.sin, "cos": np.cos, "tan": np.tan, "arcsin": np.arcsin, "arccos": np.arccos,
    "arctan": np.arctan, "sinh": np.sinh, "cosh": np.cosh, "tanh": np.tanh,
    "factorial": lambda x: np.vectorize(math.gamma)(np.asarray(x) + 1.0),
}  # fmt: skip
_RELATIONS: dict[str, Callable[[Any, Any], Any]] = {
    "gt": np.greater, "lt": np.less, "geq": np.greater_equal, "leq": np.less_equal,
    "eq": np.equal, "neq": np.not_equal,
}  # fmt: skip
# Functions over a whole vector (Level 1 Versions 1-3): one value.
_VECTOR_FUNCTIONS: dict[str, Callable[[Any], Any]] = {
    "min": np.min, "max": np.max, "sum": np.sum, "product": np.prod,
    "count": lambda x: float(np.size(x)), "mean": np.mean,
}  # fmt: skip
_CONSTANTS = {
    "pi": math.pi,
    "exponentiale": math.e,
    "true": 1.0,
    "false": 0.0,
    "avogadro": 6.02214076e23,
}


def _evaluate(node: Any, values: Mapping[str, Any], what: str) -> Any:
    """The value of libsedml's AST ``node`` with ``values`` for its names (arrays broadcast)."""
    if node is None:
        raise ArchiveError(f"{what}: its math is missing or cannot be read")
    children = [node.getChild(i) for i in range(node.getNumChildren())]
    if node.isNumber():
        return float(node.getValue())
    name = node.getName()
    if node.isOperator():
        args = [_evaluate(child, values, what) for child in children]
        operator = node.getCharacter()
        if operator == "+":
            return sum(args[1:], args[0]) if args else 0.0
        if operator == "*":
            product: Any = 1.0
            for arg in args:
                product = product * arg
            return product
        if operator == "-":
            return -args[0] if len(args) == 1 else args[0] - args[1]
        if operator == "/":
            with np.errstate(divide="ignore", invalid="ignore"):
                return np.divide(args[0], args[1])
        if operator == "^":
            return np.power(args[0], args[1])
    if node.isConstant() and name in _CONSTANTS:
        return _CONSTANTS[name]
    if node.isName():
        if name not in values:
            raise ArchiveError(
                f"{what}: its math reads {name!r}, which is none of its variables or parameters"
            )
        return values[name]
    if name in _VECTOR_FUNCTIONS and len(children) == 1 and children[0].isName():
        return _VECTOR_FUNCTIONS[name](_evaluate(children[0], values, what))
    args = [_evaluate(child, values, what) for child in children]
    if name in _FUNCTIONS and len(args) == 1:
        return _FUNCTIONS[name](args[0])
    if name in ("sqrt", "root"):
        return np.power(args[-1], 1.0 / args[0]) if len(args) == 2 else np.sqrt(args[0])
    if name in ("log", "log10"):
        return np.log(args[-1]) / np.log(args[0]) if len(args) == 2 else np.log10(args[0])
    if name in ("power", "pow") and len(args) == 2:
        return np.power(args[0], args[1])
    if name in ("max", "min") and args:
        reduce = np.maximum if name == "max" else np.minimum
        result = args[0]
        for arg in args[1:]:
            result = reduce(result, arg)
        return result
    if name in _RELATIONS and len(args) == 2:
        return _RELATIONS[name](args[0], args[1]).astype(np.float64)
    if name in ("and", "or", "xor") and args:
        combine = {"and": np.logical_and, "or": np.logical_or, "xor": np.logical_xor}[name]
        result = np.asarray(args[0], dtype=bool)
        for arg in args[1:]:
            result = combine(result, np.asarray(arg, dtype=bool))
        return result.astype(np.float64)
    if name == "not" and len(args) == 1:
        return np.logical_not(np.asarray(args[0], dtype=bool)).astype(np.float64)
    if node.isPiecewise() and args:
        pieces = list(zip(args[0::2], args[1::2], strict=False))
        result = args[-1] if len(args) % 2 else np.nan
        for value, condition in reversed(pieces):
            result = np.where(np.asarray(condition, dtype=bool), value, result)
        return result
    raise ArchiveError(
        f"{what}: its math uses {name or 'an operation'!r}, which kavrel does not compute"
    )


def _parameters(element: Any) -> dict[str, float]:
    return {
        p.getId(): float(p.getValue())
        for p in (element.getParameter(i) for i in range(element.getNumParameters()))
    }


# ---------------------------------------------------------------------------------------------
# Models and their changes


@dataclass
class _ModelEntry:
    text: str
    language: str
    model: Model


def _namespaces(document: Any, element: Any, root: Any) -> dict[str, str]:
    """XPath prefixes: the document's and the element's, with every SBML namespace read as
    the model's own (SED-ML files often declare another SBML level's)."""
    mapping: dict[str, str] = {}
    for source in (document.getNamespaces(), element.getNamespaces()):
        if source is None:
            continue
        for i in range(source.getLength()):
            prefix, uri = source.getPrefix(i), source.getURI(i)
            if prefix:
                mapping[prefix] = uri
    model_namespace = root.nsmap.get(None) or ""
    for prefix, uri in list(mapping.items()):
        if uri.startswith(_SBML_NAMESPACE) and model_namespace.startswith(_SBML_NAMESPACE):
            mapping[prefix] = model_namespace
    if "sbml" not in mapping and model_namespace:
        mapping["sbml"] = model_namespace
    return mapping


def _select(tree: Any, xpath: str, namespaces: Mapping[str, str], what: str) -> list[Any]:
    _, etree = _modules()
    try:
        found = tree.xpath(xpath, namespaces=dict(namespaces))
    except etree.XPathError as error:
        raise ArchiveError(f"{what}: XPath {xpath!r} cannot be read: {error}") from None
    if not isinstance(found, list) or not found:
        raise ArchiveError(f"{what}: XPath {xpath!r} selects nothing in the model")
    return found


def _split_attribute(xpath: str) -> tuple[str, str | None]:
    match = re.search(r"/@([A-Za-z_][\w:-]*)\s*\Z", xpath)
    return (xpath[: match.start()], match.group(1)) if match else (xpath, None)


def _fragment(change: Any, namespace: str, what: str) -> list[Any]:
    libsedml, etree = _modules()
    node = change.getNewXML()
    if node is None:
        raise ArchiveError(f"{what}: it has no newXML")
    text = libsedml.XMLNode.convertXMLNodeToString(node)
    wrapped = f'<kavrel-fragment xmlns="{namespace}">{text}</kavrel-fragment>'
    try:
        holder = etree.fromstring(wrapped.encode(), _parser())
    except etree.XMLSyntaxError as error:
        raise ArchiveError(f"{what}: its newXML is not XML: {error}") from None
    return list(holder)


def _parser() -> Any:
    _, etree = _modules()
    return etree.XMLParser(resolve_entities=False, no_network=True, huge_tree=False)


def _attribute_value(element: Any, what: str) -> float:
    """The value that a model element's attributes give it (for computeChange's variables)."""
    for attribute in ("value", "initialAmount", "initialConcentration", "size"):
        if element.get(attribute) is not None:
            try:
                return float(element.get(attribute))
            except ValueError:
                break
    raise ArchiveError(f"{what}: the element it reads has no numeric value")


def _apply_changes(tree: Any, document: Any, model: Any, what: str) -> None:
    libsedml, _ = _modules()
    root = tree.getroot()
    namespace = root.nsmap.get(None) or ""
    for i in range(model.getNumChanges()):
        change = model.getChange(i)
        target = change.getTarget()
        where = f"{what}: change {i + 1} (target {target!r})"
        namespaces = _namespaces(document, change, root)
        code = change.getTypeCode()
        if code in (libsedml.SEDML_CHANGE_ATTRIBUTE, libsedml.SEDML_CHANGE_COMPUTECHANGE):
            path, attribute = _split_attribute(target)
            if attribute is None:
                raise ArchiveError(f"{where}: the target names no attribute (…/@name)")
            elements = _select(tree, path, namespaces, where)
            if code == libsedml.SEDML_CHANGE_ATTRIBUTE:
                value = change.getNewValue()
            else:
                values: dict[str, Any] = _parameters(change)
                for j in range(change.getNumVariables()):
                    variable = change.getVariable(j)
                    found = _select(tree, variable.getTarget(), namespaces, where)
                    values[variable.getId()] = _attribute_value(found[0], where)
                value = repr(float(_evaluate(change.getMath(), values, where)))
            for element in elements:
                element.set(attribute, value)
        elif code == libsedml.SEDML_CHANGE_REMOVEXML:
            for element in _select(tree, target, namespaces, where):
                parent = element.getparent()
                if parent is None:
                    raise ArchiveError(f"{where}: removeXML cannot remove the document's root")
                parent.remove(element)
        elif code in (libsedml.SEDML_CHANGE_ADDXML, libsedml.SEDML_CHANGE_CHANGEXML):
            for element in _select(tree, target, namespaces, where):
                new = _fragment(change, namespace, where)
                if code == libsedml.SEDML_CHANGE_ADDXML:
                    element.extend(new)
                    continue
                parent = element.getparent()
                if parent is None:
                    raise ArchiveError(f"{where}: changeXML cannot replace the document's root")
                position = parent.index(element)
                parent.remove(element)
                for offset, node in enumerate(new):
                    parent.insert(position + offset, node)
        else:
            raise ArchiveError(f"{where}: a change of a kind kavrel does not apply")


# ---------------------------------------------------------------------------------------------
# One SED-ML document


@dataclass
class _TaskData:
    """A task's results, in the file's units: ``runs`` rows per output."""

    times: FloatArray
    runs: int
    model: Model
    per_run: dict[str, FloatArray] | None = None  # (runs, T) by output
    statistics: dict[str, dict[str, FloatArray]] | None = None  # (T,) by statistic and output
    points: list[dict[str, float]] = field(default_factory=list)  # a scan's values, by run


@dataclass
class _Algorithm:
    kisao: str
    entry: _Method
    substitution: str | None
    settings: dict[str, Any]  # ints for seed and trajectories, floats for the others
    notes: list[str]


class _Document:
    def __init__(self, source: _Source, location: str, policy: str, threads: int | None) -> None:
        libsedml, _ = _modules()
        self.source = source
        self.location = location
        self.policy = policy
        self.threads = threads
        self.where = f"{location}"
        text = source.read(location, "the SED-ML file")
        self.document = libsedml.readSedMLFromString(text)
        errors = [
            self.document.getError(i)
            for i in range(self.document.getNumErrors())
            if self.document.getError(i).getSeverity() >= libsedml.LIBSEDML_SEV_ERROR
        ]
        if errors:
            first = errors[0]
            message = " ".join(str(first.getMessage()).split())
            raise ArchiveError(
                f"{location}: not a valid SED-ML file ({len(errors)} error(s)); line "
                f"{first.getLine()}: {message}"
            )
        if self.document.getNumTasks() == 0 and self.document.getNumOutputs() == 0:
            raise ArchiveError(f"{location}: the SED-ML file has no tasks and no outputs")
        self.models: dict[str, _ModelEntry] = {}
        self.results: dict[str, _TaskData] = {}
        self.records: dict[str, TaskRecord] = {}

    # Models.

    def model(self, model_id: str, seen: tuple[str, ...] = ()) -> _ModelEntry:
        if model_id in self.models:
            return self.models[model_id]
        what = f"{self.where}: model {model_id!r}"
        sed_model = self.document.getModel(model_id)
        if sed_model is None:
            raise ArchiveError(f"{self.where}: no model {model_id!r}")
        if model_id in seen:
            raise ArchiveError(f"{what}: its source refers back to itself")
        language = (sed_model.getLanguage() or "urn:sedml:language:sbml").lower()
        source = sed_model.getSource() or ""
        reference = source[1:] if source.startswith("#") else source
        if self.document.getModel(reference) is not None and reference != model_id:
            base = self.model(reference, (*seen, model_id))
            text, language = base.text, base.language
        else:
            location = _resolve(self.location, source, what)
            text = self.source.read(location, what)
        if "antimony" in language:
            if sed_model.getNumChanges():
                raise ArchiveError(f"{what}: changes by XPath apply to SBML, not Antimony")
            from ._antimony import read_antimony

            entry = _ModelEntry(text, "antimony", read_antimony(text))
        elif language.startswith("urn:sedml:language:sbml"):
            text = self._changed(text, sed_model, what)
            from ._sbml_read import read_sbml

            try:
                model = read_sbml(text)
            except ModelError as error:
                raise ArchiveError(f"{what}: {error}") from None
            entry = _ModelEntry(text, "sbml", model)
        else:
            raise ArchiveError(f"{what}: language {language!r} is not SBML or Antimony")
        self.models[model_id] = entry
        return entry

    def _changed(self, text: str, sed_model: Any, what: str) -> str:
        if sed_model.getNumChanges() == 0:
            return text
        _, etree = _modules()
        try:
            tree = etree.ElementTree(etree.fromstring(text.encode(), _parser()))
        except etree.XMLSyntaxError as error:
            raise ArchiveError(f"{what}: the model is not XML: {error}") from None
        _apply_changes(tree, self.document, sed_model, what)
        return str(etree.tostring(tree, xml_declaration=True, encoding="UTF-8").decode())

    # Simulations and algorithms.

    def algorithm(self, simulation: Any, what: str) -> _Algorithm:
        algorithm = simulation.getAlgorithm()
        kisao = _term(algorithm.getKisaoID() if algorithm is not None else "", what)
        level = POLICIES.index(self.policy)
        entry = KISAO_METHODS.get(kisao)
        substitution = None
        if entry is None:
            if level < len(POLICIES) - 1:
                raise ArchiveError(
                    f"{what}: algorithm {kisao} is not one kavrel runs (see kavrel's KiSAO table); "
                    f"{SUBSTITUTION_POLICY_VARIABLE}=ANY substitutes the rate equations (LSODA)"
                )
            entry = _ANY_METHOD
            substitution = f"{kisao} substituted by LSODA under policy ANY"
        elif entry.level > level:
            raise ArchiveError(
                f"{what}: algorithm {kisao} ({entry.name}) would run as kavrel's {entry.method!r}, "
                f"which policy {self.policy} does not allow (it needs "
                f"{POLICIES[entry.level]}; set {SUBSTITUTION_POLICY_VARIABLE})"
            )
        elif entry.level > _NONE:
            substitution = f"{kisao} ({entry.name}) runs as kavrel's {entry.method!r}"
        settings: dict[str, Any] = {}
        notes: list[str] = []
        for i in range(algorithm.getNumAlgorithmParameters() if algorithm is not None else 0):
            parameter = algorithm.getAlgorithmParameter(i)
            term = _term(parameter.getKisaoID(), what)
            text = parameter.getValue()
            if term not in KISAO_PARAMETERS:
                message = f"algorithm parameter {term} = {text!r} is not one kavrel honours"
                if level == 0:
                    raise ArchiveError(f"{what}: {message} (policy NONE)")
                notes.append(f"{message}: ignored")
                continue
            name = KISAO_PARAMETERS[term]
            value = _parameter_value(name, term, text, what)
            settings[name] = value
        return _Algorithm(kisao, entry, substitution, settings, notes)

    def times(self, simulation: Any, what: str) -> tuple[FloatArray, FloatArray]:
        """The times to sample (the initial time first) and the output times."""
        libsedml, _ = _modules()
        if simulation.getTypeCode() != libsedml.SEDML_SIMULATION_UNIFORMTIMECOURSE:
            raise ArchiveError(
                f"{what}: simulation {simulation.getId()!r} is a {simulation.getElementName()}; "
                f"kavrel runs uniformTimeCourse simulations"
            )
        start, first, last = (
            simulation.getInitialTime(),
            simulation.getOutputStartTime(),
            simulation.getOutputEndTime(),
        )
        steps = simulation.getNumberOfSteps() or simulation.getNumberOfPoints()
        if not all(math.isfinite(t) for t in (start, first, last)) or not start <= first < last:
            raise ArchiveError(
                f"{what}: simulation {simulation.getId()!r} needs initialTime <= outputStartTime "
                f"< outputEndTime, finite; it has {start}, {first}, {last}"
            )
        if steps < 1:
            raise ArchiveError(
                f"{what}: simulation {simulation.getId()!r} needs at least 1 step, not {steps}"
            )
        output = np.linspace(first, last, int(steps) + 1)
        sampled = output if start == first else np.concatenate([[start], output])
        return sampled, output

    # Tasks.

    def needs(self, task_id: str) -> set[str | None]:
        """The aggregations that the data generators ask of a task (None: each run)."""
        wanted: set[str | None] = set()
        for i in range(self.document.getNumDataGenerators()):
            generator = self.document.getDataGenerator(i)
            for j in range(generator.getNumVariables()):
                variable = generator.getVariable(j)
                if variable.getTaskReference() != task_id:
                    continue
                term = variable.getDimensionTerm() if variable.isSetDimensionTerm() else ""
                wanted.add(_AGGREGATES.get(_term(term, "")) if term else None)
        return wanted

    def run_task(self, task: Any, record: TaskRecord) -> _TaskData:
        libsedml, _ = _modules()
        what = f"{self.where}: task {task.getId()!r}"
        if task.getTypeCode() == libsedml.SEDML_TASK_REPEATEDTASK:
            return self._repeated(task, record, what)
        if task.getTypeCode() != libsedml.SEDML_TASK:
            raise ArchiveError(f"{what}: a {task.getElementName()} is not a task kavrel runs")
        return self._simulate(task, record, what, self.needs(task.getId()), [], 1)

    def _simulate(
        self,
        task: Any,
        record: TaskRecord,
        what: str,
        needs: set[str | None],
        points: list[dict[str, float]],
        replicates: int,
    ) -> _TaskData:
        """Runs a plain task: ``replicates`` times over (one ensemble), or at each of
        ``points`` (file-unit values by id) when given."""
        entry = self.model(task.getModelReference())
        simulation = self.document.getSimulation(task.getSimulationReference())
        if simulation is None:
            raise ArchiveError(f"{what}: no simulation {task.getSimulationReference()!r}")
        sampled, output = self.times(simulation, what)
        algorithm = self.algorithm(simulation, what)
        record.algorithm, record.method = algorithm.kisao, algorithm.entry.method
        record.substitution = algorithm.substitution
        record.warnings.extend(algorithm.notes)
        settings = algorithm.settings
        model = entry.model
        factors = model.file_unit_factors()
        drop = len(sampled) - len(output)
        runs = int(settings.get("trajectories", 1))
        if algorithm.entry.kind == "ode":
            if "seed" in settings or runs > 1:
                record.warnings.append("seed and number of runs do not apply to the rate equations")
            species_factors = [factors[s] for s in model.species_ids] or [1.0]
            options: dict[str, Any] = {
                "method": algorithm.entry.method,
                "rtol": settings.get("rtol", DEFAULT_RTOL),
                "atol": settings.get("atol", DEFAULT_ATOL) / max(species_factors),
                "max_step": settings.get("max_step", settings.get("step", math.inf)),
            }
            rows = []
            for point in points or [{}] * replicates:
                changed = _with_values(model, point, what) if point else model
                solution = solve_ode(changed, sampled, **options)
                rows.append(in_file_units(solution, changed).values[drop:])
            stacked = np.stack(rows)  # (runs, T, outputs)
            record.trajectories = len(rows)
            per_run = {name: stacked[:, :, k] for k, name in enumerate(model.output_ids)}
            return _TaskData(output, len(rows), model, per_run=per_run, points=points)
        arguments: dict[str, Any] = {"method": algorithm.entry.method, "threads": self.threads}
        if "seed" in settings:
            arguments["seed"] = int(settings["seed"])
        if "tolerance" in settings and algorithm.entry.method != "ssa":
            arguments["tolerance"] = settings["tolerance"]
        if "step" in settings:
            if algorithm.entry.method == "ssa":
                record.warnings.append("a step size does not apply to exact steps: ignored")
            else:
                arguments.pop("method")
                arguments.pop("tolerance", None)
                arguments["step"] = settings["step"]
        if points:
            if runs > 1:
                raise ArchiveError(
                    f"{what}: a scan of {len(points)} points with {runs} runs each: kavrel "
                    f"reports one run per point of a repeated task"
                )
            scanned = scan(
                model,
                [_scan_point(model, point, what) for point in points],
                sampled,
                **arguments,
            )
            record.seed, record.trajectories = scanned.seed, len(points)
            ensembles = [in_file_units(e, model) for e in scanned.ensembles]
            per_run = {
                name: np.stack([e.mean[drop:, k] for e in ensembles])
                for k, name in enumerate(model.output_ids)
            }
            return _TaskData(output, len(points), model, per_run=per_run, points=points)
        total = runs * replicates
        keep = total > 1 and any(need is None or need not in _STREAMING for need in needs)
        ensemble = simulate(model, sampled, trajectories=total, keep_trajectories=keep, **arguments)
        record.seed, record.trajectories = ensemble.seed, total
        ensemble = in_file_units(ensemble, model)
        data = _TaskData(output, total, model)
        if ensemble.trajectories is not None:
            data.per_run = {
                name: ensemble.trajectories[:, drop:, k] for k, name in enumerate(model.output_ids)
            }
        elif total == 1:
            data.per_run = {
                name: ensemble.mean[None, drop:, k] for k, name in enumerate(model.output_ids)
            }
        standard = np.sqrt(ensemble.var / total)
        data.statistics = {
            "mean": _columns(ensemble.mean, drop, model),
            "std": _columns(ensemble.std, drop, model),
            "var": _columns(ensemble.var, drop, model),
            "sem": _columns(standard, drop, model),
            "min": _columns(ensemble.min, drop, model),
            "max": _columns(ensemble.max, drop, model),
            "sum": _columns(ensemble.mean * total, drop, model),
            "count": _columns(np.full_like(ensemble.mean, float(total)), drop, model),
        }
        return data

    def _repeated(self, task: Any, record: TaskRecord, what: str) -> _TaskData:
        libsedml, _ = _modules()
        if task.getNumSubTasks() != 1:
            raise ArchiveError(
                f"{what}: a repeatedTask with {task.getNumSubTasks()} sub-tasks; kavrel runs "
                f"repeated tasks of one sub-task"
            )
        sub = self.document.getTask(task.getSubTask(0).getTask())
        if sub is None or sub.getTypeCode() != libsedml.SEDML_TASK:
            raise ArchiveError(f"{what}: its sub-task must be a plain task of this document")
        ranges = {r.getId(): r for r in (task.getRange(i) for i in range(task.getNumRanges()))}
        master = task.getRangeId()
        if master not in ranges:
            raise ArchiveError(f"{what}: its range {master!r} is not one of its ranges")
        values: dict[str, FloatArray] = {}
        count = len(self._range(ranges[master], values, ranges, what))
        for name in ranges:
            self._range(ranges[name], values, ranges, what)
            if len(values[name]) < count:
                raise ArchiveError(f"{what}: range {name!r} has fewer values than range {master!r}")
        changes = [task.getTaskChange(i) for i in range(task.getNumTaskChanges())]
        if not task.getResetModel() and count > 1:
            raise ArchiveError(
                f"{what}: resetModel is false: kavrel starts every iteration from the model's "
                f"initial state (set resetModel='true')"
            )
        points: list[dict[str, float]] = []
        if changes:
            sub_model = sub.getModelReference()
            for change in changes:
                if change.getModelReference() != sub_model:
                    raise ArchiveError(
                        f"{what}: setValue changes model {change.getModelReference()!r}, not "
                        f"its sub-task's model {sub_model!r}"
                    )
                if change.getNumVariables():
                    raise ArchiveError(
                        f"{what}: setValue {change.getTarget()!r} reads model variables; kavrel "
                        f"computes setValue from ranges and parameters"
                    )
            entry = self.model(sub_model)
            for k in range(count):
                point: dict[str, float] = {}
                for change in changes:
                    where = f"{what}: setValue {change.getTarget()!r}"
                    kind, target, _ = _target(change.getTarget(), entry.model, where)
                    if kind == "reaction":
                        raise ArchiveError(f"{where}: a reaction has no value to set")
                    scope: dict[str, Any] = {**_parameters(change)}
                    scope.update({name: series[k] for name, series in values.items()})
                    if change.getRange():
                        scope.setdefault(change.getRange(), values[change.getRange()][k])
                    point[target] = float(_evaluate(change.getMath(), scope, where))
                points.append(point)
        needs = self.needs(task.getId())
        return self._simulate(sub, record, what, needs | {None} if points else needs, points, count)

    def _range(
        self, sed_range: Any, values: dict[str, FloatArray], ranges: Mapping[str, Any], what: str
    ) -> FloatArray:
        libsedml, _ = _modules()
        name = sed_range.getId()
        if name in values:
            return values[name]
        code = sed_range.getTypeCode()
        where = f"{what}: range {name!r}"
        if code == libsedml.SEDML_RANGE_UNIFORMRANGE:
            steps = sed_range.getNumberOfSteps() or sed_range.getNumberOfPoints()
            start, end = sed_range.getStart(), sed_range.getEnd()
            kind = (sed_range.getType() or "linear").lower()
            if steps < 1 or not (math.isfinite(start) and math.isfinite(end)):
                raise ArchiveError(f"{where}: needs finite ends and at least 1 step")
            if kind == "log":
                if start <= 0 or end <= 0:
                    raise ArchiveError(f"{where}: a log range needs ends above 0")
                series = np.geomspace(start, end, int(steps) + 1)
            elif kind == "linear":
                series = np.linspace(start, end, int(steps) + 1)
            else:
                raise ArchiveError(f"{where}: type {kind!r} is not linear or log")
        elif code == libsedml.SEDML_RANGE_VECTORRANGE:
            series = np.array(list(sed_range.getValues()), dtype=np.float64)
            if series.size == 0:
                raise ArchiveError(f"{where}: a vectorRange with no values")
        elif code == libsedml.SEDML_RANGE_FUNCTIONALRANGE:
            if sed_range.getNumVariables():
                raise ArchiveError(f"{where}: a functionalRange that reads model variables")
            base = sed_range.getRange()
            if base not in ranges or base == name:
                raise ArchiveError(f"{where}: its range {base!r} is not another range of the task")
            values[name] = np.array([])  # a cycle of functional ranges ends here
            driving = self._range(ranges[base], values, ranges, what)
            scope: dict[str, Any] = {**_parameters(sed_range), base: driving}
            series = np.broadcast_to(
                np.asarray(_evaluate(sed_range.getMath(), scope, where), dtype=np.float64),
                driving.shape,
            ).copy()
        else:
            raise ArchiveError(f"{where}: a range of a kind kavrel does not read")
        values[name] = series
        return series

    # Data generators and outputs.

    def variable(self, variable: Any, what: str) -> Any:
        task_id = variable.getTaskReference()
        where = f"{what}: variable {variable.getId()!r}"
        if task_id not in self.results:
            raise ArchiveError(f"{where}: task {task_id!r} has no results")
        data = self.results[task_id]
        term = variable.getDimensionTerm() if variable.isSetDimensionTerm() else ""
        statistic = None
        if term:
            statistic = _AGGREGATES.get(_term(term, where))
            if statistic is None:
                raise ArchiveError(
                    f"{where}: dimensionTerm {term} is not an aggregation kavrel computes"
                )
        symbol = variable.getSymbol() if variable.isSetSymbol() else ""
        if symbol:
            if symbol != _TIME_SYMBOL:
                raise ArchiveError(f"{where}: symbol {symbol!r} is not the time")
            return data.times.copy()  # the same for every run
        else:
            if not variable.isSetTarget():
                raise ArchiveError(f"{where}: it has neither a target nor a symbol")
            kind, target, _ = _target(variable.getTarget(), data.model, where)
            if kind == "reaction":
                raise ArchiveError(f"{where}: kavrel reports amounts, not reaction rates")
            if target in data.model.output_ids:
                if statistic in _STREAMING and data.statistics is not None:
                    return data.statistics[statistic][target]
                if data.per_run is None:
                    raise ArchiveError(f"{where}: the task kept no trajectories")  # not reached
                values = data.per_run[target]
            elif data.points and target in data.points[0]:  # set by the scan, run by run
                column = np.array([point[target] for point in data.points])
                values = np.repeat(column[:, None], data.times.size, axis=1)
            else:
                constant = _constant(data.model, target)
                values = np.full((data.runs, data.times.size), constant)
        if statistic is not None:
            return _aggregate(values, statistic)
        return values[0] if data.runs == 1 else values

    def generator(self, generator_id: str, what: str) -> FloatArray:
        generator = self.document.getDataGenerator(generator_id)
        if generator is None:
            raise ArchiveError(f"{what}: no data generator {generator_id!r}")
        where = f"{self.where}: data generator {generator_id!r}"
        scope: dict[str, Any] = _parameters(generator)
        for j in range(generator.getNumVariables()):
            variable = generator.getVariable(j)
            scope[variable.getId()] = self.variable(variable, where)
        shapes = [np.shape(v) for v in scope.values()]
        with np.errstate(all="ignore"):  # a NaN or an infinity is the generator's value
            value = np.asarray(_evaluate(generator.getMath(), scope, where), dtype=np.float64)
        if shapes and value.ndim == 0:
            return value.reshape(1)
        return value


def _parameter_value(name: str, term: str, text: str, what: str) -> int | float:
    """An algorithm parameter's value: a whole number for the seed (up to 2^128, read exactly)
    and the number of runs, a number above 0 for the others."""
    shown = f"algorithm parameter {term} ({name})"
    if name in ("seed", "trajectories"):
        least = 1 if name == "trajectories" else 0
        try:
            whole = int(str(text).strip())
        except ValueError:
            try:
                number = float(text)
            except (TypeError, ValueError):
                number = math.nan
            if not number.is_integer():
                raise ArchiveError(
                    f"{what}: {shown} must be a whole number, not {text!r}"
                ) from None
            whole = int(number)
        if whole < least:
            raise ArchiveError(f"{what}: {shown} must be at least {least}, not {text!r}")
        return whole
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise ArchiveError(f"{what}: {shown} has the value {text!r}, not a number") from None
    if not (math.isfinite(value) and value > 0):
        raise ArchiveError(f"{what}: {shown} must be above 0, not {text!r}")
    return value


def _term(text: str, what: str) -> str:
    """A KiSAO id as ``KISAO:0000029``, from its spellings ``KISAO:…``, ``KISAO_…``, digits."""
    match = re.fullmatch(r"\s*(?:KISAO[:_])?0*([0-9]{1,7})\s*", text or "", re.IGNORECASE)
    if match is None:
        raise ArchiveError(f"{what}: {text!r} is not a KiSAO term (KISAO:0000029, say)")
    return f"KISAO:{int(match.group(1)):07d}"


def _target(xpath: str, model: Model, what: str) -> tuple[str, str, str | None]:
    """(kind, id, attribute) of an XPath to a model element by id."""
    match = _TARGET.search(xpath or "")
    if match is None:
        raise ArchiveError(
            f"{what}: XPath {xpath!r} does not name a species, parameter, compartment or reaction "
            f"by id"
        )
    kind, name, attribute = match.group(1), match.group(3), match.group(4)
    known = {
        "species": model.species_ids,
        "parameter": model.parameter_ids,
        "compartment": model.compartment_ids,
        "reaction": model.reaction_ids,
    }[kind]
    if name not in known and name not in model.output_ids:
        raise ArchiveError(
            f"{what}: XPath {xpath!r} selects nothing: the model has no {kind} {name!r}"
        )
    return kind, name, attribute


def _constant(model: Model, name: str) -> float:
    for parameter in model.parameters:
        if parameter.id == name:
            return float(parameter.value)
    for compartment in model.compartments:
        if compartment.id == name:
            return float(compartment.size)
    return math.nan


def _columns(statistic: FloatArray, drop: int, model: Model) -> dict[str, FloatArray]:
    return {name: statistic[drop:, k] for k, name in enumerate(model.output_ids)}


def _aggregate(values: FloatArray, statistic: str) -> FloatArray:
    runs = values.shape[0]
    if statistic == "mean":
        return np.asarray(values.mean(axis=0))
    if statistic in ("std", "var", "sem"):
        if runs < 2:
            return np.full(values.shape[1:], np.nan)
        variance = values.var(axis=0, ddof=1)
        return np.asarray(
            {"std": np.sqrt(variance), "var": variance, "sem": np.sqrt(variance / runs)}[statistic]
        )
    if statistic == "count":
        return np.full(values.shape[1:], float(runs))
    reduce: dict[str, Callable[..., Any]] = {
        "min": np.min,
        "max": np.max,
        "sum": np.sum,
        "median": np.median,
        "product": np.prod,
    }
    return np.asarray(reduce[statistic](values, axis=0))


def _with_values(model: Model, point: Mapping[str, float], what: str) -> Model:
    """A copy of ``model`` with the file-unit values of ``point``."""
    changed = Model.from_dict(model.to_dict())
    factors = model.file_unit_factors()
    for name, value in point.items():
        if name in model.species_ids:
            changed.set_amount(name, value / factors[name])
        elif name in model.parameter_ids:
            changed.set_parameter(name, value)
        elif name in model.compartment_ids:
            changed.set_size(name, value)
        else:
            raise ArchiveError(f"{what}: {name!r} is not a species, parameter or compartment")
    return changed


def _scan_point(model: Model, point: Mapping[str, float], what: str) -> dict[str, float]:
    """``point`` in the units ``kavrel.scan`` reads: species as whole numbers of molecules."""
    factors = model.file_unit_factors()
    scanned: dict[str, float] = {}
    for name, value in point.items():
        if name in model.species_ids:
            scanned[name] = float(round(value / factors[name]))
        elif name in model.parameter_ids:
            scanned[name] = value
        else:
            raise ArchiveError(
                f"{what}: {name!r}: a stochastic scan sets parameters and species, not compartments"
            )
    return scanned


# ---------------------------------------------------------------------------------------------
# Running a document


def _stack(values: Sequence[FloatArray]) -> tuple[FloatArray, tuple[tuple[int, ...], ...]]:
    shapes = tuple(tuple(int(n) for n in np.shape(v)) for v in values)
    if not values:
        return np.zeros((0, 0)), shapes
    rank = max(len(s) for s in shapes)
    padded = [tuple([1] * (rank - len(s))) + s if len(s) < rank else s for s in shapes]
    size = tuple(max(s[d] for s in padded) for d in range(rank))
    data = np.full((len(values), *size), np.nan)
    for row, (value, shape) in enumerate(zip(values, padded, strict=True)):
        index: tuple[Any, ...] = (row, *(slice(0, n) for n in shape))
        data[index] = np.reshape(value, shape)
    return data, shapes


def _outputs(
    document: _Document,
) -> tuple[dict[str, Output], dict[str, Output], list[dict[str, Any]]]:
    libsedml, _ = _modules()
    reports: dict[str, Output] = {}
    plots: dict[str, Output] = {}
    log: list[dict[str, Any]] = []
    sed = document.document
    for i in range(sed.getNumOutputs()):
        output = sed.getOutput(i)
        key = f"{document.location}/{output.getId()}"
        what = f"{document.where}: {output.getElementName()} {output.getId()!r}"
        entry: dict[str, Any] = {"id": key, "status": "FAILED", "error": None}
        log.append(entry)
        try:
            code = output.getTypeCode()
            if code == libsedml.SEDML_OUTPUT_REPORT:
                sets = [output.getDataSet(j) for j in range(output.getNumDataSets())]
                values = [document.generator(s.getDataReference(), what) for s in sets]
                data, shapes = _stack(values)
                reports[key] = Output(
                    key, "SedReport", output.getName() or "",
                    tuple(s.getId() for s in sets),
                    tuple(s.getLabel() or s.getId() for s in sets),
                    tuple(s.getName() or "" for s in sets),
                    data, shapes,
                )  # fmt: skip
            elif code in (libsedml.SEDML_OUTPUT_PLOT2D, libsedml.SEDML_OUTPUT_PLOT3D):
                plots[key] = _plot_output(document, output, key, what, code)
            else:
                raise ArchiveError(f"{what}: an output of a kind kavrel does not write")
            entry["status"] = "SUCCEEDED"
        except ArchiveError as error:
            entry["error"] = str(error)
        except (ValueError, TypeError, ArithmeticError) as error:  # data of shapes that clash
            entry["error"] = f"{what}: {_one_line(error)}"
    return reports, plots, log


def _plot_output(document: _Document, output: Any, key: str, what: str, code: int) -> Output:
    libsedml, _ = _modules()
    curves: list[Curve] = []
    three = code == libsedml.SEDML_OUTPUT_PLOT3D
    count = output.getNumSurfaces() if three else output.getNumCurves()
    for j in range(count):
        item = output.getSurface(j) if three else output.getCurve(j)
        z = item.getZDataReference() if three else None
        log = (item.getLogX(), item.getLogY(), *((item.getLogZ(),) if three else ()))
        curves.append(
            Curve(item.getId(), item.getName() or "", item.getXDataReference(),
                  item.getYDataReference(), z, tuple(bool(v) for v in log))
        )  # fmt: skip
    references = sorted({r for c in curves for r in (c.x, c.y, c.z) if r})
    data, shapes = _stack([document.generator(r, what) for r in references])
    names = tuple((document.document.getDataGenerator(r).getName() or "") for r in references)
    return Output(
        key, "SedPlot3D" if three else "SedPlot2D", output.getName() or "",
        tuple(references), tuple(references), names, data, shapes, tuple(curves),
    )  # fmt: skip


def _run_document(
    source: _Source, location: str, policy: str, threads: int | None
) -> tuple[dict[str, Output], dict[str, Output], dict[str, Any], list[TaskRecord]]:
    log: dict[str, Any] = {"location": location, "status": "FAILED", "error": None}
    records: list[TaskRecord] = []
    try:
        document = _Document(source, location, policy, threads)
    except ArchiveError as error:
        log["error"] = str(error)
        log["tasks"], log["outputs"] = [], []
        return {}, {}, log, records
    sed = document.document
    failed = False
    for i in range(sed.getNumTasks()):
        task = sed.getTask(i)
        record = TaskRecord(location, task.getId())
        records.append(record)
        if failed:
            continue
        began = time.perf_counter()
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                document.results[task.getId()] = document.run_task(task, record)
            record.warnings.extend(f"{w.category.__name__}: {w.message}" for w in caught)
            record.status = "SUCCEEDED"
        except (ValueError, TypeError, RuntimeError, MemoryError, ImportError) as error:
            # ArchiveError and ModelError are ValueErrors; CompileError and SimulationError
            # RuntimeErrors; a missing extra (scipy for the rate equations) an ImportError.
            record.status, record.error = "FAILED", _one_line(error)
            failed = True
        finally:
            record.duration = round(time.perf_counter() - began, 6)
    reports, plots, outputs = ({}, {}, []) if failed else _outputs(document)
    log["tasks"] = [_record_entry(r) for r in records]
    log["outputs"] = outputs
    errors = [r.error for r in records if r.error] + [o["error"] for o in outputs if o["error"]]
    log["status"] = "FAILED" if errors else "SUCCEEDED"
    log["error"] = errors[0] if errors else None
    return reports, plots, log, records


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return text if isinstance(error, ArchiveError) else f"{type(error).__name__}: {text}"


def _record_entry(record: TaskRecord) -> dict[str, Any]:
    return {
        "id": record.id,
        "status": record.status,
        "duration": record.duration,
        "algorithm": record.algorithm,
        "method": record.method,
        "substitution": record.substitution,
        "seed": record.seed,
        "trajectories": record.trajectories,
        "warnings": record.warnings,
        "error": record.error,
    }


def _policy(policy: str | None) -> str:
    chosen = os.environ.get(SUBSTITUTION_POLICY_VARIABLE, "") if policy is None else policy
    chosen = chosen.strip().upper() or DEFAULT_POLICY
    if chosen not in POLICIES:
        raise ArchiveError(
            f"algorithm substitution policy {chosen!r} (from {SUBSTITUTION_POLICY_VARIABLE} or "
            f"substitution_policy) is none of {', '.join(POLICIES)}"
        )
    return chosen


def run_archive(
    archive: str | os.PathLike[str],
    out_dir: str | os.PathLike[str] | None = None,
    *,
    substitution_policy: str | None = None,
    threads: int | None = None,
    plots: bool = True,
) -> ArchiveResults:
    """Runs every task of a COMBINE archive or SED-ML file and returns its reports and plots.

    Parameters
    ----------
    archive
        A COMBINE archive (``.omex``: its manifest's master SED-ML files, else all of them),
        or a SED-ML file whose models lie beside it.
    out_dir
        Where to write ``reports.h5``, each report as CSV, each plot as PNG and PDF, and
        ``log.json`` (see ``kavrel._combine``); None writes nothing.
    substitution_policy
        How far an algorithm may be substituted (one of ``POLICIES``); None reads the
        environment variable ``ALGORITHM_SUBSTITUTION_POLICY``, default
        ``SIMILAR_VARIABLES``.
    threads
        Native threads for stochastic tasks (default: every core).
    plots
        Whether to draw the plots' PNG and PDF files (needs matplotlib).

    Returns
    -------
    ArchiveResults
        The reports and the plots' data by ``"<SED-ML location>/<id>"``, and each task's
        record.

    Raises
    ------
    ArchiveError
        For the first failure: a missing file or model, an invalid SED-ML file, an XPath
        that selects nothing, an algorithm kavrel does not run under the policy, a task that
        failed. The log (with ``out_dir``) records every task's status; no report is written.
    ImportError
        When the combine extra is missing.
    """
    path = Path(archive)
    chosen = _policy(substitution_policy)
    _modules()
    began = time.perf_counter()
    log: dict[str, Any] = {"archive": str(path), "status": "FAILED", "policy": chosen}
    reports: dict[str, Output] = {}
    plot_data: dict[str, Output] = {}
    records: list[TaskRecord] = []
    error: str | None = None
    locations: list[str] = []
    try:
        source = _Source(path)
        locations = source.documents
        documents = []
        for location in source.documents:
            found, drawn, entry, tasks = _run_document(source, location, chosen, threads)
            reports.update(found)
            plot_data.update(drawn)
            records.extend(tasks)
            documents.append(entry)
            error = error or entry["error"]
        log["documents"] = documents
    except (ArchiveError, OSError) as failure:
        error = _one_line(failure)
        log["documents"] = []
    log["duration"] = round(time.perf_counter() - began, 6)
    log["status"] = "FAILED" if error else "SUCCEEDED"
    log["error"] = error
    if out_dir is not None:
        folder = Path(out_dir)
        folder.mkdir(parents=True, exist_ok=True)
        if error is None:
            try:
                _write_outputs(folder, reports, plot_data, plots)
            except (ArchiveError, ValueError, OSError, ImportError) as failure:
                error = _one_line(failure)
                log["status"], log["error"] = "FAILED", error
        if error is not None:
            _remove_earlier(folder, locations)
        text = json.dumps(log, indent=2, default=float) + "\n"
        write_atomically(folder / "log.json", _text(text))
    if error is not None:
        raise ArchiveError(error)
    return ArchiveResults(reports, plot_data, tuple(records))


# ---------------------------------------------------------------------------------------------
# Archives of a run

# The term written for each kind of run of kavrel.simulate (a fixed step runs as "auto").
_WRITTEN_TERMS = {"ssa": "KISAO:0000029", "tau-leap": "KISAO:0000039", "auto": "KISAO:0000352"}
_SBML_FORMAT = "http://identifiers.org/combine.specifications/sbml"
_SEDML_FORMAT_URI = "http://identifiers.org/combine.specifications/sed-ml"
_HDF5_FORMAT = "http://purl.org/NET/mediatypes/application/x-hdf"
_WRITTEN_SEDML = "simulation.sedml"


def write_archive(path: str | os.PathLike[str], model: Model, ensemble: Any) -> None:
    """Writes a COMBINE archive of a run of ``kavrel.simulate``: the model as SBML
    (``model.xml``), a SED-ML file that repeats the run (``simulation.sedml``: the algorithm's
    KiSAO term, its seed, number of runs, tolerance or step), and the run's results
    (``reports.h5``: the time and each output's mean and, with more than one trajectory, its
    standard deviation, in the units of the model's file).

    ``kavrel.run_archive`` (or ``kavrel run``) of the archive gives the same numbers bit for
    bit: the same model, times, seed and method.

    Parameters
    ----------
    path
        The archive to write (``.omex``); written atomically.
    model
        The ``kavrel.Model`` that was simulated.
    ensemble
        What ``kavrel.simulate(model, times, ...)`` returned: its times must be uniform as
        ``numpy.linspace(times[0], times[-1], len(times))`` makes them (a SED-ML time course),
        and the run without first-passage conditions.

    Raises
    ------
    ValueError
        When the run cannot be written as SED-ML: times that are not uniform, first-passage
        conditions, outputs that are not the model's.
    """
    from ._ensemble import Ensemble

    libsedml, _ = _modules()
    libcombine = import_extra(
        "libcombine", needed_by="kavrel.write_archive", package="python-libcombine", extra="combine"
    )
    if not isinstance(model, Model):
        raise TypeError(f"model must be a kavrel.Model, not {type(model).__name__}")
    if not isinstance(ensemble, Ensemble):
        raise TypeError(f"ensemble must be a kavrel.Ensemble, not {type(ensemble).__name__}")
    if list(ensemble.species) != model.output_ids:
        raise ValueError(
            f"kavrel.write_archive: the ensemble's outputs {list(ensemble.species)} are not the "
            f"model's {model.output_ids}"
        )
    times = ensemble.times
    if len(times) < 2 or not np.array_equal(times, np.linspace(times[0], times[-1], len(times))):
        raise ValueError(
            "kavrel.write_archive: a SED-ML time course samples at numpy.linspace(start, end, n); "
            "run simulate at such times"
        )
    if ensemble.first_passage is not None:
        raise ValueError("kavrel.write_archive: first-passage conditions have no SED-ML form")
    text = model.to_sbml()
    from ._sbml_read import read_sbml

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        written = read_sbml(text)
    document = _run_document_of(libsedml, ensemble, written.species_ids)
    statistics = _statistics(ensemble, written)
    means = tuple(sorted(["time", *(f"{name}_mean" for name in ensemble.species)]))
    data, shapes = _stack([statistics[name] for name in means])
    curves = tuple(Curve(f"{n}_curve", n, "time", f"{n}_mean") for n in ensemble.species)
    outputs = {
        statistics.id: statistics,
        f"{_WRITTEN_SEDML}/means": Output(
            f"{_WRITTEN_SEDML}/means", "SedPlot2D", "means of the run",
            means, means, ("",) * len(means), data, shapes, curves,
        ),
    }  # fmt: skip
    import tempfile

    with tempfile.TemporaryDirectory(prefix="kavrel-archive-") as scratch:
        folder = Path(scratch)
        (folder / "model.xml").write_text(text, encoding="utf-8")
        (folder / _WRITTEN_SEDML).write_text(libsedml.writeSedMLToString(document), "utf-8")
        _write_reports(folder / "reports.h5", outputs)
        archive = libcombine.CombineArchive()
        files = (
            ("model.xml", _SBML_FORMAT, False),
            (_WRITTEN_SEDML, _SEDML_FORMAT_URI, True),
            ("reports.h5", _HDF5_FORMAT, False),
        )
        for name, format, master in files:
            if not archive.addFile(str(folder / name), name, format, master):
                raise OSError(f"kavrel.write_archive: libcombine did not take {name}")

        def write(partial: Path) -> None:
            if not archive.writeToFile(str(partial)):
                raise OSError(f"kavrel.write_archive: libcombine could not write {path}")

        try:
            write_atomically(path, write)
        finally:
            archive.cleanUp()


def _run_document_of(libsedml: Any, ensemble: Any, species: Sequence[str]) -> Any:
    document = libsedml.SedDocument(1, 4)
    document.getNamespaces().add("http://www.sbml.org/sbml/level3/version2/core", "sbml")
    model = document.createModel()
    model.setId("model")
    model.setLanguage("urn:sedml:language:sbml")
    model.setSource("model.xml")
    simulation = document.createUniformTimeCourse()
    simulation.setId("simulation")
    times = ensemble.times
    simulation.setInitialTime(float(times[0]))
    simulation.setOutputStartTime(float(times[0]))
    simulation.setOutputEndTime(float(times[-1]))
    simulation.setNumberOfSteps(len(times) - 1)
    algorithm = simulation.createAlgorithm()
    algorithm.setKisaoID(_WRITTEN_TERMS[ensemble.method or "auto"])
    parameters = {"KISAO:0000488": str(ensemble.seed), "KISAO:0000498": str(ensemble.n)}
    if ensemble.step is not None:
        parameters["KISAO:0000483"] = repr(float(ensemble.step))
    elif ensemble.tolerance is not None:
        parameters["KISAO:0000228"] = repr(float(ensemble.tolerance))
    for term, value in parameters.items():
        parameter = algorithm.createAlgorithmParameter()
        parameter.setKisaoID(term)
        parameter.setValue(value)
    task = document.createTask()
    task.setId("task")
    task.setModelReference("model")
    task.setSimulationReference("simulation")
    report = document.createReport()
    report.setId("statistics")
    report.setName("statistics of the run")
    columns: list[tuple[str, str | None, str | None]] = [("time", None, None)]
    for name in ensemble.species:
        columns.append((f"{name}_mean", name, "KISAO:0000825"))
        if ensemble.n > 1:
            columns.append((f"{name}_std", name, "KISAO:0000826"))
    for column, output, dimension in columns:
        generator = document.createDataGenerator()
        generator.setId(column)
        variable = generator.createVariable()
        variable.setId(f"v_{column}")
        variable.setTaskReference("task")
        if output is None:
            variable.setSymbol(_TIME_SYMBOL)
        else:
            listed = (
                "listOfSpecies/sbml:species"
                if output in species
                else "listOfParameters/sbml:parameter"
            )
            variable.setTarget(f"/sbml:sbml/sbml:model/sbml:{listed}[@id='{output}']")
            variable.setDimensionTerm(dimension)
        generator.setMath(libsedml.parseL3Formula(f"v_{column}"))
        data_set = report.createDataSet()
        data_set.setId(column)
        data_set.setLabel(column)
        data_set.setDataReference(column)
    plot = document.createPlot2D()
    plot.setId("means")
    plot.setName("means of the run")
    for name in ensemble.species:
        curve = plot.createCurve()
        curve.setId(f"{name}_curve")
        curve.setName(name)
        curve.setXDataReference("time")
        curve.setYDataReference(f"{name}_mean")
    return document


def _statistics(ensemble: Any, model: Model) -> Output:
    converted = in_file_units(ensemble, model)
    ids, values = ["time"], [np.asarray(ensemble.times)]
    for k, name in enumerate(ensemble.species):
        ids.append(f"{name}_mean")
        values.append(converted.mean[:, k])
        if ensemble.n > 1:
            ids.append(f"{name}_std")
            values.append(converted.std[:, k])
    data, shapes = _stack(values)
    return Output(
        f"{_WRITTEN_SEDML}/statistics", "SedReport", "statistics of the run",
        tuple(ids), tuple(ids), ("",) * len(ids), data, shapes,
    )  # fmt: skip


# ---------------------------------------------------------------------------------------------
# Writing


def _remove_earlier(folder: Path, locations: Sequence[str]) -> None:
    """Removes the outputs that kavrel wrote in ``folder`` by an earlier run of these SED-ML
    files (and that no one changed since), so that none passes for a failed run's."""
    candidates = [folder / "reports.h5"]
    for location in locations:
        outputs = folder / location
        if outputs.is_dir() and not outputs.is_symlink():
            candidates += [p for p in outputs.iterdir() if p.suffix in (".csv", ".png", ".pdf")]
    for candidate in candidates:
        if is_recorded(candidate):
            candidate.unlink(missing_ok=True)


def _write_outputs(
    folder: Path, reports: Mapping[str, Output], plots: Mapping[str, Output], draw: bool
) -> None:
    outputs = {**reports, **plots}
    pyplot: Any = None
    if draw and plots:
        pyplot = import_extra(
            "matplotlib.pyplot", needed_by="kavrel run's plots", package="matplotlib", extra="plot"
        )
    figures: dict[str, Any] = {}
    try:
        for key, plot in plots.items() if pyplot is not None else ():
            figures[key] = _figure(pyplot, plot)  # drawn first: a plot that fails writes nothing
        _write_files(folder, outputs, reports, figures)
    finally:
        for figure in figures.values():
            pyplot.close(figure)


def _write_files(
    folder: Path,
    outputs: Mapping[str, Output],
    reports: Mapping[str, Output],
    figures: Mapping[str, Any],
) -> None:
    write_atomically(folder / "reports.h5", lambda partial: _write_reports(partial, outputs))
    for key, report in reports.items():
        destination = folder / f"{key}.csv"
        destination.parent.mkdir(parents=True, exist_ok=True)
        text = _csv(report)
        write_atomically(destination, _text(text))
    for key, figure in figures.items():
        destination = folder / key
        destination.parent.mkdir(parents=True, exist_ok=True)
        for suffix in ("png", "pdf"):
            write_atomically(
                destination.with_name(f"{destination.name}.{suffix}"), _saver(figure, suffix)
            )


def _text(text: str) -> Callable[[Path], None]:
    def write(partial: Path) -> None:
        partial.write_text(text, encoding="utf-8")

    return write


def _saver(figure: Any, suffix: str) -> Callable[[Path], None]:
    def save(partial: Path) -> None:
        figure.savefig(partial, format=suffix, dpi=120)

    return save


def _write_reports(partial: Path, outputs: Mapping[str, Output]) -> None:
    """Writes ``outputs`` as HDF5 at ``partial``: one dataset per output at its key."""
    h5py = import_extra("h5py", needed_by="kavrel's archives", package="h5py", extra="combine")
    strings = h5py.string_dtype()
    # The partial holds kavrel's own lock; HDF5's would conflict with it.
    with h5py.File(partial, "w", locking=False) as file:
        for key, output in outputs.items():
            location, _, name = key.rpartition("/")
            group = file
            parts = location.split("/")
            for depth in range(len(parts)):
                prefix = "/".join(parts[: depth + 1])
                if prefix not in file:
                    created = file.create_group(prefix)
                    created.attrs["uri"] = prefix
                    created.attrs["combineArchiveLocation"] = prefix
                group = file[prefix]
            dataset = group.create_dataset(name, data=output.data)
            attributes = {
                "_type": output.kind,
                "uri": key,
                "sedmlId": name,
                "sedmlName": output.name,
            }
            for attribute, value in attributes.items():
                dataset.attrs[attribute] = value
            lists = {
                "sedmlDataSetIds": output.data_set_ids,
                "sedmlDataSetLabels": output.labels,
                "sedmlDataSetNames": output.names,
                "sedmlDataSetDataTypes": ("float64",) * len(output.data_set_ids),
                "sedmlDataSetShapes": tuple(",".join(map(str, s)) for s in output.shapes),
            }
            for attribute, items in lists.items():
                dataset.attrs[attribute] = np.array(list(items), dtype=strings)


def _csv(report: Output) -> str:
    """A report as CSV: one column per data set; a report over repeats with a ``repeat``
    column first, one row per repeat and point."""
    import csv
    import io

    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    data = report.data
    if data.ndim <= 2:
        writer.writerow(report.data_set_ids)
        writer.writerows(data.reshape(len(report.data_set_ids), -1).T.tolist())
    else:
        writer.writerow(["repeat", *report.data_set_ids])
        flat = data.reshape(data.shape[0], data.shape[1], -1)
        for repeat in range(flat.shape[1]):
            for row in flat[:, repeat, :].T.tolist():
                writer.writerow([repeat, *row])
    return stream.getvalue()


def _figure(pyplot: Any, plot: Output) -> Any:
    figure = pyplot.figure(figsize=(7, 4.5))
    three = plot.kind == "SedPlot3D"
    ax = figure.add_subplot(projection="3d") if three else figure.add_subplot()
    names = dict(zip(plot.data_set_ids, plot.names, strict=True))
    for curve in plot.curves:
        x, y = np.atleast_2d(plot[curve.x]), np.atleast_2d(plot[curve.y])
        shown = curve.z if three and curve.z is not None else curve.y
        label = curve.name or names.get(shown) or shown
        if three and curve.z is not None:
            try:
                x, y, z = np.broadcast_arrays(x, y, np.atleast_2d(plot[curve.z]))
            except ValueError:
                raise ArchiveError(
                    f"{plot.id}: surface {curve.id!r}: its x, y and z data have shapes "
                    f"{x.shape}, {y.shape} and {np.shape(plot[curve.z])}, which do not match"
                ) from None
            if z.shape[0] > 1:
                ax.plot_wireframe(x, y, z, label=label)
            else:
                ax.plot(x[0], y[0], z[0], label=label)
            continue
        rows = max(x.shape[0], y.shape[0])
        for row in range(rows):
            line = ax.plot(x[min(row, x.shape[0] - 1)], y[min(row, y.shape[0] - 1)],
                           label=label if row == 0 else None, linewidth=1.2)  # fmt: skip
            if rows > 1:
                line[0].set_alpha(max(0.15, 1.0 / math.sqrt(rows)))
        if curve.log[0]:
            ax.set_xscale("log")
        if len(curve.log) > 1 and curve.log[1]:
            ax.set_yscale("log")
    if plot.curves:
        first = plot.curves[0]
        ax.set_xlabel(names.get(first.x) or first.x)
        if three and first.z is not None:
            ax.set_ylabel(names.get(first.y) or first.y)
            ax.set_zlabel(names.get(first.z) or first.z)
    ax.set_title(plot.name or plot.id)
    if plot.curves:
        ax.legend(fontsize="small")
    figure.tight_layout()
    return figure
