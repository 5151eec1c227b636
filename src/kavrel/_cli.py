"""The ``kavrel`` command: ``kavrel simulate`` and ``kavrel info`` over the Python API.

Exit status: 0 on success; 2 for bad input (arguments, files, models), reported as one line
``kavrel: error: ...`` on stderr; 1 when a run fails for another reason (the compiler, a
worker, memory), also as one line; 130 when the run is interrupted. Output files are written
to a temporary file beside their destination and renamed into place, so an interrupted or
failed run leaves no half-written file; a later run replaces a file that kavrel wrote
(``written_by_kavrel``) without ``--overwrite``, and no two outputs of one command are one file.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import json
import math
import os
import signal
import sys
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

import numpy as np
import numpy.typing as npt

from ._arguments import ARGUMENTS, METHODS, SLOW_SCALE, Whole, parse
from ._extras import missing_extra
from ._files import is_recorded
from ._files import write_atomically as _write
from ._version import __version__

if TYPE_CHECKING:
    from kavrel._ensemble import Ensemble
    from kavrel._model import Model
    from kavrel._scan import ScanResult


def _bound(name: str) -> int:
    """The largest value of the shared whole argument ``name`` (``kavrel._arguments``)."""
    constraint = ARGUMENTS[name]
    assert isinstance(constraint, Whole)
    return constraint.maximum


PROGRAM = "kavrel"
# Sample times when neither --every nor --points is given: 100 intervals.
DEFAULT_POINTS = 101
# Rows of the table printed when no --output is given.
TABLE_ROWS = 6
# Trajectories when --trajectories is not given: enough for a mean to within a few percent of
# its standard deviation, and seconds for most models.
DEFAULT_TRAJECTORIES = 1000
# The most sample times of a run (--points, and those that --every makes).
MAX_POINTS = _bound("points")

STATISTICS_FORMATS = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet"}
ENSEMBLE_SUFFIX = ".npz"  # the ensemble's own format, read back by kavrel.load
MODEL_FORMATS = {
    ".xml": "sbml",
    ".sbml": "sbml",
    ".ant": "antimony",
    ".antimony": "antimony",
    ".json": "json",
}


class InputError(Exception):
    """Bad input: the command exits with status 2 and this message."""


class RunError(Exception):
    """A run that failed for a reason other than its input: exit status 1."""


class _Parser(argparse.ArgumentParser):
    """Reports a bad argument as one line (no usage text), through ``main``'s handler."""

    def error(self, message: str) -> NoReturn:
        raise InputError(message)


# Argument types: each refuses what the API would refuse, with the value it got, so that a
# mistake costs nothing (the run has not started) and the message names the option.


def _option(name: str) -> Callable[[str], int | float]:
    """The argument type of option ``--name``: the check of the table that the API shares
    (``kavrel._arguments``), in the command line's words."""

    def checked(text: str) -> int | float:
        return parse(name, text)

    checked.__name__ = name
    return checked


def _ids(text: str) -> list[str]:
    ids = [part.strip() for part in text.split(",")]
    if not all(ids):
        raise argparse.ArgumentTypeError(f"expected ids separated by commas, got {text!r}")
    return ids


