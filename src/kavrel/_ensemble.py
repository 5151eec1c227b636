"""``Ensemble``: the statistics (and optionally the trajectories) of a simulated ensemble.

The format of the saved files is in ``Ensemble.save``'s docstring, where the API reference
shows it; ``load`` reads them back with the checks that it lists.
"""

from __future__ import annotations

import csv
import json
import math
import os
import zipfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._distributions import ARRAYS, Distributions
from ._errors import EnsembleFormatError
from ._extras import import_extra
from ._files import NotRegularFileError, open_regular, replacing
from ._first_passage import FirstPassage

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["Ensemble", "EnsembleOutput", "load"]

FORMAT = "kavrel.ensemble"
VERSION = 1
STATISTICS = ("mean", "std", "var", "min", "max")
# The arrays of one value per sample time and output, in Ensemble.__post_init__'s order.
_TABLES = (*STATISTICS, "count")
DEFAULT_QUANTILES = (0.05, 0.5, 0.95)
# The largest header of one .npy member that load reads: numpy.load's own bound.
ARRAY_HEADER_LIMIT = 10_000
# The largest JSON header that load reads (bytes as stored, four per character): room for the
# ids of millions of outputs, far less than a memory.
HEADER_LIMIT = 256 * 2**20

FloatArray = npt.NDArray[np.float64]
CountArray = npt.NDArray[np.int64]


def _frozen[A: np.ndarray[Any, Any]](array: A) -> A:
    array.setflags(write=False)
    return array


