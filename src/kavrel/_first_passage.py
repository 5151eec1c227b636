"""First passage: per trajectory, the first time each of a run's conditions holds.

``simulate(..., first_passage={"high": "P >= 100"}, stop_when="high")`` compiles each condition
(an expression of the rate-law language that gives a truth value: a comparison, or ``and``,
``or`` and ``not`` of them, over species, parameters, compartments, rule variables and
``time``) into the model's library, and the runner records, for every trajectory, the first
time it holds. The ensemble's ``first_passage`` (a ``FirstPassage``) holds those times, one row
per trajectory in index order; a trajectory that never met a condition by the last sample time
has ``inf`` there (its first passage, if any, comes after the end).

Where the time is exact, and where it is placed
-----------------------------------------------
The conditions are evaluated at the start (one that holds then is reached at the start time),
after every exact firing, at the end of every step and after events fire. In exact steps
(``method="ssa"``, and the exact runs of ``"auto"`` at small counts) the state changes only at
firings, so a condition over the state is reached exactly at the firing that makes it true. In
a leap across which a condition turns true, the leap's firings are replayed in a uniformly
random order, at uniformly random times within it, the law of the firings of the leap's own
process (as a leap is cut at the firing that sets off an event), until the condition holds;
the replay draws from a generator of its own (the trajectory's spawn key with bit 63 of its
first index set), so watching conditions leaves every other draw, and so every statistic, as
it is without them, unless a stop condition ends the trajectory. A condition that becomes true
and false again within one leap, holding neither at its end nor at a replayed firing, is not
seen: leaps move each propensity by about ``tolerance`` of itself at most, so this needs a level
approached within that margin and left again in one leap. A condition that reads ``time`` is
checked at those instants too, not in between.

Stopping
--------
``stop_when`` names conditions at which a trajectory stops: from the first instant one holds
(before the events of that instant), the trajectory keeps its state, and every later sample
shows the values at the stop. The statistics then summarise stopped and running trajectories
alike, and stay defined at every sample time. After a stop no further condition is reached.

Memory: 8 bytes per trajectory and condition (the times), plus one byte per trajectory, held
by the runner and handed to the ensemble without a copy on one machine.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _expression
from ._errors import ExpressionError

if TYPE_CHECKING:
    from ._model import Model

__all__ = ["FirstPassage", "check_first_passage", "check_names"]

FloatArray = npt.NDArray[np.float64]

DEFAULT_QUANTILES = (0.05, 0.5, 0.95)


def check_first_passage(
    first_passage: object, stop_when: object
) -> tuple[tuple[tuple[str, str], ...], tuple[str, ...]]:
    """The checked ``first_passage`` (name to condition) and ``stop_when`` (a name, or names)
    of ``simulate``, as ((name, expression), ...) and (name, ...): TypeError or ValueError
    naming what is wrong, ExpressionError for a condition that does not parse or is not one."""
    if first_passage is None and stop_when is None:
        return (), ()  # most runs: nothing watched
    if first_passage is None:
        first_passage = {}
    if not isinstance(first_passage, Mapping):
        raise TypeError(
            "first_passage must be a dict of names to conditions, such as "
            f"{{'high': 'P >= 100'}}, not {type(first_passage).__name__}"
        )
    conditions = []
    for name, text in first_passage.items():
        if not isinstance(name, str) or not _expression.is_identifier(name) or "." in name:
            raise ValueError(
                f"first_passage: the name {name!r} must be an identifier ([A-Za-z_][A-Za-z0-9_]*)"
            )
        if name in _expression.RESERVED_WORDS:
            raise ValueError(f"first_passage: the name {name!r} is a word of the rate-law language")
        if not isinstance(text, str):
            raise TypeError(
                f"first_passage {name!r}: the condition must be a str, not {type(text).__name__}"
            )
        try:
            tree = _expression.parse(text)
        except ExpressionError as error:
            raise ExpressionError(
                f"first_passage {name!r}: {error}", text, error.column, error.detail
            ) from None
        if not _expression.is_truth_value(tree):
            detail = (
                "it is a number, not a condition: give a comparison such as 'P >= 100', "
                "or and, or, not of comparisons"
            )
            raise ExpressionError(f"first_passage {name!r}: {text!r}: {detail}", text, None, detail)
        conditions.append((name, text))
    if stop_when is None:
        stops: tuple[str, ...] = ()
    elif isinstance(stop_when, str):
        stops = (stop_when,)
    elif isinstance(stop_when, Sequence) and all(isinstance(s, str) for s in stop_when):
        stops = tuple(dict.fromkeys(stop_when))
    else:
        raise TypeError(
            "stop_when must be the name of a first_passage condition or a list of them, "
            f"not {type(stop_when).__name__}"
        )
    names = [name for name, _ in conditions]
    for stop in stops:
        if stop not in names:
            known = f"the conditions are {names}" if names else "no first_passage was given"
            raise ValueError(
                f"stop_when names {stop!r}, which is not a first_passage condition: {known}"
            )
    return tuple(conditions), stops


def check_names(
    model: Model, expressions: Sequence[str], names: Sequence[str] | None = None
) -> None:
    """Raises ``ExpressionError`` for a condition that reads a name without a value in
    ``model`` (``names`` label the conditions in the message), and ``ValueError`` for a
    condition's name that is also an id of the model."""
    readable = dict.fromkeys(model.reaction_ids, "reaction")
    readable |= dict.fromkeys((e.id for e in model.events if e.id is not None), "event")
    ids = [*model.compartment_ids, *model.species_ids, *model.parameter_ids]
    ids += [rule.variable for rule in model.rules]
    readable |= dict.fromkeys(ids, "")
    labels = list(names) if names is not None else [f"{k}" for k in range(len(expressions))]
    for label, text in zip(labels, expressions, strict=True):
        if names is not None and label in readable:
            raise ValueError(
                f"first_passage: the name {label!r} is also an id of the model; "
                "give the condition another name"
            )
        model._check_names(text, f"first_passage {label!r}: condition", readable)