def _condition(text: str) -> tuple[str, str]:
    name, equals, condition = text.partition("=")
    if not equals or not name.strip() or not condition.strip():
        raise argparse.ArgumentTypeError(
            f"expected NAME=CONDITION, such as high='P >= 100', got {text!r}"
        )
    return name.strip(), condition.strip()


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``kavrel`` command."""
    from kavrel._arguments import DEFAULT_TOLERANCE, MAX_TOLERANCE

    parser = _Parser(
        prog=PROGRAM,
        description="Stochastic simulation of reaction networks: SBML, Antimony or kavrel "
        "JSON models, simulated by constrained tau-leaping.",
        epilog="Exit status: 0 on success, 2 for bad input, 1 for a run that failed, "
        "130 when interrupted.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    simulate = commands.add_parser(
        "simulate",
        help="simulate an ensemble and print, save or plot its statistics",
        description="Simulate an ensemble of trajectories of MODEL (SBML .xml/.sbml, Antimony "
        ".ant, or a kavrel model saved as .json). Without --output, prints a table of means and "
        "standard deviations at a few sample times.",
    )
    simulate.add_argument("model", metavar="MODEL", type=Path, help="the model file")
    simulate.add_argument(
        "--until", metavar="T", type=_option("until"), required=True, help="the last sample time"
    )
    simulate.add_argument(
        "--start",
        metavar="T0",
        type=_option("start"),
        default=0.0,
        help="the first sample time, where the initial state holds (default: 0)",
    )
    sampling = simulate.add_mutually_exclusive_group()
    sampling.add_argument(
        "--every",
        metavar="DT",
        type=_option("every"),
        help="sample every DT from the start; the last sample is at --until "
        f"(default: none, {DEFAULT_POINTS} --points)",
    )
    sampling.add_argument(
        "--points",
        metavar="N",
        type=_option("points"),
        help=f"N sample times, evenly spaced from the start to --until "
        f"inclusive (default: {DEFAULT_POINTS})",
    )
    simulate.add_argument(
        "--trajectories",
        metavar="N",
        type=_option("trajectories"),
        default=DEFAULT_TRAJECTORIES,
        help=f"ensemble size (default: {DEFAULT_TRAJECTORIES})",
    )
    simulate.add_argument(
        "--seed",
        metavar="S",
        type=_option("seed"),
        help="seed, a whole number below 2**128 (default: drawn from the "
        "system and printed, so the run can be repeated)",
    )
    stepping = simulate.add_mutually_exclusive_group()
    stepping.add_argument(
        "--step",
        metavar="DT",
        type=_option("step"),
        help="fixed tau-leap step (default: none, adaptive steps)",
    )
    stepping.add_argument(
        "--tolerance",
        metavar="E",
        type=_option("tolerance"),
        help="bound on the relative change of propensities in one adaptive "
        f"step, at most {MAX_TOLERANCE:g} (default: {DEFAULT_TOLERANCE:g})",
    )
    simulate.add_argument(
        "--method",
        choices=METHODS,
        help="adaptive steps: auto (leaps where they hold, exact steps where they do not), "
        "ssa (exact steps only) or tau-leap (leaps only); not with --step (default: auto)",
    )
    simulate.add_argument(
        "--slow-scale",
        choices=SLOW_SCALE,
        help="with --method auto, reduce fast reversible pairs of reactions by slow-scale "
        "steps where their time scales are apart (auto), never (off) or wherever the network "
        "allows it (force) (default: auto)",
    )
    simulate.add_argument(
        "--threads", metavar="N", type=_option("threads"), help="threads (default: every core)"
    )
    simulate.add_argument(
        "--output",
        metavar="FILE",
        type=Path,
        help="write the statistics: .csv (time, then <id>_mean and <id>_std "
        f"per output), .parquet, or {ENSEMBLE_SUFFIX} (the whole ensemble, "
        "for kavrel.load) (default: none, a table on stdout)",
    )
    simulate.add_argument(
        "--plot",
        metavar="FILE",
        type=Path,
        help="write a PNG plot of the means with a band of one standard deviation (clipped "
        "to the values the trajectories took), the statistics of the table, and the kept "
        "trajectories (default: no plot)",
    )
    simulate.add_argument(
        "--outputs",
        "--species",
        dest="outputs",
        metavar="IDS",
        type=_ids,
        help="the outputs (species or rule variables) that the table, the plot and the "
        f".csv or .parquet columns show, separated by commas, such as M,P (default: every "
        f"output; an {ENSEMBLE_SUFFIX} output keeps them all)",
    )
    simulate.add_argument(
        "--overwrite",
        action="store_true",
        help="replace an existing --output or --plot file that kavrel did not write (kavrel "
        "replaces its own outputs without it, and never writes over the model file) "
        "(default: off)",
    )
    simulate.add_argument(
        "--keep",
        metavar="N",
        type=_option("keep"),
        default=0,
        help="keep the first N trajectories whole, for the plot, the "
        f"{ENSEMBLE_SUFFIX} output and --keep-output (default: 0)",
    )
    simulate.add_argument(
        "--keep-output",
        metavar="FILE",
        type=Path,
        help="write the kept trajectories (--keep) in long form, one row per value: "
        ".csv or .parquet with the columns trajectory, time, species, value (default: none)",
    )
    _add_first_passage_arguments(
        simulate,
        f"an {ENSEMBLE_SUFFIX} output or --first-passage-output holds every time",
        "write the first-passage times, one row per trajectory: .csv or .parquet with "
        "the columns trajectory, then one per condition (inf where it was not reached by "
        "--until) (default: none)",
    )
    simulate.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (needs dask[distributed]) "
        "(default: this machine)",
    )
    simulate.add_argument(
        "--archive",
        metavar="FILE.omex",
        type=Path,
        help="also write a COMBINE archive of the run: the model as SBML, a SED-ML file that "
        "repeats it (kavrel run reproduces it bit for bit) and its statistics as reports.h5; "
        "the sample times are then evenly spaced, as in SED-ML (default: none)",
    )
    simulate.set_defaults(handler=_simulate)

    scan = commands.add_parser(
        "scan",
        help="simulate an ensemble at every point of a parameter scan",
        description="Simulate an ensemble of MODEL at every combination of the values that "
        "--set gives (parameters, or species' initial amounts), on one compile. Without "
        "--output, prints per point the mean and standard deviation of every output at the "
        "last sample time.",
    )
    scan.add_argument("model", metavar="MODEL", type=Path, help="the model file")
    scan.add_argument(
        "--set",
        dest="values",
        metavar="ID=V1,V2,...",
        type=_scan_values,
        action="append",
        required=True,
        help="the values of one parameter or species' initial amount; several --set make "
        "a grid of every combination",
    )
    scan.add_argument(
        "--until", metavar="T", type=_option("until"), required=True, help="the last sample time"
    )
    scan.add_argument(
        "--points",
        metavar="N",
        type=_option("points"),
        default=DEFAULT_POINTS,
        help=f"N sample times, evenly spaced from 0 to --until inclusive "
        f"(default: {DEFAULT_POINTS})",
    )
    scan.add_argument(
        "--trajectories",
        metavar="N",
        type=_option("trajectories"),
        default=DEFAULT_TRAJECTORIES,
        help=f"trajectories per point (default: {DEFAULT_TRAJECTORIES})",
    )
    scan.add_argument(
        "--seed",
        metavar="S",
        type=_option("seed"),
        help="seed (default: drawn from the system and printed)",
    )
    scan.add_argument(
        "--crn",
        action="store_true",
        help="common random numbers: every point draws the same streams (default: off)",
    )
    scan.add_argument(
        "--method",
        choices=METHODS,
        default="auto",
        help="the kind of steps, as for simulate (default: auto)",
    )
    scan.add_argument(
        "--slow-scale",
        choices=SLOW_SCALE,
        default="auto",
        help="slow-scale steps over fast reversible pairs, as for simulate (default: auto)",
    )
    scan.add_argument(
        "--threads", metavar="N", type=_option("threads"), help="threads (default: every core)"
    )
    scan.add_argument(
        "--output",
        metavar="FILE",
        type=Path,
        help="write every point's statistics in long form (the scanned ids, time, species, "
        "statistic, value): .csv or .parquet (default: none, a table on stdout)",
    )
    _add_first_passage_arguments(
        scan,
        "--first-passage-output holds the summary of every point",
        "write the first-passage summary of every point: .csv or .parquet with the scanned "
        "ids, then condition, expression, stops, reached, unreached, mean, std, min, max, "
        "q0.05, q0.5 and q0.95 (as ScanResult.to_pandas('first_passage')) (default: none)",
    )
    scan.add_argument(
        "--overwrite",
        action="store_true",
        help="replace an existing --output or --first-passage-output file that kavrel did not "
        "write (default: off)",
    )
    scan.set_defaults(handler=_scan)

    info = commands.add_parser(
        "info",
        help="describe a model",
        description="List the species, parameters, compartments, reactions with their rate "
        "laws, rules and events of MODEL.",
    )
    info.add_argument("model", metavar="MODEL", type=Path, help="the model file")
    info.set_defaults(handler=_info)
    _add_run_command(commands)
    return parser


def _add_run_command(commands: Any) -> None:
    """``kavrel run -i ARCHIVE -o FOLDER``: the simulation experiments of a COMBINE archive."""
    run = commands.add_parser(
        "run",
        help="run the simulation experiments of a COMBINE archive or SED-ML file",
        description="Run every task of ARCHIVE (a COMBINE archive .omex, or a SED-ML file with "
        "its models beside it) and write FOLDER/reports.h5, each report as CSV, each plot as "
        "PNG and PDF, and FOLDER/log.json. Also: kavrel -i ARCHIVE -o FOLDER. The environment "
        "variable ALGORITHM_SUBSTITUTION_POLICY (default SIMILAR_VARIABLES) says how far an "
        "algorithm may be substituted.",
    )
    run.add_argument(
        "-i", "--archive", metavar="ARCHIVE", type=Path, required=True, help="the archive"
    )
    run.add_argument(
        "-o", "--out-dir", metavar="FOLDER", type=Path, required=True, help="the output folder"
    )
    run.add_argument(
        "--threads",
        metavar="N",
        type=_option("threads"),
        help="native threads (default: every core)",
    )
    run.set_defaults(handler=_run_archive)


def _run_archive(options: argparse.Namespace, out: TextIO) -> None:
    from kavrel._combine import run_archive

    try:
        results = run_archive(options.archive, options.out_dir, threads=options.threads)
    except ImportError as error:
        raise InputError(str(error)) from None
    counts = f"{len(results.reports)} reports and {len(results.plots)} plots"
    print(
        f"{options.archive}: {len(results.tasks)} tasks run; {counts} in {options.out_dir}",
        file=out,
    )


def _bare_run(argv: Sequence[str]) -> list[str]:
    """``kavrel -i ARCHIVE -o FOLDER``, the convention's form, as ``kavrel run ...``."""
    first = argv[0] if argv else ""
    flags = ("-i", "-o", "--archive", "--out-dir")
    return ["run", *argv] if first in flags or first.startswith(flags) else list(argv)


