"""Turn a short description of a reaction network into a kavrel simulator.

A StochasticModule built with ``cache_dir=d`` loads the shared library
``d/libmodel.dll`` and calls its C function::

    void compute_propensities(const double *amounts,
                              const double *parameter_values,
                              const double *compartment_sizes,
                              double *propensities);

On Linux the file is an ordinary ELF shared object that keeps that name.

This module compiles such a library with the system C compiler, and turns a
``ReactionNetwork`` (identifiers, amounts and reactions written as equations
such as ``"2 A -> D"``) into the constructor's twelve arguments::

    network = ReactionNetwork(
        source=Path("models/immigration_death.c"),
        species={"X": 0.0},
        parameters={"k": 10.0, "g": 0.1},
        reactions={"immigration": "0 -> X", "death": "X -> 0"},
    )
    network.compile(cache_dir)
    simulator = network.build(cache_dir)

The orders of the dictionaries are the orders of the arrays that the C code
reads: species, parameters and compartments as listed, reactions as listed.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from _kavrel_core import StochasticModule

LIBRARY_NAME = "libmodel.dll"
MODELS_DIRECTORY = Path(__file__).resolve().parent / "models"

# One term of an equation: an optional whole-number coefficient, then a species id.
_TERM = re.compile(r"(?:(\d+)\s*)?([^\s\d+]\S*)")


def compile_model_library(source: str, directory: str | os.PathLike[str]) -> Path:
    """Compile C ``source`` into ``directory/libmodel.dll`` and return that path.

    The directory is created if needed and ``model.c`` is written beside the
    library. The compiler is ``$CC`` (default ``cc``); a failed compilation raises
    ``subprocess.CalledProcessError`` with the compiler's output in ``stderr`` and
    in a note of its traceback.
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    c_file = directory / "model.c"
    c_file.write_text(source)
    library = directory / LIBRARY_NAME
    compiler = shlex.split(os.environ.get("CC", "cc"))
    command = [*compiler, "-O2", "-shared", "-fPIC", "-o", str(library), str(c_file), "-lm"]
    try:
        subprocess.run(command, check=True, capture_output=True, text=True)
    except subprocess.CalledProcessError as error:
        # The exception's own text names only the command: show what the compiler said.
        error.add_note(f"compiler output:\n{error.stderr}{error.stdout}".rstrip())
        raise
    return library


def csc_columns(
    columns: Iterable[Iterable[tuple[int, float]]],
) -> tuple[list[float], list[int], list[int]]:
    """CSC arrays (data, indices, indptr) of a species-by-reaction matrix.

    Each column is one reaction's (species index, coefficient) entries, stored in
    the order given.
    """
    data: list[float] = []
    indices: list[int] = []
    indptr = [0]
    for column in columns:
        for species, coefficient in column:
            indices.append(species)
            data.append(coefficient)
        indptr.append(len(data))
    return data, indices, indptr


def parse_equation(equation: str, species: list[str]) -> dict[int, float]:
    """Net change of each species when the reaction fires once, by species index.

    ``equation`` is ``"reactants -> products"``; each side is ``0`` (or empty) for
    nothing, or terms such as ``2 A`` joined by ``+``. A species on both sides
    contributes its net change only, and species that do not change are left out,
    so ``"M -> M + P"`` gives ``{index of P: 1.0}``.
    """
    sides = equation.split("->")
    if len(sides) != 2:
        raise ValueError(f"equation {equation!r} must have exactly one '->'")
    change = dict.fromkeys(range(len(species)), 0)
    for side, sign in zip(sides, (-1, 1), strict=True):
        if side.strip() in ("", "0"):
            continue
        for term in side.split("+"):
            matched = _TERM.fullmatch(term.strip())
            if matched is None:
                raise ValueError(f"equation {equation!r} has a malformed term {term.strip()!r}")
            coefficient, name = matched.groups()
            if name not in species:
                raise ValueError(f"equation {equation!r} names the unknown species {name!r}")
            change[species.index(name)] += sign * int(coefficient or 1)
    return {index: float(net) for index, net in change.items() if net != 0}


@dataclass(frozen=True)
class ReactionNetwork:
    """A model: its C source and its identifiers, values and reactions, in order.

    ``species`` maps each species id to its initial amount, ``parameters`` and
    ``compartments`` map ids to values and sizes, and ``reactions`` maps a name
    to an equation (see ``parse_equation``). The C code in ``source`` must read
    the arrays in these orders and write one propensity per reaction, in order.
    Instances hold only plain data, so they pickle.
    """

    source: Path
    species: Mapping[str, float]
    parameters: Mapping[str, float]
    reactions: Mapping[str, str]
    compartments: Mapping[str, float] = field(default_factory=dict)

    def stoichiometry(self) -> tuple[list[float], list[int], list[int]]:
        """The species-by-reaction matrix in CSC form: (data, indices, indptr)."""
        species = list(self.species)
        changes = []
        for name, equation in self.reactions.items():
            try:
                changes.append(parse_equation(equation, species))
            except ValueError as error:
                raise ValueError(f"reaction {name!r}: {error}") from None
        return csc_columns(change.items() for change in changes)

    def constructor_arguments(self, cache_dir: str | os.PathLike[str]) -> dict[str, Any]:
        """The StochasticModule arguments, by keyword, as plain (picklable) Python data."""
        data, indices, indptr = self.stoichiometry()
        return {
            "cache_dir": os.fspath(cache_dir),
            "species_ids": list(self.species),
            "parameter_ids": list(self.parameters),
            "compartment_ids": list(self.compartments),
            "initial_state": list(self.species.values()),
            "parameter_values": list(self.parameters.values()),
            "compartment_sizes": list(self.compartments.values()),
            "stoich_data": data,
            "stoich_indices": indices,
            "stoich_indptr": indptr,
            "n_species": len(self.species),
            "n_reactions": len(self.reactions),
        }

    def compile(self, cache_dir: str | os.PathLike[str]) -> Path:
        """Compile ``source`` into ``cache_dir/libmodel.dll`` and return that path."""
        return compile_model_library(self.source.read_text(), cache_dir)

    def build(self, cache_dir: str | os.PathLike[str]) -> StochasticModule:
        """A new simulator on the library already compiled into ``cache_dir``."""
        return StochasticModule(**self.constructor_arguments(cache_dir))
