"""``in_file_units``: results reported in the units of the file a model was read from.

A model read from SBML or Antimony holds its species as numbers of molecules, whatever
units the file wrote them in (see ``kavrel.read_sbml``). ``Model.file_unit_factors`` gives,
per output, the file's value per molecule: ``1 / m`` for a species in a substance unit of
``m`` molecules (a mole: Avogadro's number), further divided by its compartment's size for a
species read as a concentration. ``in_file_units`` multiplies results by them.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from ._ensemble import Ensemble
from ._model import Model
from ._ode import OdeSolution

__all__ = ["in_file_units"]


def in_file_units[Results: (Ensemble, OdeSolution)](results: Results, model: Model) -> Results:
    """``results`` (an ``Ensemble`` or an ``OdeSolution`` of ``model``) with every output in
    the units the model's file wrote it in, by ``model.file_unit_factors()``.

    Parameters
    ----------
    results
        What ``kavrel.simulate`` or ``kavrel.solve_ode`` returned for ``model``.
    model
        The model that was run, as ``kavrel.read_sbml`` or ``kavrel.read_antimony`` read it.

    Returns
    -------
    Ensemble or OdeSolution
        A copy: for an ensemble, ``mean``, ``std``, ``min``, ``max`` and the kept
        ``trajectories`` times each output's factor and ``var`` times its square
        (``first_passage`` unchanged). Its ``distributions`` are left out (None): their bins
        are in molecules; take quantiles from ``results`` and multiply them by the factors.

    Raises
    ------
    ValueError
        Where the outputs of ``results`` are not the model's.
    """
    if not isinstance(model, Model):
        raise TypeError(f"model must be a kavrel.Model, not {type(model).__name__}")
    factors = model.file_unit_factors()
    if list(results.species) != list(factors):
        raise ValueError(
            f"the results' outputs {list(results.species)} are not the model's outputs "
            f"{list(factors)}: convert results with the model that produced them"
        )
    scale = np.array([factors[name] for name in results.species], dtype=np.float64)
    if isinstance(results, OdeSolution):
        return dataclasses.replace(results, values=results.values * scale)
    trajectories = results.trajectories
    return dataclasses.replace(
        results,
        mean=results.mean * scale,
        std=results.std * scale,
        var=results.var * scale**2,
        min=results.min * scale,
        max=results.max * scale,
        trajectories=None if trajectories is None else trajectories * scale,
        distributions=None,
    )