@dataclass(frozen=True, eq=False, repr=False)
class Ensemble:
    """An ensemble of trajectories of one model, summarised per sample time and output.

    What :func:`kavrel.simulate` returns. ``ensemble["X"]`` is an ``EnsembleOutput``: the
    statistics of one output over time. The arrays are read-only; ``save(path)`` and
    :func:`kavrel.load` keep every field.

    Attributes
    ----------
    times : numpy.ndarray
        The sample times, shape (T,).
    species : tuple of str
        The output ids: the model's species, then its assignment-rule variables that are not
        species.
    mean : numpy.ndarray
        The mean per sample time and output, shape (T, len(species)), as are the other
        statistics. With none of the trajectories (a run interrupted before its first one
        ended) every statistic is NaN.
    std : numpy.ndarray
        The sample standard deviation (ddof = 1); NaN with one trajectory.
    var : numpy.ndarray
        The sample variance (ddof = 1); NaN with one trajectory.
    min : numpy.ndarray
        The least value.
    max : numpy.ndarray
        The greatest value.
    count : numpy.ndarray
        How many trajectories each value summarises (``n`` for a finished run), int64.
    n : int
        The trajectories in the statistics.
    seed : int
        The seed: ``simulate`` with it repeats the run.
    step : float or None
        The fixed step, or None when the steps were adaptive.
    tolerance : float or None
        The leaps' bound (None with a fixed step and with ``"ssa"``).
    trajectories : numpy.ndarray or None
        Every trajectory, shape (n, T, len(species)), when the run kept them.
    method : str or None
        The kind of adaptive run (``"auto"``, ``"ssa"`` or ``"tau-leap"``; None with a fixed
        step).
    distributions : Distributions or None
        A histogram per sample time and output when the run kept them
        (``distributions=True``), which ``quantile``, ``median`` and ``histogram`` read:
        exact for species while their values span at most 1024 whole numbers at a sample
        time, within one bin width beyond (:doc:`/howto/distributions`).
    first_passage : FirstPassage or None
        With ``first_passage=...``: the first time each condition held in each trajectory.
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
    distributions: Distributions | None = None
    first_passage: FirstPassage | None = None

    def __post_init__(self) -> None:
        shape = (len(self.times), len(self.species))
        tables = (self.mean, self.std, self.var, self.min, self.max, self.count)
        shapes = [array.shape for array in tables]
        if shapes.count(shape) != len(tables):
            name, wrong = next((n, s) for n, s in zip(_TABLES, shapes, strict=True) if s != shape)
            raise ValueError(f"Ensemble.{name} has shape {wrong}, not {shape}")
        for array in tables:
            array.setflags(write=False)
        self.times.setflags(write=False)
        if self.trajectories is not None:
            expected = (self.n, *shape)
            if self.trajectories.shape != expected:
                raise ValueError(
                    f"Ensemble.trajectories has shape {self.trajectories.shape}, not {expected}"
                )
            _frozen(self.trajectories)
        if self.distributions is not None and self.distributions.shape != shape:
            raise ValueError(
                f"Ensemble.distributions has shape {self.distributions.shape}, not {shape}"
            )
        if self.first_passage is not None and self.first_passage.times.shape[0] != self.n:
            raise ValueError(
                f"Ensemble.first_passage holds {self.first_passage.times.shape[0]} "
                f"trajectories, not n = {self.n}"
            )

    def _column(self, output: str, needed_by: str) -> int:
        if not isinstance(output, str) or output not in self.species:
            raise KeyError(
                f"{needed_by}: no output named {output!r}; the outputs are {list(self.species)}"
            )
        return self.species.index(output)

    def __getitem__(self, output: str) -> EnsembleOutput:
        """The statistics of one output over time (views of this ensemble's arrays);
        ``KeyError`` for an id that is no output."""
        return EnsembleOutput(self, self._column(output, "Ensemble[...]"))

    def _kept_distributions(self, needed_by: str) -> Distributions:
        if self.distributions is None:
            raise ValueError(
                f"{needed_by} needs the distributions, which this ensemble did not keep: "
                "run kavrel.simulate(..., distributions=True)"
            )
        return self.distributions

    def quantile(self, q: float | npt.ArrayLike) -> FloatArray:
        """The ``q`` quantile of every output at every sample time.

        numpy's default (linear) method: exactly ``numpy.quantile`` of the trajectories where
        the bins are unit width, within one bin width beyond. NaN where a value was not
        finite.

        Parameters
        ----------
        q : float or array_like of float
            A level in [0, 1], or a 1-D sequence of them.

        Returns
        -------
        numpy.ndarray
            Shape (T, outputs) like ``mean``, or (len(q), T, outputs) for a sequence.

        Raises
        ------
        ValueError
            A level outside [0, 1], or an ensemble run without ``distributions=True``.
        """
        distributions = self._kept_distributions("Ensemble.quantile")
        levels = np.asarray(q, dtype=np.float64)
        if levels.ndim > 1 or not ((levels >= 0) & (levels <= 1)).all():
            raise ValueError(f"Ensemble.quantile: q must be in [0, 1], not {q!r}")
        result = distributions.quantile(levels.reshape(-1), self.min, self.max)
        return result[0] if levels.ndim == 0 else result

    @property
    def median(self) -> FloatArray:
        """The median of every output at every sample time (``quantile(0.5)``)."""
        return self.quantile(0.5)

    def histogram(self, output: str, time: float) -> tuple[FloatArray, CountArray]:
        """The distribution of ``output`` at the sample time ``time``.

        Parameters
        ----------
        output : str
            An output's id.
        time : float
            A sample time.

        Returns
        -------
        edges : numpy.ndarray
            The bin edges, one more than the bins; bin ``j`` is ``[edges[j], edges[j + 1])``.
        counts : numpy.ndarray
            The values in each bin (int64).

        Raises
        ------
        KeyError
            An id that is no output.
        ValueError
            A time that is not a sample time, or an ensemble run without
            ``distributions=True``.
        """
        distributions = self._kept_distributions("Ensemble.histogram")
        column = self._column(output, "Ensemble.histogram")
        return distributions.histogram(self._row(time, "Ensemble.histogram"), column)

    def _row(self, time: float, needed_by: str) -> int:
        """The index of the sample time ``time`` (the last of equal ones)."""
        matches = np.flatnonzero(np.isclose(self.times, time, rtol=1e-12, atol=0.0))
        if matches.size == 0:
            span = (
                f"run from {self.times[0]:g} to {self.times[-1]:g} ({len(self.times)} of them)"
                if len(self.times)
                else "are none"
            )
            raise ValueError(f"{needed_by}: {time!r} is not a sample time; the sample times {span}")
        return int(matches[-1])

    def plot_histogram(
        self, output: str, time: float, *, ax: Axes | None = None, bins: int | None = 60
    ) -> Axes:
        """Plots the distribution of ``output`` at the sample time ``time``, as ``histogram``
        gives it.

        A bar per whole amount where the bins are one molecule wide and at most ``bins`` of
        them, else steps over the bins. A dashed line marks the mean; the legend gives the
        number of trajectories, and of values that were not finite (in no bin).

        Parameters
        ----------
        output : str
            An output's id.
        time : float
            A sample time.
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure's axes).
        bins : int or None, default 60
            The most bins drawn: runs of consecutive bins are merged down to at most this
            many; None draws every bin.

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        KeyError
            An id that is no output.
        ValueError
            A time that is not a sample time, ``bins`` below 1, or an ensemble run without
            ``distributions=True``.
        ImportError
            matplotlib is not installed (``pip install "kavrel[plot]"``).
        """
        distributions = self._kept_distributions("Ensemble.plot_histogram")
        column = self._column(output, "Ensemble.plot_histogram")
        row = self._row(time, "Ensemble.plot_histogram")
        if bins is not None and (isinstance(bins, bool) or not isinstance(bins, int) or bins < 1):
            raise ValueError(
                f"Ensemble.plot_histogram: bins must be 1 or more, or None, not {bins!r}"
            )
        edges, counts = distributions.histogram(row, column)
        pyplot = import_extra(
            "matplotlib.pyplot",
            needed_by="Ensemble.plot_histogram",
            package="matplotlib",
            extra="plot",
        )
        if ax is None:
            ax = pyplot.figure().add_subplot()
        assert ax is not None
        label = f"{int(counts.sum())} trajectories"
        nonfinite = int(distributions.nonfinite[row, column])
        if nonfinite:
            label += f" ({nonfinite} more not finite)"
        whole = distributions.min_exponent[row, column] >= 0
        unit = whole and distributions.exponent[row, column] == 0
        if unit and (bins is None or counts.size <= bins):
            # Unit bins of whole amounts: bin [j, j + 1) holds the amount j alone.
            ax.bar(edges[:-1], counts, width=0.9, label=label)
        else:
            group = 1 if bins is None else -(-counts.size // bins)
            if group > 1:
                padded = np.concatenate([counts, np.zeros(-counts.size % group, np.int64)])
                counts = padded.reshape(-1, group).sum(axis=1)
                width = (edges[1] - edges[0]) * group
                edges = edges[0] + width * np.arange(counts.size + 1)
            if unit:
                edges = edges - 0.5  # each whole amount in the middle of its bin
            ax.stairs(counts, edges, fill=True, label=label)
        mean = float(self.mean[row, column])
        if math.isfinite(mean):
            ax.axvline(mean, color="black", linestyle="--", linewidth=1, label=f"mean {mean:.6g}")
        ax.set_xlabel(output)
        ax.set_ylabel("trajectories")
        ax.set_title(f"{output} at time {self.times[row]:g}")
        ax.legend()
        return ax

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
        passages = ""
        if self.first_passage is not None:
            passages = f", first passage of {list(self.first_passage.names)!r}"
        return (
            f"Ensemble(n={self.n}, times: {span}, species={list(self.species)!r}, "
            f"seed={self.seed}, {steps}, trajectories {kept}{passages})"
        )

    def _columns(self, quantiles: Any) -> dict[str, FloatArray]:
        """The statistics by name, with the quantiles' columns (``q0.05``...)."""
        columns = {name: getattr(self, name) for name in STATISTICS}
        if quantiles is None:
            quantiles = DEFAULT_QUANTILES if self.distributions is not None else ()
        levels = [float(q) for q in quantiles]
        if levels:
            for level, values in zip(levels, self.quantile(levels), strict=True):
                columns[f"q{level:g}"] = values
        return columns

    def _table(
        self,
        form: str,
        *,
        outputs: Sequence[str] | None = None,
        statistics: Sequence[str] | None = None,
        quantiles: Any = None,
        chunk_rows: int | None = None,
    ) -> Iterator[dict[str, Any]]:
        """The columns of a table of these results, as the files and frames hold them.

        Parameters
        ----------
        form : {"long", "wide", "trajectories", "first_passage_times"}
            ``"long"``: ``time``, ``species``, ``statistic``, ``value``, one row per value, by
            statistic, then sample time, then output (``to_csv``, ``to_parquet``,
            ``to_pandas("long")``). ``"wide"``: ``time``, then ``<id>_<statistic>`` for each
            output and each statistic in turn, one row per sample time. ``"trajectories"``:
            ``trajectory``, ``time``, ``species``, ``value``, one row per kept trajectory,
            sample time and output, in that order of nesting. ``"first_passage_times"``:
            ``trajectory``, then each condition's first-passage time, one row per trajectory.
        outputs : sequence of str, optional
            The outputs in the table, in this order (default: every output).
        statistics : sequence of str, optional
            The statistics of the long and wide forms (default: ``mean``, ``std``, ``var``,
            ``min``, ``max`` and the columns of ``quantiles``).
        quantiles : sequence of float, optional
            As ``to_pandas`` takes them.
        chunk_rows : int, optional
            For the long forms: chunks of about this many rows, never fewer than one sample
            time of one statistic (``"long"``) or one trajectory (``"trajectories"``); a
            chunk's values exist as Python objects only when it is written.

        Yields
        ------
        dict of str to numpy.ndarray
            Each chunk's columns by name, in the table's order: one chunk when ``chunk_rows``
            is not given, and for the wide forms (their columns are views of the results).

        Raises
        ------
        ValueError
            For ``"trajectories"`` without kept trajectories, ``"first_passage_times"``
            without first-passage conditions.
        """
        names = list(self.species if outputs is None else outputs)
        indices = [self.species.index(name) for name in names]
        times = np.asarray(self.times, dtype=np.float64)
        if form == "first_passage_times":
            if self.first_passage is None:
                raise ValueError("Ensemble: these results have no first-passage conditions")
            passages: dict[str, npt.NDArray[Any]] = {
                "trajectory": np.arange(self.n, dtype=np.int64)
            }
            for name in self.first_passage.names:
                passages[name] = np.asarray(self.first_passage[name], dtype=np.float64)
            yield passages
            return
        if form == "trajectories":
            if self.trajectories is None:
                raise ValueError("Ensemble: these results kept no trajectories")
            kept = self.trajectories
            per_trajectory = len(times) * len(indices)
            labels = np.array(names, dtype=object)
            whole = max(kept.shape[0], 1)
            block = whole if chunk_rows is None else max(1, chunk_rows // max(per_trajectory, 1))
            for first in range(0, kept.shape[0], block):
                values = np.asarray(kept[first : first + block][:, :, indices], dtype=np.float64)
                count = values.shape[0]
                yield {
                    "trajectory": np.repeat(
                        np.arange(first, first + count, dtype=np.int64), per_trajectory
                    ),
                    "time": np.tile(np.repeat(times, len(indices)), count),
                    "species": np.tile(labels, count * len(times)),
                    "value": values.reshape(-1),
                }
            return
        if form not in ("long", "wide"):
            raise ValueError(f"Ensemble: no table of form {form!r}")
        columns = self._columns(quantiles)
        chosen = list(columns) if statistics is None else list(statistics)
        if form == "wide":
            wide = {"time": times}
            for name, index in zip(names, indices, strict=True):
                for statistic in chosen:
                    values = columns[statistic][:, index]
                    wide[f"{name}_{statistic}"] = np.asarray(values, dtype=np.float64)
            yield wide
            return
        labels = np.array(names, dtype=object)
        whole = max(len(times), 1)
        block = whole if chunk_rows is None else max(1, chunk_rows // max(len(names), 1))
        pieces = []
        for statistic in chosen:
            array = columns[statistic][:, indices]
            for first in range(0, len(times), block):
                values = np.asarray(array[first : first + block], dtype=np.float64)
                piece = {
                    "time": np.repeat(times[first : first + block], len(names)),
                    "species": np.tile(labels, values.shape[0]),
                    "statistic": np.full(values.size, statistic, dtype=object),
                    "value": values.reshape(-1),
                }
                if chunk_rows is not None:
                    yield piece
                else:
                    pieces.append(piece)
        if chunk_rows is None:
            empty = {
                "time": times[:0],
                "species": labels[:0],
                "statistic": labels[:0],
                "value": times[:0],
            }
            yield {
                name: np.concatenate([column, *(piece[name] for piece in pieces)])
                for name, column in empty.items()
            }

    def to_csv(self, path: str | os.PathLike[str], *, quantiles: Any = None) -> None:
        """Writes the statistics to a CSV file in long form.

        A header line ``time,species,statistic,value``, then one row per value, as
        ``to_pandas("long", quantiles=...)`` holds them (``pandas.read_csv(path)`` reads
        that table back). Numbers are written so that they read back exactly; NaN and
        infinities as ``nan``, ``inf`` and ``-inf``. The file is replaced atomically (see
        ``save``). Needs nothing beyond numpy.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        quantiles : sequence of float, optional
            Quantile levels to add as statistics ``q0.05`` and so on (default: 0.05, 0.5 and
            0.95 when the distributions were kept, else none).

        Raises
        ------
        OSError
            The file cannot be written.
        """
        columns = next(self._table("long", quantiles=quantiles))
        with replacing(path) as partial, partial.open("w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow(columns)
            # repr of a float reads back to the same float.
            for time, output, statistic, value in zip(
                *(column.tolist() for column in columns.values()), strict=True
            ):
                writer.writerow([repr(time), output, statistic, repr(value)])

    def to_parquet(self, path: str | os.PathLike[str], *, quantiles: Any = None) -> None:
        """Writes the statistics to a Parquet file in long form, the columns of ``to_csv``.

        ``pandas.read_parquet(path)`` reads them back; the file's metadata holds the seed and
        the number of trajectories (``kavrel.seed``, ``kavrel.trajectories``). The file is
        replaced atomically (see ``save``).

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        quantiles : sequence of float, optional
            As for ``to_csv``.

        Raises
        ------
        ImportError
            pyarrow is not installed (``pip install "kavrel[parquet]"``).
        OSError
            The file cannot be written.
        """
        pyarrow = import_extra(
            "pyarrow", needed_by="Ensemble.to_parquet", package="pyarrow", extra="parquet"
        )
        parquet = import_extra(
            "pyarrow.parquet", needed_by="Ensemble.to_parquet", package="pyarrow", extra="parquet"
        )
        columns = next(self._table("long", quantiles=quantiles))
        table = pyarrow.table(
            {
                name: pyarrow.array(values.tolist() if values.dtype == object else values)
                for name, values in columns.items()
            }
        )
        table = table.replace_schema_metadata(
            {"kavrel.seed": str(self.seed), "kavrel.trajectories": str(self.n)}
        )
        with replacing(path) as partial:
            parquet.write_table(table, partial)

    def to_pandas(self, form: str = "wide", *, quantiles: Any = None) -> Any:
        """The statistics as a ``pandas.DataFrame``.

        Parameters
        ----------
        form : {"wide", "long", "first_passage"}, default "wide"
            ``"wide"``: one row per sample time (index ``time``), columns by (statistic,
            species); ``frame["mean"]["X"]`` is the mean of X over time. ``"long"`` (tidy):
            columns ``time``, ``species``, ``statistic`` and ``value``, one row per value.
            The statistics are ``mean``, ``std``, ``var``, ``min``, ``max`` and one per
            quantile. ``"first_passage"``: one row per first-passage condition (index
            ``condition``): its ``expression``, whether it ``stops`` a trajectory, how many
            trajectories ``reached`` it and how many did not (``unreached``), the ``mean``,
            ``std``, ``min`` and ``max`` of the first-passage time over those that reached
            it, and its quantiles over every trajectory (``FirstPassage.quantile``).
        quantiles : sequence of float, optional
            Quantile levels to add (``q0.05`` and so on). Default: 0.05, 0.5 and 0.95 when
            the distributions were kept (always for ``"first_passage"``), else none.

        Returns
        -------
        pandas.DataFrame

        Raises
        ------
        ValueError
            An unknown form, or ``"first_passage"`` without first-passage conditions.
        ImportError
            pandas is not installed (``pip install "kavrel[pandas]"``).
        """
        pandas = import_extra(
            "pandas", needed_by="Ensemble.to_pandas", package="pandas", extra="pandas"
        )
        if form == "first_passage":
            if self.first_passage is None:
                raise ValueError(
                    "Ensemble.to_pandas: form 'first_passage' needs first-passage conditions: "
                    "run kavrel.simulate(..., first_passage={'name': 'condition'})"
                )
            levels = DEFAULT_QUANTILES if quantiles is None else quantiles
            frame = pandas.DataFrame(self.first_passage.summary(levels))
            return frame.set_index("condition")
        if form not in ("wide", "long"):
            raise ValueError(
                f"Ensemble.to_pandas: form must be 'wide', 'long' or 'first_passage', not {form!r}"
            )
        if form == "long":
            return pandas.DataFrame(next(self._table("long", quantiles=quantiles)))
        columns = self._columns(quantiles)
        index = pandas.MultiIndex.from_product(
            [list(columns), list(self.species)], names=["statistic", "species"]
        )
        values = np.concatenate(list(columns.values()), axis=1)
        return pandas.DataFrame(values, index=pandas.Index(self.times, name="time"), columns=index)

    def plot(
        self,
        species: str | list[str] | None = None,
        *,
        ax: Axes | None = None,
        trajectories: int = 20,
    ) -> Axes:
        """Plots each output over time.

        With the distributions kept, the median and the band from the 5% to the 95%
        quantile; otherwise the mean and a band of one standard deviation clipped to the
        values the trajectories took (never below a species' zero).

        Parameters
        ----------
        species : str or list of str, optional
            The outputs to draw, by id (default: all).
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure's axes).
        trajectories : int, default 20
            How many of the kept trajectories to draw as thin lines (none when they were not
            kept).

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        ValueError
            An id that is no output, or ``trajectories`` below 0.
        ImportError
            matplotlib is not installed (``pip install "kavrel[plot]"``).
        """
        pyplot = import_extra(
            "matplotlib.pyplot", needed_by="Ensemble.plot", package="matplotlib", extra="plot"
        )
        chosen = chosen_outputs(species, self.species, "Ensemble.plot")
        if trajectories < 0:
            raise ValueError(f"Ensemble.plot: trajectories must be 0 or more, not {trajectories}")
        if ax is None:
            ax = pyplot.figure().add_subplot()
        assert ax is not None
        bands = self.quantile([0.05, 0.5, 0.95]) if self.distributions is not None else None
        for name in chosen:
            column = self.species.index(name)
            if bands is not None:
                centre, label = bands[1][:, column], f"{name} median"
                low, high = bands[0][:, column], bands[2][:, column]
                band = f"{name} 5-95%"
            else:
                centre, label = self.mean[:, column], f"{name} mean"
                spread = self.std[:, column]
                low = np.maximum(centre - spread, self.min[:, column])
                high = np.minimum(centre + spread, self.max[:, column])
                band = f"{name} mean ± 1 std"
            (line,) = ax.plot(self.times, centre, label=label)
            colour = line.get_color()
            if self.n > 1:
                ax.fill_between(self.times, low, high, color=colour, alpha=0.2, label=band)
            if self.trajectories is not None:
                for path in self.trajectories[:trajectories, :, column]:
                    ax.plot(self.times, path, color=colour, linewidth=0.5, alpha=0.4)
        ax.set_xlabel("time")
        ax.set_ylabel("amount")
        ax.set_title(f"{self.n} trajectories")
        ax.legend()
        return ax

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the ensemble to ``path``, from which :func:`kavrel.load` reads it back.

        Parameters
        ----------
        path : str or os.PathLike
            The file (``.npz`` by convention).

        Raises
        ------
        OSError
            The file cannot be written.

        Notes
        -----
        One uncompressed numpy ``.npz`` archive (a zip file of ``.npy`` arrays; ``numpy.load(path)``
        reads it too). It holds:

        - ``header``: a 0-d unicode array of JSON text, an object with ``"format":
          "kavrel.ensemble"``, ``"version": 1``, ``"species"`` (the output ids, a list of str),
          ``"seed"`` (the seed as a decimal string: it may exceed 2**64), ``"n"`` (the trajectory
          count), ``"step"`` and ``"tolerance"`` (a number, or null), and ``"method"`` (``"auto"``,
          ``"ssa"``, ``"tau-leap"``, or null with a fixed step). A file written before ``"method"``
          was recorded reads as ``"auto"`` with adaptive steps and null with a fixed step: the only
          kinds of run there were.
        - ``times``: float64, shape (T,), the sample times.
        - ``count``: int64, shape (T, S), the trajectories behind each statistic.
        - ``mean``, ``var``, ``std``, ``min``, ``max``: float64, shape (T, S).
        - ``trajectories``: float64, shape (n, T, S), only when the trajectories were kept.
        - ``distributions.min_exponent``, ``.exponent``, ``.origin``, ``.nonfinite`` (int64, shape
          (T, S)), ``distributions.offsets`` (int64, shape (T * S + 1,)) and
          ``distributions.counts`` (int64): the histograms (``Distributions``), only when they were
          kept.
        - ``first_passage.times``: float64, shape (n, conditions), only with first-passage
          conditions; the header then has ``"first_passage"`` (a list of [name, condition] pairs)
          and ``"stop_when"`` (a list of names). Files without them (all files written before first
          passage existed) read as ensembles without it; the format's version stays 1, as nothing
          else changed.

        Every field is stored as it is held, so ``kavrel.load`` gives back an equal ensemble, bit
        for bit. The file is written beside its destination and renamed into place, so an
        interrupted save never leaves a partial file under the name, and a save killed outright
        leaves a hidden partial that the next write to that folder removes; the file's mode is what
        the umask gives a new file.

        The arrays are stored uncompressed, as ``numpy.savez`` stores them, and ``kavrel.load``
        reads no other kind: it refuses a compressed or encrypted member, members that declare more
        bytes than the file holds, an array whose shape needs more bytes than its member holds, an
        array header above 10,000 bytes (numpy.load's own bound) and a JSON header above 256 MiB,
        each before reading it. So reading a file allocates no more than the file's size, whatever
        it declares.
        """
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
        if self.first_passage is not None:
            header["first_passage"] = [
                [name, text]
                for name, text in zip(
                    self.first_passage.names, self.first_passage.expressions, strict=True
                )
            ]
            header["stop_when"] = list(self.first_passage.stop_when)
        arrays: dict[str, np.ndarray[Any, Any]] = {
            "header": np.array(json.dumps(header)),
            "times": self.times,
            "count": self.count,
        }
        arrays.update({name: getattr(self, name) for name in STATISTICS})
        if self.trajectories is not None:
            arrays["trajectories"] = self.trajectories
        if self.distributions is not None:
            for name, array in zip(ARRAYS, self.distributions.arrays(), strict=True):
                arrays[f"distributions.{name}"] = array
        if self.first_passage is not None:
            arrays["first_passage.times"] = self.first_passage.times
        with replacing(path) as partial, partial.open("wb") as file:
            np.savez(file, allow_pickle=False, **arrays)


def _check_members(archive: Any, size: int, name: str) -> None:
    """Checks that every member of ``archive`` (a file of ``size`` bytes) is stored as
    ``Ensemble.save`` stores it, uncompressed and unencrypted, and that together they declare
    no more bytes than the file holds: then no member, read or not, can stand for more memory
    than the file's size."""
    declared = 0
    for info in archive.zip.infolist():
        if info.flag_bits & 0x1:
            raise EnsembleFormatError(
                f"{name} is not a saved kavrel ensemble: its member {info.filename!r} is encrypted"
            )
        if info.compress_type != zipfile.ZIP_STORED or info.compress_size != info.file_size:
            raise EnsembleFormatError(
                f"{name} is not a saved kavrel ensemble: its member {info.filename!r} is "
                "compressed (Ensemble.save stores its arrays uncompressed)"
            )
        declared += info.file_size
    if declared > size:
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: its members declare {declared} bytes, "
            f"more than the file's {size}"
        )


def _header_length(stream: Any) -> int:
    """The length of the header of the .npy array at the start of ``stream`` (numpy's format:
    a 6-byte magic, the version's two bytes, then the length in 2 bytes for version 1 and 4
    for later ones, little-endian), or -1 when the start is not such a header."""
    start = stream.read(12)
    if len(start) < 10 or not start.startswith(np.lib.format.MAGIC_PREFIX):
        return -1
    if start[6] == 1:
        return int.from_bytes(start[8:10], "little")
    return -1 if len(start) < 12 else int.from_bytes(start[8:12], "little")


def _member(
    archive: Any, key: str, dtype: str, ndim: int, name: str, limit: int | None = None
) -> Any:
    """The array ``key`` of ``archive``, after checking from its header that it has ``ndim``
    dimensions of type ``dtype`` (``"str"``: any unicode), at most ``limit`` bytes, and that
    the archive holds every byte it declares (so that a forged shape allocates nothing)."""
    member = f"{key}.npy"
    if key not in archive.files:
        raise EnsembleFormatError(f"{name} is a damaged kavrel ensemble: it has no {key!r}")
    info = archive.zip.getinfo(member)
    with archive.zip.open(member) as stream:
        length = _header_length(stream)
        if length > ARRAY_HEADER_LIMIT:
            raise EnsembleFormatError(
                f"{name} is a damaged kavrel ensemble: {key!r} has an array header of "
                f"{length} bytes, above the {ARRAY_HEADER_LIMIT} that an array needs"
            )
        stream.seek(0)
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
    needed = math.prod(shape) * found.itemsize
    if needed > info.file_size:
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: {key!r} declares shape {shape} but holds "
            f"only {info.file_size} bytes"
        )
    if limit is not None and needed > limit:
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: {key!r} holds {needed} bytes, above the "
            f"limit of {limit}"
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


def chosen_outputs(
    species: str | Sequence[str] | None, outputs: Sequence[str], caller: str
) -> list[str]:
    """The ids that ``species`` picks among ``outputs`` (one id, several, or None for all);
    an id that is no output is a ValueError that ``caller`` names."""
    if species is None:
        return list(outputs)
    chosen = [species] if isinstance(species, str) else list(species)
    unknown = [name for name in chosen if name not in outputs]
    if unknown:
        raise ValueError(
            f"{caller}: no output named {', '.join(map(repr, unknown))}; "
            f"the outputs are {list(outputs)}"
        )
    return chosen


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

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    Ensemble
        Equal to the one saved, bit for bit.

    Raises
    ------
    EnsembleFormatError
        A ``ValueError``: the file is not such an ensemble, and the message names what is
        wrong: a FIFO, a device or a folder rather than a regular file (refused without
        waiting on it), another kind of file, a truncated or damaged archive, a header field
        or array that is not what ``save`` writes (every one is checked, and an array's size
        before it is read: see ``Ensemble.save``).
    OSError
        The file cannot be opened or read (``FileNotFoundError``, ``PermissionError``...).

    Examples
    --------
    >>> import kavrel
    >>> from kavrel.models import birth_death
    >>> ensemble = kavrel.simulate(birth_death(), [0.0, 1.0, 2.0], trajectories=32, seed=5)
    >>> ensemble.save("birth_death.npz")
    >>> again = kavrel.load("birth_death.npz")
    >>> bool((again.mean == ensemble.mean).all()), again.seed
    (True, 5)
    """
    name = os.fspath(path)
    try:
        file = open_regular(name)
    except NotRegularFileError as error:
        raise EnsembleFormatError(
            f"{name} is not a saved kavrel ensemble: it is {error.strerror}"
        ) from None
    with file:
        return _load(file, name)


# The first bytes of a zip archive: a member's local header, or the end of an empty archive.
_ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")


def _load(file: Any, name: str) -> Ensemble:
    """``load`` of the open regular ``file``."""
    size = os.fstat(file.fileno()).st_size
    if file.read(4) not in _ZIP_STARTS:
        raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble: not an .npz archive")
    file.seek(0)
    try:
        archive = np.load(file, allow_pickle=False)
    except (ValueError, EOFError, zipfile.BadZipFile) as error:
        raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble: {error}") from error
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble: not an .npz archive")
    with archive:
        _check_members(archive, size, name)
        try:
            if "header" not in archive.files:
                raise EnsembleFormatError(f"{name} is not a saved kavrel ensemble")
            text = _member(archive, "header", "str", 0, name, HEADER_LIMIT)
            header = json.loads(str(text[()]))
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
            distributions = None
            if f"distributions.{ARRAYS[0]}" in archive.files:
                distributions = Distributions.from_arrays(
                    [
                        _member(archive, f"distributions.{key}", "int64", 1 if i > 3 else 2, name)
                        for i, key in enumerate(ARRAYS)
                    ]
                )
            first_passage = _first_passage(archive, header, n, name)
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
                distributions=distributions,
                first_passage=first_passage,
            )
        except EnsembleFormatError:
            raise
        except RecursionError:
            raise EnsembleFormatError(
                f"{name} is a damaged kavrel ensemble: its header is nested too deeply"
            ) from None
        except (
            KeyError,
            ValueError,
            TypeError,
            AttributeError,
            EOFError,
            OSError,
            zipfile.BadZipFile,
        ) as error:
            raise EnsembleFormatError(f"{name} is a damaged kavrel ensemble: {error!r}") from error


def _first_passage(archive: Any, header: dict[str, Any], n: int, name: str) -> FirstPassage | None:
    """The first passages of a saved ensemble, checked, or None when it has none."""
    if "first_passage" not in header and "first_passage.times" not in archive.files:
        return None
    pairs = _header_field(
        header,
        "first_passage",
        lambda v: (
            isinstance(v, list)
            and all(
                isinstance(p, list) and len(p) == 2 and all(isinstance(x, str) for x in p)
                for p in v
            )
            and len({p[0] for p in v}) == len(v)
        ),
        "a list of distinct [name, condition] pairs",
        name,
    )
    names = [p[0] for p in pairs]
    stops = _header_field(
        header,
        "stop_when",
        lambda v: isinstance(v, list) and all(s in names for s in v),
        "a list of the conditions' names",
        name,
    )
    times = _member(archive, "first_passage.times", "float64", 2, name)
    if times.shape != (n, len(pairs)):
        raise EnsembleFormatError(
            f"{name} is a damaged kavrel ensemble: 'first_passage.times' has shape "
            f"{times.shape}, not {(n, len(pairs))} (n x conditions)"
        )
    return FirstPassage(
        names=tuple(names),
        expressions=tuple(p[1] for p in pairs),
        stop_when=tuple(stops),
        times=times,
    )


@dataclass(frozen=True, eq=False, repr=False)
class EnsembleOutput:
    """The statistics of one output of an ``Ensemble`` over its sample times: ``ensemble["X"]``.

    The arrays are views of the ensemble's, shape (T,).

    Attributes
    ----------
    ensemble : Ensemble
        The ensemble.
    column : int
        The output's column in the ensemble's arrays.
    """

    ensemble: Ensemble
    column: int

    @property
    def name(self) -> str:
        """The output's id."""
        return self.ensemble.species[self.column]

    @property
    def times(self) -> FloatArray:
        """The sample times."""
        return self.ensemble.times

    @property
    def mean(self) -> FloatArray:
        """The mean over time."""
        return self.ensemble.mean[:, self.column]

    @property
    def std(self) -> FloatArray:
        """The sample standard deviation over time (ddof = 1)."""
        return self.ensemble.std[:, self.column]

    @property
    def var(self) -> FloatArray:
        """The variance over time (ddof = 1)."""
        return self.ensemble.var[:, self.column]

    @property
    def min(self) -> FloatArray:
        """The least value over time."""
        return self.ensemble.min[:, self.column]

    @property
    def max(self) -> FloatArray:
        """The greatest value over time."""
        return self.ensemble.max[:, self.column]

    @property
    def count(self) -> CountArray:
        """The trajectories behind each value."""
        return self.ensemble.count[:, self.column]

    @property
    def trajectories(self) -> FloatArray | None:
        """The kept trajectories of this output, shape (n, T), or None."""
        kept = self.ensemble.trajectories
        return None if kept is None else kept[:, :, self.column]

    def quantile(self, q: float | npt.ArrayLike) -> FloatArray:
        """``Ensemble.quantile`` of this output: shape (T,), or (len(q), T)."""
        return self.ensemble.quantile(q)[..., self.column]

    @property
    def median(self) -> FloatArray:
        """The median over time (``quantile(0.5)``; needs the distributions)."""
        return self.quantile(0.5)

    def histogram(self, time: float) -> tuple[FloatArray, CountArray]:
        """``Ensemble.histogram`` of this output at the sample time ``time``."""
        return self.ensemble.histogram(self.name, time)

    def plot_histogram(self, time: float, *, ax: Axes | None = None, bins: int | None = 60) -> Axes:
        """``Ensemble.plot_histogram`` of this output at the sample time ``time``."""
        return self.ensemble.plot_histogram(self.name, time, ax=ax, bins=bins)

    def __repr__(self) -> str:
        return f"EnsembleOutput({self.name!r} of {self.ensemble!r})"
