"""``Distributions``: the histograms an ensemble keeps per sample time and output.

The runner keeps, for every (sample time, output), the number of values in aligned bins
``[j * w, (j + 1) * w)`` of one width ``w = 2**exponent``, from the bin of the smallest value
to that of the largest: at most ``MAX_BINS`` (1024) bins, so memory is at most
8 KiB per (sample time, output) per node of the merge tree, whatever the number of
trajectories. The width is the smallest power of two that holds the range in that many bins;
for species (whole amounts) it is never below 1, so while a species' values span at most 1024
consecutive whole numbers each has a bin of its own and the distribution is exact. The
histogram depends on the values alone, not on their order, the threads or the split of the
run, so it is the same bit for bit wherever the ensemble ran. Values that are not finite are
counted apart (``nonfinite``) and in no bin.

Quantiles follow numpy's default (``method="linear"``): between the order statistics
``x[floor(h)]`` and ``x[floor(h) + 1]`` at ``h = (n - 1) q``. Order statistics are read from
the bins: exactly where bins are at most 1 wide (a whole amount is its bin's left edge), and
otherwise placed evenly inside their bin and clipped to the observed minimum and maximum, so
within one bin width of the true value.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["ARRAYS", "MAX_BINS", "Distributions"]

MAX_BINS = 1024

#: The arrays of a ``Distributions``, in the order of the runner's histograms.
ARRAYS = ("min_exponent", "exponent", "origin", "nonfinite", "offsets", "counts")

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False)
class Distributions:
    """The histograms of an ensemble, one per (sample time, output): ``Ensemble.distributions``.

    Element ``e`` is (sample time, output) in row-major order; its bins are
    ``counts[offsets[e]:offsets[e + 1]]``, bin ``j`` of them covering
    ``[(origin + j) * 2**exponent, (origin + j + 1) * 2**exponent)``.

    Attributes
    ----------
    min_exponent : numpy.ndarray
        The least exponent each element may take (0 for whole amounts), shape (T, outputs).
    exponent : numpy.ndarray
        The bins' width as a power of two, shape (T, outputs).
    origin : numpy.ndarray
        The first bin's index, shape (T, outputs).
    nonfinite : numpy.ndarray
        Values that were not finite (in no bin), shape (T, outputs).
    offsets : numpy.ndarray
        Where each element's counts start, shape (T * outputs + 1,).
    counts : numpy.ndarray
        The values in each bin, every element's bins in turn.
    """

    min_exponent: IntArray
    exponent: IntArray
    origin: IntArray
    nonfinite: IntArray
    offsets: IntArray
    counts: IntArray

    @classmethod
    def from_arrays(cls, arrays: Any) -> Distributions:
        """The histograms of the six arrays in ``ARRAYS`` order (the runner's tuple, say).

        Raises
        ------
        ValueError
            The arrays do not form histograms: their number, shapes, offsets or counts.
        """
        values = [np.array(a, dtype=np.int64) for a in arrays]
        if len(values) != len(ARRAYS):
            raise ValueError(f"distributions need the {len(ARRAYS)} arrays {ARRAYS}")
        shape = values[0].shape
        if len(shape) != 2 or any(v.shape != shape for v in values[1:4]):
            raise ValueError("distributions: min_exponent, exponent, origin, nonfinite differ")
        offsets, counts = values[4], values[5]
        if offsets.shape != (shape[0] * shape[1] + 1,) or counts.ndim != 1:
            raise ValueError("distributions: offsets need one more entry than elements")
        if offsets[0] != 0 or offsets[-1] != counts.size or (np.diff(offsets) < 0).any():
            raise ValueError("distributions: offsets must rise from 0 to the number of counts")
        if (counts < 0).any() or (values[3] < 0).any():
            raise ValueError("distributions: counts must not be negative")
        for array in values:
            array.setflags(write=False)
        return cls(*values)

    def arrays(self) -> tuple[IntArray, ...]:
        """The six arrays in ``ARRAYS`` order (for the runner and for files)."""
        return tuple(getattr(self, name) for name in ARRAYS)

    @property
    def shape(self) -> tuple[int, int]:
        """(sample times, outputs)."""
        rows, columns = self.exponent.shape
        return int(rows), int(columns)

    def histogram(self, row: int, column: int) -> tuple[FloatArray, IntArray]:
        """The histogram of one element.

        Parameters
        ----------
        row : int
            The sample time's index.
        column : int
            The output's index.

        Returns
        -------
        edges : numpy.ndarray
            The bin edges, one more than the bins.
        counts : numpy.ndarray
            The values in each bin (a copy).
        """
        element = row * self.shape[1] + column
        counts = self.counts[self.offsets[element] : self.offsets[element + 1]]
        first = int(self.origin[row, column])
        edges = np.ldexp(
            np.arange(first, first + counts.size + 1, dtype=np.float64),
            int(self.exponent[row, column]),
        )
        return edges, counts.copy()

    def quantile(self, q: FloatArray, minimum: FloatArray, maximum: FloatArray) -> FloatArray:
        """Quantiles of every element, by numpy's default (linear) method.

        Parameters
        ----------
        q : numpy.ndarray
            The levels, 1-D, in [0, 1].
        minimum, maximum : numpy.ndarray
            The least and greatest value of each element, shape (T, outputs): order
            statistics placed inside a bin wider than 1 are clipped to them.

        Returns
        -------
        numpy.ndarray
            Shape (len(q), T, outputs); NaN where an element has no values or holds one that
            is not finite.
        """
        rows, columns = self.shape
        elements = rows * columns
        cumulative = np.concatenate([[0], np.cumsum(self.counts)])
        start = self.offsets[:-1]
        base = cumulative[start]
        n = cumulative[self.offsets[1:]] - base
        exponent = self.exponent.reshape(-1)
        origin = self.origin.reshape(-1)
        low = minimum.reshape(-1)
        high = maximum.reshape(-1)

        def order_statistic(rank: IntArray) -> FloatArray:
            # The bin of the rank-th smallest value (0-based) of each element.
            target = base + rank
            bin_ = np.searchsorted(cumulative, target, side="right") - 1
            bin_ = np.clip(bin_, 0, max(self.counts.size - 1, 0))
            left: FloatArray = np.ldexp((origin + bin_ - start).astype(np.float64), exponent)
            wide = exponent > 0
            if not wide.any() or self.counts.size == 0:
                return left
            width = np.ldexp(1.0, exponent)
            inside = (target - cumulative[bin_]).astype(np.float64)
            in_bin = np.maximum(self.counts[bin_], 1).astype(np.float64)
            placed = np.clip(left + (inside + 0.5) / in_bin * width, low, high)
            ordered: FloatArray = np.where(wide, placed, left)
            return ordered

        result = np.empty((q.size, elements))
        empty = (n == 0) | (self.nonfinite.reshape(-1) > 0)
        last = np.maximum(n - 1, 0)
        for k, quantile in enumerate(q):
            # numpy's linear method: virtual index (n - 1) q, its floor and the next index,
            # and numpy's own interpolation between them.
            virtual = last.astype(np.float64) * quantile
            previous = np.floor(virtual).astype(np.int64)
            following = np.minimum(previous + 1, last)
            gamma = virtual - previous
            a = order_statistic(previous)
            b = order_statistic(following)
            difference = b - a
            value = a + difference * gamma
            value = np.where(gamma >= 0.5, b - difference * (1 - gamma), value)
            result[k] = np.where(empty, np.nan, value)
        return result.reshape(q.size, rows, columns)