@dataclass(frozen=True, eq=False, repr=False)
class FirstPassage:
    """The first passages of an ensemble's trajectories.

    Attributes
    ----------
    names : tuple of str
        The conditions' names.
    expressions : tuple of str
        Their expressions, one per name.
    stop_when : tuple of str
        The conditions that stopped the trajectories.
    times : numpy.ndarray
        Shape (n, conditions): ``times[i, k]`` is the first time condition ``names[k]`` held
        in trajectory ``i`` (index order), ``inf`` when it had not by the last sample time.

    Raises
    ------
    ValueError
        For ``times`` of another shape, or not one expression per name.

    Notes
    -----
    A mapping of names to columns: ``first_passage["high"]`` is one condition's times, shape
    (n,); ``len``, ``in`` and iteration go over the names.
    """

    names: tuple[str, ...]
    expressions: tuple[str, ...]
    stop_when: tuple[str, ...]
    times: FloatArray

    def __post_init__(self) -> None:
        if self.times.ndim != 2 or self.times.shape[1] != len(self.names):
            raise ValueError(
                f"FirstPassage.times has shape {self.times.shape}, not (n, {len(self.names)})"
            )
        if len(self.expressions) != len(self.names):
            raise ValueError("FirstPassage: one expression per name")
        self.times.setflags(write=False)

    def _index(self, name: str) -> int:
        if name not in self.names:
            raise KeyError(
                f"FirstPassage: no condition named {name!r}; the conditions are {list(self.names)}"
            )
        return self.names.index(name)

    def __getitem__(self, name: str) -> FloatArray:
        """The first-passage times of condition ``name``, one per trajectory (a view)."""
        return self.times[:, self._index(name)]

    def __iter__(self) -> Iterator[str]:
        return iter(self.names)

    def __len__(self) -> int:
        return len(self.names)

    def __contains__(self, name: object) -> bool:
        return name in self.names

    @property
    def reached(self) -> dict[str, int]:
        """Per condition, the trajectories that met it by the last sample time."""
        counts = np.isfinite(self.times).sum(axis=0)
        return {name: int(count) for name, count in zip(self.names, counts, strict=True)}

    @property
    def unreached(self) -> dict[str, int]:
        """Per condition, the trajectories that never met it by the last sample time."""
        n = self.times.shape[0]
        return {name: n - count for name, count in self.reached.items()}

    def quantile(self, q: float | npt.ArrayLike) -> FloatArray:
        """The quantiles of each condition's first-passage time over every trajectory.

        Parameters
        ----------
        q : float or array_like
            A level in [0, 1], or a sequence of them.

        Returns
        -------
        numpy.ndarray
            Shape (conditions,), or (len(q), conditions) for a sequence.

        Raises
        ------
        ValueError
            For a level outside [0, 1], or levels of more than one dimension.

        Notes
        -----
        Numpy's linear method, with the trajectories that never met a condition counted as
        reaching it after every other (``inf``), so a quantile is finite while a share of at
        least about ``q`` reached it, and ``inf`` beyond: the time by which that share had.
        """
        levels = np.asarray(q, dtype=np.float64)
        if levels.ndim > 1 or not ((levels >= 0) & (levels <= 1)).all():
            raise ValueError(f"FirstPassage.quantile: q must be in [0, 1], not {q!r}")
        flat = levels.reshape(-1)
        result = np.full((flat.size, len(self.names)), np.nan)
        ordered = np.sort(self.times, axis=0)
        n = ordered.shape[0]
        for j, level in enumerate(flat):
            if n == 0:
                continue
            position = (n - 1) * float(level)
            low = math.floor(position)
            high = min(low + 1, n - 1)
            weight = position - low
            below, above = ordered[low], ordered[high]
            with np.errstate(invalid="ignore"):
                mixed = below + (above - below) * weight
            # Where the upper neighbour is never reached, the quantile is reached only at it.
            result[j] = np.where(weight == 0.0, below, np.where(np.isinf(above), np.inf, mixed))
        return result[0] if levels.ndim == 0 else result

    def summary(self, quantiles: Sequence[float] = DEFAULT_QUANTILES) -> dict[str, list[Any]]:
        """A table of the conditions, one entry per condition in each column.

        Parameters
        ----------
        quantiles : sequence of float, default (0.05, 0.5, 0.95)
            The levels of the quantile columns.

        Returns
        -------
        dict of str to list
            ``condition``, ``expression``, ``stops``, ``reached``, ``unreached``, and
            ``mean``, ``std``, ``min``, ``max`` over the trajectories that reached it (NaN when
            none did; ``std`` needs two), then the ``quantile`` of each of ``quantiles``
            (``q0.05`` ...) over every trajectory.
        """
        finite = np.isfinite(self.times)
        reached = finite.sum(axis=0)
        columns: dict[str, list[Any]] = {
            "condition": list(self.names),
            "expression": list(self.expressions),
            "stops": [name in self.stop_when for name in self.names],
            "reached": [int(c) for c in reached],
            "unreached": [int(self.times.shape[0] - c) for c in reached],
        }
        for statistic in ("mean", "std", "min", "max"):
            values = []
            for k in range(len(self.names)):
                column = self.times[finite[:, k], k]
                if statistic == "std":
                    values.append(float(column.std(ddof=1)) if column.size > 1 else math.nan)
                elif column.size == 0:
                    values.append(math.nan)
                else:
                    values.append(float(getattr(column, statistic)()))
            columns[statistic] = values
        levels = [float(q) for q in quantiles]
        if levels:
            for level, row in zip(levels, self.quantile(levels), strict=True):
                columns[f"q{level:g}"] = [float(v) for v in row]
        return columns

    def __repr__(self) -> str:
        shown = ", ".join(f"{n}: {e!r}" for n, e in zip(self.names, self.expressions, strict=True))
        return f"FirstPassage({self.times.shape[0]} trajectories; {shown})"
