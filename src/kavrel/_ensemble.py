"""``Ensemble``: the statistics (and optionally the trajectories) of a simulated ensemble.

Saved files
-----------
``Ensemble.save(path)`` writes one uncompressed numpy ``.npz`` archive (a zip file of ``.npy``
arrays; read it with ``kavrel.load``, or with ``numpy.load(path)`` alone). It holds:

- ``header``: a 0-d unicode array of JSON text, an object with ``"format": "kavrel.ensemble"``,
  ``"version": 1``, ``"species"`` (the output ids, a list of str), ``"seed"`` (the seed as a
  decimal string: it may exceed 2**64), ``"n"`` (the trajectory count), ``"step"`` and
  ``"tolerance"`` (a number, or null), and ``"method"`` (``"auto"``, ``"ssa"``,
  ``"tau-leap"``, or null with a fixed step). A file written before ``"method"`` was recorded
  reads as ``"auto"`` with adaptive steps and null with a fixed step: the only kinds of run
  there were.
- ``times``: float64, shape (T,), the sample times.
- ``count``: int64, shape (T, S), the trajectories behind each statistic.
- ``mean``, ``var``, ``std``, ``min``, ``max``: float64, shape (T, S).
- ``trajectories``: float64, shape (n, T, S), only when the trajectories were kept.

Every field is stored as it is held, so ``kavrel.load`` gives back an equal ensemble, bit for
bit. The file is written beside its destination and renamed into place, so an interrupted save
never leaves a partial file under the name.
"""

from __future__ import annotations

import json
import math
import os
import tempfile
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._errors import EnsembleFormatError
from ._extras import import_extra

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["Ensemble", "load"]

FORMAT = "kavrel.ensemble"
VERSION = 1
STATISTICS = ("mean", "std", "var", "min", "max")

FloatArray = npt.NDArray[np.float64]
CountArray = npt.NDArray[np.int64]


def _frozen[A: np.ndarray[Any, Any]](array: A) -> A:
    array.setflags(write=False)
    return array