def _add_first_passage_arguments(
    parser: argparse.ArgumentParser, kept: str, output_help: str
) -> None:
    """--first-passage, --stop-when and --first-passage-output, alike on every command that
    runs ensembles; ``kept`` says where every time goes, ``output_help`` what the file holds."""
    parser.add_argument(
        "--first-passage",
        metavar="NAME=CONDITION",
        type=_condition,
        action="append",
        help="record per trajectory the first time CONDITION holds (such as "
        f"extinct='X == 0'); its mean, count and quantiles follow the table, and {kept}; "
        "may be given more than once (default: none)",
    )
    parser.add_argument(
        "--stop-when",
        metavar="NAME",
        action="append",
        help="stop each trajectory when the --first-passage condition NAME first holds: "
        "its later samples keep the values at the stop; may be given more than once "
        "(default: none)",
    )
    parser.add_argument("--first-passage-output", metavar="FILE", type=Path, help=output_help)


# Models


def _scan_values(text: str) -> tuple[str, list[float]]:
    name, equals, values = text.partition("=")
    if not equals or not name.strip():
        raise argparse.ArgumentTypeError(f"expected ID=V1,V2,..., got {text!r}")
    try:
        numbers = [float(value) for value in values.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected numbers separated by commas after {name.strip()}=, got {values!r}"
        ) from None
    if not all(math.isfinite(number) for number in numbers):
        raise argparse.ArgumentTypeError(f"expected finite numbers, got {values!r}")
    return name.strip(), numbers


def load_model(path: Path) -> Model:
    """Reads a model file; its format comes from the suffix, else from its first character."""
    import kavrel
    from kavrel import _reading

    try:
        # Bounded, and only from a regular file: a FIFO or a device is refused unread.
        data = _reading.read(path, str(path))
    except kavrel.ModelError as error:
        raise InputError(str(error)) from None
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a directory, not a model file") from None
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror or error}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise InputError(f"{path}: not UTF-8 text (byte {error.start + 1})") from None

    kind = MODEL_FORMATS.get(path.suffix.lower())
    if kind is None:
        first = text.lstrip()[:1]
        kind = {"<": "sbml", "{": "json"}.get(first)
        if kind is None:
            raise InputError(
                f"{path}: unknown model format: name it .xml or .sbml (SBML), .ant (Antimony) "
                "or .json (a saved kavrel model)"
            )
    if kind == "json":
        try:
            return _model_from_json(text)
        except kavrel.ModelError as error:
            raise InputError(f"{path}: {error}") from None
    try:
        if kind == "antimony":
            return kavrel.read_antimony(path)
        return kavrel.read_sbml(path)
    except kavrel.ModelError as error:
        # Most of the readers' messages name the file ("SBML file 'x.xml' is not valid SBML").
        message = str(error)
        raise InputError(message if path.name in message else f"{path}: {message}") from None
    except ImportError as error:  # the antimony extra is missing: the message says so
        raise RunError(str(error)) from None


def _model_from_json(text: str) -> Model:
    import kavrel

    try:
        data = json.loads(text)
    except json.JSONDecodeError as error:
        raise kavrel.ModelError(f"not valid JSON: {error}") from None
    except RecursionError:
        raise kavrel.ModelError("not a kavrel model: the JSON is nested too deeply") from None
    if not isinstance(data, dict):
        raise kavrel.ModelError("not a kavrel model: the JSON is not an object")
    try:
        return kavrel.Model.from_dict(data)
    except (TypeError, KeyError, ValueError) as error:
        if isinstance(error, kavrel.ModelError):
            raise
        raise kavrel.ModelError(f"not a kavrel model: {error}") from None


# kavrel simulate


def sample_count(start: float, until: float, every: float | None, points: int | None) -> int:
    """How many sample times ``sample_times`` gives, found without making them."""
    if not until > start:
        raise InputError(f"argument --until: must be after the start ({start:g}), got {until:g}")
    if every is None:
        return points or DEFAULT_POINTS
    intervals = (until - start) / every
    whole = math.floor(intervals + 1e-9)
    if whole + 1 > MAX_POINTS:
        raise InputError(f"argument --every: {whole + 1:.3g} sample times are too many")
    return whole + 1 + (abs(intervals - whole) > 1e-9)


def sample_times(start: float, until: float, every: float | None, points: int | None) -> Any:
    """The sample times from ``start`` to ``until`` inclusive.

    ``every``: start, start + every, ...; a multiple within 1e-9 steps of ``until`` counts as
    ``until`` itself (so 0.1 reaches 1.0 exactly), and an ``until`` that is no multiple is
    added as the last sample. ``points``: ``points`` evenly spaced times.
    """
    count = sample_count(start, until, every, points)
    if every is None:
        return np.linspace(start, until, count)
    intervals = (until - start) / every
    whole = math.floor(intervals + 1e-9)
    times = start + every * np.arange(whole + 1, dtype=np.float64)
    if abs(intervals - whole) <= 1e-9:
        times[-1] = until
    else:
        times = np.append(times, until)
    return times


def _check_destination(option: str, path: Path, model: Path, overwrite: bool) -> None:
    """Refuses a destination that the run must not write: the model file itself (never), or
    an existing file that kavrel did not write (unless ``overwrite``)."""
    directory = path.parent
    if not directory.is_dir():
        raise InputError(f"argument {option}: directory {str(directory)!r} does not exist")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise InputError(f"argument {option}: directory {str(directory)!r} is not writable")
    if path.is_dir():
        raise InputError(f"argument {option}: {str(path)!r} is a directory")
    if not os.path.lexists(path):
        return
    with contextlib.suppress(OSError):
        if os.path.samefile(path, model):
            raise InputError(
                f"argument {option}: {str(path)!r} is the model file: kavrel never writes over "
                "its input; choose another name"
            )
    if not overwrite and not written_by_kavrel(path):
        raise InputError(
            f"argument {option}: {str(path)!r} exists and is not a file that kavrel wrote: "
            "give --overwrite to replace it, or choose another name"
        )