@dataclass(frozen=True, eq=False, repr=False)
class Ensemble:
    """An ensemble of trajectories of one model, summarised per sample time and output.

    ``times`` (shape (T,)) are the sample times and ``species`` the output ids (the model's
    species, then its assignment-rule variables that are not species). ``mean``, ``std``
    (the sample standard deviation, ddof = 1), ``var``, ``min`` and ``max`` have shape
    (T, len(species)); ``count`` says how many trajectories each value summarises (``n`` for a
    finished run). With one trajectory the standard deviation and variance are NaN; with none
    (a run interrupted before its first trajectory ended) every statistic is NaN.

    ``trajectories`` holds every trajectory (shape (n, T, len(species))) when the run kept them,
    else None. ``seed`` repeats the run; ``step`` is the fixed step (None when steps were
    adaptive), ``method`` the kind of adaptive run (``"auto"``, ``"ssa"`` or ``"tau-leap"``;
    None with a fixed step) and ``tolerance`` the leaps' bound (None with a fixed step and
    with ``"ssa"``).

    The arrays are read-only. ``save(path)`` and ``kavrel.load(path)`` keep every field.
    """

    times: FloatArray
    species: tuple[str, ...]
    mean: FloatArray
    std: FloatArray
    var: FloatArray
    min: FloatArray
    max: FloatArray
    count: CountArray
    n: int
    seed: int
    step: float | None
    tolerance: float | None
    trajectories: FloatArray | None = None
    method: str | None = None

    def __post_init__(self) -> None:
        shape = (len(self.times), len(self.species))
        for name in (*STATISTICS, "count"):
            array = getattr(self, name)
            if array.shape != shape:
                raise ValueError(f"Ensemble.{name} has shape {array.shape}, not {shape}")
            _frozen(array)
        _frozen(self.times)
        if self.trajectories is not None:
            expected = (self.n, *shape)
            if self.trajectories.shape != expected:
                raise ValueError(
                    f"Ensemble.trajectories has shape {self.trajectories.shape}, not {expected}"
                )
            _frozen(self.trajectories)

    def __repr__(self) -> str:
        if len(self.times):
            span = f"{len(self.times)} from {self.times[0]:g} to {self.times[-1]:g}"
        else:
            span = "none"
        kept = "kept" if self.trajectories is not None else "not kept"
        if self.step is not None:
            steps = f"step={self.step!r}"
        elif self.tolerance is None:
            steps = f"method={self.method!r}"
        else:
            steps = f"method={self.method!r}, tolerance={self.tolerance!r}"
        return (
            f"Ensemble(n={self.n}, times: {span}, species={list(self.species)!r}, "
            f"seed={self.seed}, {steps}, trajectories {kept})"
        )

    def to_pandas(self) -> Any:
        """The statistics as a ``pandas.DataFrame``: one row per sample time (index ``time``),
        columns by (statistic, species), the statistics ``mean``, ``std``, ``var``, ``min`` and
        ``max``; ``frame["mean"]["X"]`` is the mean of X over time. Needs pandas
        (``pip install pandas``)."""
        pandas = import_extra(
            "pandas", needed_by="Ensemble.to_pandas", package="pandas", extra="pandas"
        )
        columns = pandas.MultiIndex.from_product(
            [list(STATISTICS), list(self.species)], names=["statistic", "species"]
        )
        values = np.concatenate([getattr(self, name) for name in STATISTICS], axis=1)
        index = pandas.Index(self.times, name="time")
        return pandas.DataFrame(values, index=index, columns=columns)

    def plot(
        self,
        species: str | list[str] | None = None,
        *,
        ax: Axes | None = None,
        trajectories: int = 20,
    ) -> Axes:
        """Plots the mean of each output over time with a band of one standard deviation,
        and up to ``trajectories`` of the kept trajectories as thin lines (none when they
        were not kept). ``species`` picks outputs by id (default: all). Draws on ``ax``, or on
        a new figure's axes; returns the axes. Needs matplotlib
        (``pip install matplotlib``)."""
        pyplot = import_extra(
            "matplotlib.pyplot", needed_by="Ensemble.plot", package="matplotlib", extra="plot"
        )
        if species is None:
            chosen = list(self.species)
        else:
            chosen = [species] if isinstance(species, str) else list(species)
        unknown = [s for s in chosen if s not in self.species]
        if unknown:
            raise ValueError(
                f"Ensemble.plot: no output named {', '.join(map(repr, unknown))}; "
                f"the outputs are {list(self.species)}"
            )
        if trajectories < 0:
            raise ValueError(f"Ensemble.plot: trajectories must be 0 or more, not {trajectories}")
        if ax is None:
            ax = pyplot.figure().add_subplot()
        assert ax is not None
        for name in chosen:
            column = self.species.index(name)
            (line,) = ax.plot(self.times, self.mean[:, column], label=f"{name} mean")
            colour = line.get_color()
            if self.n > 1:
                ax.fill_between(
                    self.times,
                    self.mean[:, column] - self.std[:, column],
                    self.mean[:, column] + self.std[:, column],
                    color=colour,
                    alpha=0.2,
                    label=f"{name} mean ± 1 std",
                )
            if self.trajectories is not None:
                for path in self.trajectories[:trajectories, :, column]:
                    ax.plot(self.times, path, color=colour, linewidth=0.5, alpha=0.4)
        ax.set_xlabel("time")
        ax.set_ylabel("amount")
        ax.set_title(f"{self.n} trajectories")
        ax.legend()
        return ax

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the ensemble to ``path`` (the format is in this module's documentation)."""
        header = {
            "format": FORMAT,
            "version": VERSION,
            "species": list(self.species),
            "seed": str(self.seed),
            "n": self.n,
            "step": self.step,
            "tolerance": self.tolerance,
            "method": self.method,
        }
        arrays: dict[str, np.ndarray[Any, Any]] = {
            "header": np.array(json.dumps(header)),
            "times": self.times,
            "count": self.count,
        }
        arrays.update({name: getattr(self, name) for name in STATISTICS})
        if self.trajectories is not None:
            arrays["trajectories"] = self.trajectories
        destination = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(destination))
        handle, temporary = tempfile.mkstemp(prefix=".kavrel-ensemble-", dir=directory)
        try:
            with os.fdopen(handle, "wb") as file:
                np.savez(file, allow_pickle=False, **arrays)
            os.replace(temporary, destination)
        except BaseException:
            os.unlink(temporary)
            raise


def _member(archive: Any, key: str, dtype: str, ndim: int, name: str) -> Any:
    """The array ``key`` of ``archive``, after checking from its header that it has ``ndim``
    dimensions of type ``dtype`` (``"str"``: any unicode) and that the archive holds every byte
    it declares (so that a forged shape allocates nothing)."""
    member = f"{key}.npy"
    if key not in archive.files:
        raise EnsembleFormatError(f"{name} is a damaged kavrel ensemble: it has no {key!r}")
    info = archive.zip.getinfo(member)
    with archive.zip.open(member) as stream:
        try:
            version = np.lib.format.read_magic(stream)
            read_header = (
                np.lib.format.read_array_header_1_0
                if version == (1, 0)
                else np.lib.format.read_array_header_2_0
            )
            shape, _, found = read_header(stream)
        except ValueError as error:
            raise EnsembleFormatError(
                f"{name} is a damaged kavrel ensemble: {key!r}: {error}"
            ) from None
    wanted = found.kind == "U" if dtype == "str" else found == np.dtype(dtype)
    if not wanted or len(shape) != ndim:
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: {key!r} holds {found} of {len(shape)} "
            f"dimensions, not {dtype} of {ndim}"
        )
    if math.prod(shape) * found.itemsize > info.file_size:
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: {key!r} declares shape {shape} but holds "
            f"only {info.file_size} bytes"
        )
    return archive[key]


def _header_field(
    header: dict[str, Any], key: str, check: Any, what: str, name: str, default: Any = None
) -> Any:
    value = header.get(key, default)
    if not check(value):
        shown = repr(value)
        shown = shown if len(shown) <= 80 else shown[:77] + "..."
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: header field {key!r} must be {what}, not {shown}"
        )
    return value


def _is_count(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _is_positive(value: object) -> bool:
    return (
        isinstance(value, int | float)
        and not isinstance(value, bool)
        and math.isfinite(value)
        and value > 0
    )


def _is_seed(value: object) -> bool:
    return (
        isinstance(value, str)
        and value.isascii()
        and value.isdecimal()
        and len(value) <= 40
        and int(value) < 2**128
    )


def load(path: str | os.PathLike[str]) -> Ensemble:
    """Reads an ensemble written by ``Ensemble.save``.

    Raises ``EnsembleFormatError`` (a ``ValueError``) when the file is not such an ensemble,
    naming what is wrong (every header field and array is checked), and ``OSError`` when it
    cannot be read.
    """
    name = os.fspath(path)
    try:
        archive = np.load(name, allow_pickle=False)
    except (ValueError, EOFError) as error:
        raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble: {error}") from error
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble: not an .npz archive")
    with archive:
        try:
            if "header" not in archive.files:
                raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble")
            header = json.loads(str(_member(archive, "header", "str", 0, name)[()]))
            if not isinstance(header, dict) or header.get("format") != FORMAT:
                raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble")
            if header.get("version") != VERSION:
                raise EnsembleFormatError(
                    f"{name} is a kavrel ensemble of version {header.get('version')!r}; "
                    f"this kavrel reads version {VERSION}"
                )
            species = _header_field(
                header,
                "species",
                lambda v: (
                    isinstance(v, list)
                    and all(isinstance(s, str) and s for s in v)
                    and len(set(v)) == len(v)
                ),
                "a list of distinct, non-empty ids",
                name,
            )
            n = _header_field(header, "n", _is_count, "a whole number of at least 0", name)
            seed = _header_field(header, "seed", _is_seed, "a decimal below 2**128", name)
            step = _header_field(
                header, "step", lambda v: v is None or _is_positive(v), "null or above 0", name
            )
            method = _header_field(
                header,
                "method",
                lambda v: v is None if step is not None else v in ("auto", "ssa", "tau-leap"),
                "null with a step, else 'auto', 'ssa' or 'tau-leap'",
                name,
                "auto" if step is None else None,
            )
            tolerance = _header_field(
                header,
                "tolerance",
                lambda v: v is None if step is not None or method == "ssa" else _is_positive(v),
                "null with a step or method 'ssa', else a number above 0",
                name,
            )
            times = _member(archive, "times", "float64", 1, name)
            shape = (len(times), len(species))
            if not (np.all(np.isfinite(times)) and np.all(np.diff(times) >= 0)):
                raise EnsembleFormatError(
                    f"{name} is a damaged kavrel ensemble: its times are not finite and sorted"
                )
            arrays = {"count": _member(archive, "count", "int64", 2, name)}
            arrays.update({key: _member(archive, key, "float64", 2, name) for key in STATISTICS})
            for key, array in arrays.items():
                if array.shape != shape:
                    raise EnsembleFormatError(
                        f"{name} is a damaged kavrel ensemble: {key!r} has shape "
                        f"{array.shape}, not {shape} (times x species)"
                    )
            if np.any(arrays["count"] < 0) or np.any(arrays["count"] > n):
                raise EnsembleFormatError(
                    f"{name} is a damaged kavrel ensemble: its counts are not from 0 to n = {n}"
                )
            kept = None
            if "trajectories" in archive.files:
                kept = _member(archive, "trajectories", "float64", 3, name)
                if kept.shape != (n, *shape):
                    raise EnsembleFormatError(
                        f"{name} is a damaged kavrel ensemble: 'trajectories' has shape "
                        f"{kept.shape}, not {(n, *shape)} (n x times x species)"
                    )
            return Ensemble(
                times=times,
                species=tuple(species),
                mean=arrays["mean"],
                std=arrays["std"],
                var=arrays["var"],
                min=arrays["min"],
                max=arrays["max"],
                count=arrays["count"],
                n=n,
                seed=int(seed),
                step=None if step is None else float(step),
                tolerance=None if tolerance is None else float(tolerance),
                trajectories=kept,
                method=method,
            )
        except EnsembleFormatError:
            raise
        except RecursionError:
            raise EnsembleFormatError(
                f"{name} is a damaged kavrel ensemble: its header is nested too deeply"
            ) from None
        except (KeyError, ValueError, TypeError, AttributeError, OSError) as error:
            raise EnsembleFormatError(f"{name} is a damaged kavrel ensemble: {error!r}") from error