def _check_distinct(destinations: Sequence[tuple[str, Path | None]]) -> None:
    """Refuses two options of one command that name one file (through a symbolic link, a hard
    link or another spelling of the path): the second write would replace the first."""
    seen: list[tuple[str, Path, Path, tuple[int, int] | None]] = []
    for option, path in destinations:
        if path is None:
            continue
        resolved = path.resolve()  # follows symbolic links, dangling ones too
        try:
            status = os.stat(path)
            identity: tuple[int, int] | None = (status.st_dev, status.st_ino)
        except OSError:
            identity = None
        for earlier, earlier_path, earlier_resolved, earlier_identity in seen:
            if resolved == earlier_resolved or (
                identity is not None and identity == earlier_identity
            ):
                raise InputError(
                    f"argument {option}: {str(path)!r} is the same file as the {earlier} file "
                    f"{str(earlier_path)!r}: give each output a file of its own"
                )
        seen.append((option, path, resolved, identity))


# A later run knows kavrel's own files by their record in the ledger of written files (see
# _files), or by the mark that Parquet files (schema metadata), PNG plots (their metadata) and
# saved ensembles (their header) carry inside. A CSV file carries none: it is a plain table,
# and a header row alone could be anyone's.
PARQUET_MARK = b"kavrel.written_by"
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_SOFTWARE = b"Software\x00kavrel"


def _version() -> str:
    return __version__


def written_by_kavrel(path: Path) -> bool:
    """Whether ``path`` is a regular file that kavrel wrote: one that the ledger of written
    files records as it is now (any kind), or else a Parquet file with kavrel's metadata, a
    saved ensemble, or a PNG plot whose metadata names kavrel."""
    try:
        if path.is_symlink() or not path.is_file():
            return False
        if is_recorded(path):
            return True
        suffix = path.suffix.lower()
        if suffix == ".csv":
            return False
        with path.open("rb") as stream:
            start = stream.read(1 << 16)
        if suffix == ".png":
            return start.startswith(_PNG_SIGNATURE) and _PNG_SOFTWARE in start
        if suffix == ENSEMBLE_SUFFIX:
            import zipfile

            with zipfile.ZipFile(path) as archive, archive.open("header.npy") as header_file:
                return b'"format": "kavrel.ensemble"' in header_file.read(1 << 20).replace(
                    b"\x00", b""
                )
        if STATISTICS_FORMATS.get(suffix) == "parquet":
            import importlib

            metadata = importlib.import_module("pyarrow.parquet").read_schema(path).metadata or {}
            # Statistics written before the mark carry their ensemble's size.
            return PARQUET_MARK in metadata or b"kavrel.trajectories" in metadata
    except (OSError, ValueError, KeyError, ImportError):
        return False
    except Exception as error:  # pyarrow's own errors: not a Parquet file
        if type(error).__module__.split(".")[0] != "pyarrow":
            raise
    return False


def _output_kind(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix == ENSEMBLE_SUFFIX:
        return "ensemble"
    kind = STATISTICS_FORMATS.get(suffix)
    if kind is None:
        known = ", ".join([*STATISTICS_FORMATS, ENSEMBLE_SUFFIX])
        raise InputError(
            f"argument --output: unknown format {suffix or '(no suffix)'!r} "
            f"of {str(path)!r}: use one of {known}"
        )
    return kind


def _require(module: str, package: str, extra: str, option: str) -> None:
    """Checks an optional dependency before the run, not after it."""
    import importlib.util

    if importlib.util.find_spec(module) is None:
        raise RunError(missing_extra(option, package, extra))


def chosen_outputs(model: Model, requested: Sequence[str] | None) -> list[str]:
    """The outputs that ``--outputs`` names, in the order given; every output without it."""
    outputs = list(model.output_ids)
    if requested is None:
        return outputs
    for name in requested:
        if name not in outputs:
            import difflib

            close = difflib.get_close_matches(name, outputs, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise InputError(
                f"argument --outputs: {name!r} is not an output of the model{hint}: "
                f"choose from {', '.join(outputs)}"
            )
    return list(dict.fromkeys(requested))


# The statistics of the table, and of its CSV and Parquet files.
TABLE_STATISTICS = ("mean", "std")


def statistics_columns(
    ensemble: Ensemble, outputs: Sequence[str] | None = None
) -> dict[str, npt.NDArray[np.float64]]:
    """The columns of the CSV and Parquet outputs: time, then <id>_mean and <id>_std for each
    of ``outputs`` (default: every output of the ensemble)."""
    return next(ensemble._table("wide", outputs=outputs, statistics=TABLE_STATISTICS, quantiles=()))


# A table's rows go to its file in chunks of about this many, so that the rows of a large scan
# or of many kept trajectories never exist as Python objects all at once.
CHUNK_ROWS = 1 << 16

# A chunk of a table: its columns, each an array (or a list) of the chunk's rows.
Columns = Mapping[str, npt.NDArray[Any] | Sequence[Any]]


def write_table_csv(chunks: Iterable[Columns], path: Path) -> None:
    """Writes the rows of ``chunks`` (each a chunk of the same columns) to the CSV file
    ``path``: the header, then the rows, floats written so that they read back exactly."""
    with path.open("w", newline="", encoding="utf-8") as stream:
        writer = csv.writer(stream)
        header = False
        for chunk in chunks:
            if not header:
                writer.writerow(chunk)
                header = True
            columns = [
                column.tolist() if isinstance(column, np.ndarray) else column
                for column in chunk.values()
            ]
            # repr of a float reads back to the same float.
            writer.writerows(
                [repr(value) if isinstance(value, float) else value for value in row]
                for row in zip(*columns, strict=True)
            )


def write_table_parquet(
    chunks: Iterable[Columns], path: Path, metadata: Mapping[str, str] | None = None
) -> None:
    """Writes ``chunks`` to the Parquet file ``path``, one row group per chunk, with kavrel's
    mark and ``metadata`` in the schema's metadata."""
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    marks = {PARQUET_MARK.decode(): _version(), **(metadata or {})}
    with contextlib.ExitStack() as stack:
        writer: Any = None
        for chunk in chunks:
            table = pa.table({name: pa.array(values) for name, values in chunk.items()})
            table = table.replace_schema_metadata(marks)
            if writer is None:
                writer = stack.enter_context(pq.ParquetWriter(path, table.schema))
            writer.write_table(table)


def _write_table(kind: str, chunks: Iterable[Columns], path: Path, **metadata: str) -> None:
    """``write_table_csv`` or ``write_table_parquet``, as ``kind`` says."""
    if kind == "csv":
        write_table_csv(chunks, path)
    else:
        write_table_parquet(chunks, path, metadata)


def row_chunks(columns: Mapping[str, npt.NDArray[Any]]) -> Iterator[Columns]:
    """``columns`` (arrays of one length) in chunks of CHUNK_ROWS rows."""
    count = len(next(iter(columns.values())))
    for first in range(0, max(count, 1), CHUNK_ROWS):
        yield {name: column[first : first + CHUNK_ROWS] for name, column in columns.items()}


def plot_figure(ensemble: Ensemble, outputs: Sequence[str], kept: Any, title: str) -> Any:
    """The figure of ``--plot``: one panel per output of ``outputs`` (their scales differ), each
    with ``Ensemble.plot``'s mean and band of one standard deviation, the statistics that the
    table and the statistics files report, over the kept trajectories (shape (N, times,
    outputs), or None); one legend says what is drawn. The caller closes the figure."""
    import matplotlib

    matplotlib.use("Agg")  # files only: no display needed
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    columns = 1 if len(outputs) == 1 else 2 if len(outputs) <= 4 else 3
    rows = math.ceil(len(outputs) / columns)
    figure, axes = plt.subplots(
        rows,
        columns,
        # A single panel as wide as the title needs.
        figsize=(max(4.5 * columns, 7.0), 2.8 * rows + 0.9),
        sharex=True,
        squeeze=False,
        layout="constrained",
    )
    handles: list[Any] = []
    labels: list[str] = []
    try:
        for index, axis in enumerate(axes.flat):
            if index >= len(outputs):
                axis.set_visible(False)
                continue
            name = outputs[index]
            lines = []
            if kept is not None and len(kept):
                column = ensemble.species.index(name)
                lines = axis.plot(
                    ensemble.times, kept[:, :, column].T, color="0.55", lw=0.4, alpha=0.7
                )
            ensemble.plot(name, ax=axis, trajectories=0)
            if index == 0:
                # Ensemble.plot's labels ("P mean", ...) without the output's id, which the
                # panel's axis shows.
                drawn, texts = axis.get_legend_handles_labels()
                handles += drawn
                labels += [text.removeprefix(f"{name} ") for text in texts]
                if lines:
                    # A proxy drawn thicker than the trajectories, so that it shows in the legend.
                    handles.append(Line2D([], [], color=lines[0].get_color(), lw=1.2))
                    count = len(kept)
                    labels.append(f"{count} kept trajector{'y' if count == 1 else 'ies'}")
            legend = axis.get_legend()
            if legend is not None:
                legend.remove()
            axis.set_title("")
            axis.set_ylabel(name)
            if index < len(outputs) - columns:
                axis.set_xlabel("")
        figure.suptitle(title, fontsize="medium")
        figure.legend(
            handles, labels, loc="outside lower center", ncols=len(handles), frameon=False
        )
    except BaseException:
        plt.close(figure)
        raise
    return figure


def _write_plot(
    ensemble: Ensemble, outputs: Sequence[str], kept: Any, path: Path, title: str
) -> None:
    """Writes ``plot_figure`` to the PNG file ``path``."""
    import matplotlib.pyplot as plt

    figure = plot_figure(ensemble, outputs, kept, title)
    try:
        # The mark that lets a later run replace this plot without --overwrite.
        figure.savefig(path, format="png", dpi=110, metadata={"Software": "kavrel"})
    finally:
        plt.close(figure)


def _table_rows(count: int) -> list[int]:
    """Up to TABLE_ROWS sample indices, evenly spread, the first and the last included."""
    if count <= TABLE_ROWS:
        return list(range(count))
    return sorted({round(i * (count - 1) / (TABLE_ROWS - 1)) for i in range(TABLE_ROWS)})


def format_table(ensemble: Ensemble, outputs: Sequence[str] | None = None) -> str:
    """Means and standard deviations at a few sample times, one column per statistic of each
    of ``outputs`` (default: every output)."""
    columns = statistics_columns(ensemble, outputs)
    names = list(columns)
    widths = [max(len(name), 10) for name in names]
    lines = ["  ".join(name.rjust(width) for name, width in zip(names, widths, strict=True))]
    for row in _table_rows(len(columns["time"])):
        cells = [f"{columns[name][row]:.6g}" for name in names]
        lines.append(
            "  ".join(cell.rjust(width) for cell, width in zip(cells, widths, strict=True))
        )
    return "\n".join(lines)


_PASSAGE_HEADER = ("first passage", "reached", "mean", "std", "q0.05", "q0.5", "q0.95")


def format_first_passage(ensemble: Ensemble) -> str:
    """Per first-passage condition: how many trajectories reached it, the mean and standard
    deviation of the time over those, and its 5%, 50% and 95% quantiles over all."""
    return _align([list(_PASSAGE_HEADER), *_first_passage_rows(ensemble)], left=0)


def _first_passage_rows(ensemble: Ensemble) -> list[list[str]]:
    """The cells of format_first_passage's rows, one row per condition."""
    assert ensemble.first_passage is not None
    summary = ensemble.first_passage.summary()
    rows = []
    for k, condition in enumerate(summary["condition"]):
        label = f"{condition}: {summary['expression'][k]}"
        if summary["stops"][k]:
            label += " (stops)"
        cells = [label, f"{summary['reached'][k]}/{ensemble.n}"]
        cells += [f"{summary[name][k]:.6g}" for name in _PASSAGE_HEADER[2:]]
        rows.append(cells)
    return rows


def _align(rows: list[list[str]], left: int) -> str:
    """The rows as a table: column ``left`` flush left, every other flush right."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return "\n".join(
        "  ".join(
            cell.ljust(width) if i == left else cell.rjust(width)
            for i, (cell, width) in enumerate(zip(row, widths, strict=True))
        )
        for row in rows
    )


def first_passage_columns(ensemble: Ensemble) -> dict[str, npt.NDArray[Any]]:
    """The columns of --first-passage-output: trajectory, then one per condition."""
    return next(ensemble._table("first_passage_times"))


def _describe_run(path: Path, ensemble: Ensemble) -> str:
    if ensemble.step is not None:
        stepping = f"fixed step {ensemble.step:g}"
    elif ensemble.tolerance is None:
        stepping = f"method {ensemble.method} (exact steps)"
    else:
        stepping = f"method {ensemble.method} (tolerance {ensemble.tolerance:g})"
    reduced = [f"{r.forward}/{r.reverse}" for r in ensemble.reductions if r.steps > 0]
    if reduced:
        stepping += f", slow-scale steps over {', '.join(reduced)}"
    trajectories = "1 trajectory" if ensemble.n == 1 else f"{ensemble.n} trajectories"
    return f"{trajectories} of {path.name}, {stepping}, seed {ensemble.seed}"


def _table_output(
    options: argparse.Namespace, option: str, path: Path | None, missing: str | None
) -> str | None:
    """The format (csv or parquet, from the suffix) of the table that ``option`` writes to
    ``path``, after checking the destination; None without ``path``. ``missing`` says what
    the option needs that was not given."""
    if path is None:
        return None
    kind = STATISTICS_FORMATS.get(path.suffix.lower())
    if kind is None:
        suffix = path.suffix or "(no suffix)"
        raise InputError(
            f"argument {option}: unknown format {suffix!r} of "
            f"{str(path)!r}: use one of {', '.join(STATISTICS_FORMATS)}"
        )
    if missing is not None:
        raise InputError(f"argument {option}: {missing}")
    _check_destination(option, path, options.model, options.overwrite)
    return kind


def _first_passage_options(options: argparse.Namespace) -> tuple[dict[str, str], str | None]:
    """The --first-passage conditions (name to condition) and the format of
    --first-passage-output (None without it), checked against --stop-when."""
    conditions: dict[str, str] = {}
    for name, condition in options.first_passage or ():
        if name in conditions:
            raise InputError(f"argument --first-passage: the name {name!r} is given twice")
        conditions[name] = condition
    for name in options.stop_when or ():
        if name not in conditions:
            known = ", ".join(conditions) or "none"
            raise InputError(
                f"argument --stop-when: {name!r} names no --first-passage condition "
                f"(given: {known})"
            )
    if "trajectory" in conditions and options.first_passage_output is not None:
        raise InputError(
            "argument --first-passage: the name 'trajectory' is the first column of "
            "--first-passage-output: choose another name"
        )
    passage_kind = _table_output(
        options,
        "--first-passage-output",
        options.first_passage_output,
        None if conditions else "give --first-passage NAME=CONDITION",
    )
    return conditions, passage_kind


def _simulate(options: argparse.Namespace, out: TextIO) -> None:

    count = sample_count(options.start, options.until, options.every, options.points)
    output_kind = None
    if options.output is not None:
        output_kind = _output_kind(options.output)
        _check_destination("--output", options.output, options.model, options.overwrite)
    if options.plot is not None:
        if options.plot.suffix.lower() != ".png":
            raise InputError(
                f"argument --plot: writes PNG: name the file .png, got {str(options.plot)!r}"
            )
        _check_destination("--plot", options.plot, options.model, options.overwrite)
    if options.keep > options.trajectories:
        raise InputError(
            f"argument --keep: at most the {options.trajectories} trajectories "
            f"of the run, got {options.keep}"
        )
    keep_kind = _table_output(
        options,
        "--keep-output",
        options.keep_output,
        None if options.keep else "give --keep N, the trajectories to write",
    )
    if (
        options.keep
        and output_kind != "ensemble"
        and options.plot is None
        and options.keep_output is None
    ):
        raise InputError(
            "argument --keep: the kept trajectories go to the plot, an "
            f"{ENSEMBLE_SUFFIX} output or --keep-output: give --plot, --output "
            f"FILE{ENSEMBLE_SUFFIX} or --keep-output FILE.csv"
        )
    if output_kind == "ensemble" and 0 < options.keep < options.trajectories:
        raise InputError(
            f"argument --keep: an {ENSEMBLE_SUFFIX} ensemble holds all of its trajectories or "
            f"none: give --keep {options.trajectories} (as --trajectories) or no --keep"
        )
    conditions, passage_kind = _first_passage_options(options)
    _check_distinct(
        [
            ("--output", options.output),
            ("--plot", options.plot),
            ("--keep-output", options.keep_output),
            ("--first-passage-output", options.first_passage_output),
            ("--archive", options.archive),
        ]
    )
    _check_archive_option(options, conditions)
    if options.method not in (None, "auto") and options.step is not None:
        raise InputError(
            f"argument --method: {options.method} takes adaptive steps: not allowed with "
            "argument --step"
        )
    if options.slow_scale not in (None, "auto") and (
        options.step is not None or options.method not in (None, "auto")
    ):
        shown = "--step" if options.step is not None else f"--method {options.method}"
        raise InputError(
            f"argument --slow-scale: applies to --method auto alone: not allowed with {shown}"
        )
    if options.method == "ssa" and options.tolerance is not None:
        raise InputError(
            "argument --tolerance: bounds leaps: not allowed with argument --method ssa, "
            "which takes exact steps only"
        )
    if options.threads is not None and options.scheduler is not None:
        raise InputError(
            "argument --threads: not allowed with argument --scheduler: a cluster's workers "
            "run one task on each of their threads"
        )
    if "parquet" in (output_kind, keep_kind, passage_kind):
        _require("pyarrow", "pyarrow", "parquet", "--output .parquet")
    if options.plot is not None:
        _require("matplotlib", "matplotlib", "plot", "--plot")
    if options.scheduler is not None:
        _require("distributed", "dask[distributed]", "dask", "--scheduler")

    model = load_model(options.model)
    outputs = chosen_outputs(model, options.outputs)
    if options.scheduler is None:
        # Before the sample times are made: refused up front, not killed by the system.
        from kavrel._run import check_run_memory, thread_count

        try:
            check_run_memory(
                count,
                len(model.output_ids),
                thread_count(options.threads),
                options.trajectories,
                len(conditions),
            )
        except MemoryError as error:
            raise RunError(f"{options.model}: {error}") from None
    times = sample_times(options.start, options.until, options.every, options.points)
    if options.archive is not None:
        times = _archive_times(times)
    arguments: dict[str, Any] = {
        "trajectories": options.trajectories,
        "seed": options.seed,
        "threads": options.threads,
        "step": options.step,
        "progress": sys.stderr.isatty(),
    }
    if options.tolerance is not None:
        arguments["tolerance"] = options.tolerance
    if options.method is not None:
        arguments["method"] = options.method
    if options.slow_scale is not None:
        arguments["slow_scale"] = options.slow_scale
    if conditions:
        arguments["first_passage"] = conditions
        arguments["stop_when"] = options.stop_when
    with contextlib.ExitStack() as stack:
        if options.scheduler is not None:
            arguments["client"] = stack.enter_context(_connect(options.scheduler))
        whole = options.keep == options.trajectories
        ensemble = _run(model, times, {**arguments, "keep_trajectories": whole}, options.model)
        keeper = ensemble
        if options.keep and not whole:
            # Trajectory i is the same whatever the ensemble's size, so the first N of the
            # run are a run of N with its seed: memory for N trajectories, not for all.
            arguments.update(trajectories=options.keep, seed=ensemble.seed, progress=False)
            # Stops change the trajectories: the kept ones stop as the ensemble's do.
            if not options.stop_when:
                arguments.pop("first_passage", None)
                arguments.pop("stop_when", None)
            keeper = _run(model, times, {**arguments, "keep_trajectories": True}, options.model)
        kept = keeper.trajectories

    if options.output is None:
        print(_describe_run(options.model, ensemble), file=out)
        print(format_table(ensemble, outputs), file=out)
    else:
        assert output_kind is not None
        if output_kind == "ensemble":
            _write(options.output, ensemble.save)
        else:
            statistics = row_chunks(statistics_columns(ensemble, outputs))
            metadata = {"kavrel.trajectories": str(ensemble.n), "kavrel.seed": str(ensemble.seed)}
            _write(
                options.output,
                lambda path: _write_table(output_kind, statistics, path, **metadata),
            )
        print(
            f"{_describe_run(options.model, ensemble)}: statistics written to {options.output}",
            file=out,
        )
    if ensemble.first_passage is not None:
        print(format_first_passage(ensemble), file=out)
    seed = {"kavrel.seed": str(ensemble.seed)}
    if options.first_passage_output is not None:
        assert passage_kind is not None
        passages = row_chunks(first_passage_columns(ensemble))
        _write(
            options.first_passage_output,
            lambda path: _write_table(passage_kind, passages, path, **seed),
        )
        print(f"first passages written to {options.first_passage_output}", file=out)
    if options.keep_output is not None:
        assert kept is not None
        assert keep_kind is not None
        _write(
            options.keep_output,
            lambda path: _write_table(
                keep_kind,
                keeper._table("trajectories", outputs=outputs, chunk_rows=CHUNK_ROWS),
                path,
                **seed,
            ),
        )
        print(f"{len(kept)} trajectories written to {options.keep_output}", file=out)
    if options.plot is not None:
        title = _describe_run(options.model, ensemble)
        _write(options.plot, lambda path: _write_plot(ensemble, outputs, kept, path, title))
        print(f"plot written to {options.plot}", file=out)
    if options.archive is not None:
        from kavrel._combine import write_archive

        write_archive(options.archive, model, ensemble)
        print(f"archive of the run written to {options.archive}", file=out)


def _check_archive_option(options: argparse.Namespace, conditions: Mapping[str, str]) -> None:
    """--archive: a .omex file that may be written, for a run that SED-ML can repeat."""
    if options.archive is None:
        return
    if options.archive.suffix.lower() != ".omex":
        raise InputError(
            f"argument --archive: writes a COMBINE archive: name the file .omex, got "
            f"{str(options.archive)!r}"
        )
    if conditions:
        raise InputError("argument --archive: first-passage conditions have no SED-ML form")
    if options.scheduler is not None:
        raise InputError("argument --archive: not allowed with --scheduler")
    _require("libsedml", "python-libsedml", "combine", "--archive")
    _require("libcombine", "python-libcombine", "combine", "--archive")
    _require("h5py", "h5py", "combine", "--archive")
    _check_destination("--archive", options.archive, options.model, options.overwrite)


def _archive_times(times: Any) -> Any:
    """The sample times as SED-ML's uniform time course gives them (numpy.linspace), which
    --every's differ from by rounding only; an --until off the --every grid is refused."""
    uniform = np.linspace(times[0], times[-1], len(times))
    if len(times) < 2 or not np.allclose(times, uniform, rtol=1e-12, atol=0.0):
        raise InputError(
            "argument --archive: SED-ML samples at evenly spaced times: give --points, or an "
            "--every that divides the time from --start to --until"
        )
    return uniform


def _scan(options: argparse.Namespace, out: TextIO) -> None:
    import kavrel

    grid: dict[str, list[float]] = {}
    for name, values in options.values:
        if name in grid:
            raise InputError(f"argument --set: {name} is set twice")
        grid[name] = values
    kind = None
    if options.output is not None:
        kind = STATISTICS_FORMATS.get(options.output.suffix.lower())
        if kind is None:
            raise InputError(
                f"argument --output: unknown format {options.output.suffix or '(no suffix)'!r} "
                f"of {str(options.output)!r}: use one of {', '.join(STATISTICS_FORMATS)}"
            )
        _check_destination("--output", options.output, options.model, options.overwrite)
    conditions, passage_kind = _first_passage_options(options)
    _check_distinct(
        [("--output", options.output), ("--first-passage-output", options.first_passage_output)]
    )
    # The scanned ids come first in the files' rows: one that is also a column's name would
    # leave the file with two columns of that name (checked before the run, not after).
    for option, path, columns in (
        ("--output", options.output, SCAN_COLUMNS),
        ("--first-passage-output", options.first_passage_output, SCAN_PASSAGE_COLUMNS),
    ):
        clash = next((name for name in grid if name in columns), None)
        if path is not None and clash is not None:
            raise InputError(
                f"argument --set: {clash!r} is also the name of a column of the "
                f"{option} file ({', '.join(columns)}): scan it from Python (kavrel.scan), "
                f"or give no {option}"
            )
    if "parquet" in (kind, passage_kind):
        _require("pyarrow", "pyarrow", "parquet", "--output .parquet")
    model = load_model(options.model)
    times = sample_times(0.0, options.until, None, options.points)
    try:
        result = kavrel.scan(
            model, grid, times, trajectories=options.trajectories, seed=options.seed,
            common_random_numbers=options.crn, method=options.method, threads=options.threads,
            slow_scale=options.slow_scale,
            first_passage=conditions or None, stop_when=options.stop_when,
        )  # fmt: skip
    except ValueError as error:
        raise InputError(f"{options.model}: {error}") from None
    except RuntimeError as error:
        raise RunError(f"{options.model}: {error}") from None
    streams = "common random numbers" if options.crn else "independent points"
    print(
        f"{len(result)} points x {options.trajectories} trajectories of {options.model.name}, "
        f"method {options.method}, {streams}, seed {result.seed}",
        file=out,
    )
    if options.output is not None:
        assert kind is not None
        # Streamed to the file point by point: the long table is never held whole.
        _write(options.output, lambda path: _write_table(kind, scan_chunks(result), path))
        print(f"statistics written to {options.output}", file=out)
    else:
        # Each point's statistics at the last sample time.
        names = [*result.names, *list(statistics_columns(result[0]))[1:]]
        rows = []
        for point, ensemble in zip(result.points, result.ensembles, strict=True):
            cells = [f"{point[name]:.6g}" for name in result.names]
            cells += [
                f"{column[-1]:.6g}" for column in list(statistics_columns(ensemble).values())[1:]
            ]
            rows.append(cells)
        widths = [max(len(name), 10) for name in names]
        print(
            "  ".join(name.rjust(width) for name, width in zip(names, widths, strict=True)),
            file=out,
        )
        for cells in rows:
            print(
                "  ".join(cell.rjust(width) for cell, width in zip(cells, widths, strict=True)),
                file=out,
            )
    if conditions:
        table = [[*result.names, *_PASSAGE_HEADER]]
        for point, ensemble in zip(result.points, result.ensembles, strict=True):
            values = [f"{point[name]:.6g}" for name in result.names]
            table += [[*values, *cells] for cells in _first_passage_rows(ensemble)]
        print(_align(table, left=len(result.names)), file=out)
    if options.first_passage_output is not None:
        assert passage_kind is not None
        passages = result._table("first_passage")
        _write(
            options.first_passage_output,
            lambda path: _write_table(passage_kind, passages, path),
        )
        print(f"first passages written to {options.first_passage_output}", file=out)


SCAN_STATISTICS = ("mean", "std", "var", "min", "max")
# The columns of the scan's files that follow the scanned ids.
SCAN_COLUMNS = ("time", "species", "statistic", "value")
SCAN_PASSAGE_COLUMNS = (
    *("condition", "expression", "stops", "reached", "unreached"),
    *("mean", "std", "min", "max", "q0.05", "q0.5", "q0.95"),
)


def scan_chunks(result: ScanResult) -> Iterator[Columns]:
    """A scan's statistics in long form (the columns of ScanResult.to_pandas: the scanned ids,
    time, species, statistic, value), in chunks of about CHUNK_ROWS rows: point by point,
    statistic by statistic, sample time by sample time, output by output."""
    return result._table("long", statistics=SCAN_STATISTICS, quantiles=(), chunk_rows=CHUNK_ROWS)


def _run(model: Model, times: Any, arguments: dict[str, Any], path: Path) -> Ensemble:
    import kavrel

    try:
        return kavrel.simulate(model, times, **arguments)
    except ValueError as error:  # the model (ModelError) or a value it refuses
        raise InputError(f"{path}: {error}") from None
    except (RuntimeError, OSError) as error:  # the compiler (CompileError), a run, a connection
        raise RunError(f"{path}: {error}") from None
    except Exception as error:
        # Dask's own failures (a task whose workers all died, for one) end the run too.
        if type(error).__module__.split(".")[0] != "distributed":
            raise
        raise RunError(f"{path}: {type(error).__name__}: {error}") from None


@contextlib.contextmanager
def _connect(address: str) -> Iterator[Any]:
    from distributed import Client

    client: Any
    try:
        client = Client(address)  # type: ignore[no-untyped-call]
    except (OSError, ValueError) as error:
        raise RunError(f"cannot reach the Dask scheduler at {address!r}: {error}") from None
    with client:
        yield client


# kavrel info


def _number(value: float) -> str:
    """The shortest text that reads back as ``value``, without a trailing ``.0``."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def _aligned(rows: Sequence[Sequence[str]]) -> list[str]:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))] if rows else []
    return [
        "  ".join(cell.ljust(width) for cell, width in zip(row, widths, strict=True)).rstrip()
        for row in rows
    ]


def format_info(path: Path, model: Model) -> str:
    """A plain-text description of ``model``, section by section, in aligned columns."""
    lines = [f"model {path}"]

    def section(title: str, rows: Sequence[Sequence[str]]) -> None:
        lines.append(f"{title} ({len(rows)})")
        lines.extend(f"  {line}" for line in _aligned(rows))

    section("compartments", [[c.id, f"size {_number(c.size)}"] for c in model.compartments])
    species = []
    for s in model.species:
        flags = [flag for flag in ("boundary", "constant", "concentration") if getattr(s, flag)]
        species.append(
            [
                s.id,
                f"amount {_number(s.amount)}",
                f"in {s.compartment}" if s.compartment is not None else "",
                ", ".join(flags),
            ]
        )
    section("species", species)
    if model.substance_units:
        # One line per unit of the file: what one molecule is in it, and the reverse.
        by_unit: dict[tuple[str, float], list[str]] = {}
        for sid, unit in model.substance_units.items():
            by_unit.setdefault(unit, []).append(sid)
        section(
            "file units",
            [
                [
                    ", ".join(ids),
                    f"1 molecule = {1 / molecules:.6g} {unit}",
                    f"(1 {unit} = {molecules:.10g} molecules)",
                ]
                for (unit, molecules), ids in by_unit.items()
            ],
        )
    section("parameters", [[p.id, "=", _number(p.value)] for p in model.parameters])
    section("reactions", [[str(r.id), r.equation, f"rate {r.rate_law}"] for r in model.reactions])
    section("rules", [[r.variable, "=", r.expression] for r in model.rules])
    if model.rate_rules:
        section("rate rules", [[f"{r.variable}'", "=", r.expression] for r in model.rate_rules])
    events = []
    for e in model.events:
        assignments = ", ".join(f"{target} = {value}" for target, value in e.assignments.items())
        when = f"when {e.trigger}"
        when += "" if e.delay is None else f", after {e.delay}"
        when += "" if e.priority is None else f", priority {e.priority}"
        events.append([str(e.id), f"{when}:", assignments])
    section("events", events)
    lines.append("outputs: " + ", ".join(model.output_ids))
    return "\n".join(lines)


def _info(options: argparse.Namespace, out: TextIO) -> None:
    model = load_model(options.model)
    print(format_info(options.model, model), file=out)


# Entry point


def _show_warning(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: TextIO | None = None,
    line: str | None = None,
) -> None:
    print(f"{PROGRAM}: warning: {message}", file=sys.stderr)


def _fail(message: str, status: int) -> int:
    # One line, whatever the message holds.
    print(f"{PROGRAM}: error: {' '.join(message.split())}", file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with ``argv`` (default: ``sys.argv[1:]``) and returns its exit status."""
    try:
        return _main(argv)
    except KeyboardInterrupt as interrupt:
        # An interrupted run says how far it got (its statistics are not written); one stopped
        # before its first trajectory ended (while compiling, say) had finished none.
        partial = getattr(interrupt, "ensemble", None)
        done = 0 if partial is None else partial.n
        print(f"{PROGRAM}: interrupted after {done} trajectories", file=sys.stderr)
        return 128 + signal.SIGINT


def _main(argv: Sequence[str] | None) -> int:
    import kavrel

    try:
        options = build_parser().parse_args(_bare_run(sys.argv[1:] if argv is None else argv))
        if options.command is None:
            raise InputError("choose a command: simulate, scan, info or run (see kavrel --help)")
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            options.handler(options, sys.stdout)
    except InputError as error:
        return _fail(str(error), 2)
    except (kavrel.ModelError, kavrel.ArchiveError) as error:
        return _fail(str(error), 2)
    except (RunError, kavrel.CompileError, MemoryError) as error:
        return _fail(str(error) or type(error).__name__, 1)
    except OSError as error:
        return _fail(str(error), 1)
    return 0


def run() -> NoReturn:
    """The console script: exits with ``main``'s status."""
    sys.exit(main())
