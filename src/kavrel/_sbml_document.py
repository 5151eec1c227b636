"""The SBML document: reading it with libsbml and checking it before a model is built from it.

Shared by the SBML reader, the Antimony reader (whose text becomes SBML) and the writer (whose
annotations the reader reads back).
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, Final

import libsbml

from . import _reading
from ._errors import ModelError, SBMLWarning, UnsupportedModelError
from ._model import closest_id

# kavrel's annotations: the exact rate-law texts and ids of a written model, so that reading
# it back gives an equal model. Each is used only where it agrees with the SBML beside it.
KAVREL_NS: Final = "http://kavrel.invalid/sbml/1"

# Packages that change no mathematics: what they add is ignored.
_HARMLESS_PACKAGES: Final = frozenset({"layout", "render", "groups"})


Source = str | os.PathLike[str]


_PACKAGE_DIRECTORY: Final = os.path.dirname(__file__)


def _warn(message: str) -> None:
    # Attributed to the caller's line, outside kavrel.
    warnings.warn(message, SBMLWarning, skip_file_prefixes=(_PACKAGE_DIRECTORY,))


# ---------------------------------------------------------------------------------------------
# Reading the document


def _is_path(source: Source, looks_like_text: Callable[[str], bool]) -> bool:
    """Whether ``source`` names a file (else it is the model's text)."""
    if isinstance(source, os.PathLike):
        return True
    if not isinstance(source, str):
        raise TypeError(f"source must be a path or a str, not {type(source).__name__}")
    if "\n" not in source and os.path.isfile(source):
        return True
    return not looks_like_text(source)


def _looks_like_sbml(text: str) -> bool:
    return text.lstrip("\ufeff \t\r\n").startswith("<")


def _message(error: Any, line_offset: int) -> str:
    return f"line {error.getLine() + line_offset}: {' '.join(error.getMessage().split())}"


# Consistency points that do not change what a model means, and that the reader settles itself:
# a species that a kinetic law reads but the reaction does not list is taken as a modifier.
_RELAXED: Final = frozenset({libsbml.UndeclaredSpeciesRef})


def _raise_or_warn(document: Any, what: str, line_offset: int = 0) -> None:
    """Raise the log's errors as one ModelError; send its warnings to ``warnings``."""
    log = document.getErrorLog()
    errors: list[str] = []
    notes: list[str] = []
    for index in range(log.getNumErrors()):
        error = log.getError(index)
        if error.getErrorId() in _RELAXED:
            continue
        if error.isError() or error.isFatal():
            errors.append(_message(error, line_offset))
        elif error.isWarning():
            notes.append(_message(error, line_offset))
    log.clearLog()  # frees the errors: their messages are copied above
    for note in notes:
        _warn(f"{what}, {note}")
    if errors:
        raise ModelError(f"{what} is not valid SBML:\n" + "\n".join(errors))


def _read_document(source: Source, named: str = "the SBML text") -> tuple[Any, str]:
    """The libsbml document of ``source`` (checked), and how messages name it (``named``, for
    a text)."""
    reader = libsbml.SBMLReader()
    if _is_path(source, _looks_like_sbml):
        path = Path(source)
        what = f"SBML file {str(path)!r}"
        try:
            data = _reading.read(path, what, compressed=True)
        except (FileNotFoundError, IsADirectoryError):
            raise FileNotFoundError(2, "no such SBML file", str(path)) from None
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ModelError(
                f"{what} is not UTF-8 text (byte {error.start + 1}), as SBML must be"
            ) from None
    else:
        text = str(source)
        what = named
        if len(text) > _reading.MAX_MODEL_BYTES:
            raise _reading.too_large(what)
    # XML allows nothing before its declaration; a pasted text often has a blank line.
    stripped = text.lstrip("\ufeff \t\r\n")
    line_offset = text[: len(text) - len(stripped)].count("\n")
    # libsbml's own reading recurses once per level of nesting: bounded first.
    _reading.check_xml_depth(stripped.encode("utf-8", "surrogatepass"), what)
    document = reader.readSBMLFromString(stripped)
    # A package or an old Level is refused before the errors that it may cause are reported.
    if document.getLevel() == 1:
        raise UnsupportedModelError(f"{what} is SBML Level 1: kavrel reads Levels 2 and 3")
    _check_packages(document, what)
    _raise_or_warn(document, what, line_offset)
    if document.getModel() is None:
        raise ModelError(f"{what} has no model")
    if _uses_comp(document):
        document = _flattened(document, what)
        _check_packages(document, what)
    _check_names(document.getModel(), what, line_offset)
    # Units and modelling advice do not change a stochastic simulation.
    for category in (
        libsbml.LIBSBML_CAT_UNITS_CONSISTENCY,
        libsbml.LIBSBML_CAT_MODELING_PRACTICE,
        libsbml.LIBSBML_CAT_SBO_CONSISTENCY,
    ):
        document.setConsistencyChecks(category, False)
    document.checkConsistency()
    _raise_or_warn(document, what, line_offset)
    return document, what


def _check_packages(document: Any, what: str) -> None:
    if document.getLevel() < 3:
        return  # Level 2 has no packages (libsbml reads its layout annotations as a plugin)
    names = [
        document.getPlugin(index).getPackageName() for index in range(document.getNumPlugins())
    ]
    # libsbml's own plugin for Level 3 Version 2 core mathematics is no package.
    names = [name for name in names if name != "l3v2extendedmath"]
    names += [
        document.getUnknownPackagePrefix(index) or document.getUnknownPackageURI(index)
        for index in range(document.getNumUnknownPackages())
    ]
    for name in names:
        if name == "comp":
            continue  # flattened once the document is checked (see _flattened)
        if name in _HARMLESS_PACKAGES:
            _warn(f"{what}: the {name!r} package changes no mathematics and is ignored")
        else:
            why = " (a flux-balance model has no time course to simulate)" if name == "fbc" else ""
            raise UnsupportedModelError(
                f"{what} uses the SBML package {name!r}: kavrel reads SBML core only{why}"
            )


def _uses_comp(document: Any) -> bool:
    plugin = document.getPlugin("comp") if document.getLevel() >= 3 else None
    return plugin is not None and document.isPackageEnabled("comp")


def _flattened(document: Any, what: str) -> Any:
    """A document of the ``comp`` package as one model without submodels, by libsbml's own
    converter. Models of other files (external model definitions) are refused: kavrel reads
    the file it is given, within its bounds, and no other."""
    plugin = document.getPlugin("comp")
    if plugin.getNumExternalModelDefinitions():
        external = plugin.getExternalModelDefinition(0)
        raise UnsupportedModelError(
            f"{what}: the comp external model definition {external.getId()!r} (of "
            f"{external.getSource()!r}) reads another file: kavrel reads one file alone"
        )
    properties = libsbml.ConversionProperties()
    properties.addOption("flatten comp", True)
    if document.convert(properties) != libsbml.LIBSBML_OPERATION_SUCCESS:
        errors = [
            document.getError(index).getMessage().strip()
            for index in range(document.getNumErrors())
            if document.getError(index).getSeverity() >= libsbml.LIBSBML_SEV_ERROR
        ]
        raise UnsupportedModelError(
            f"{what}: libsbml could not flatten its comp model"
            + (f": {errors[0]}" if errors else "")
        )
    document.getErrorLog().clearLog()  # the converter's own checks: the flat model is checked next
    return document


def _elements(elements: Any) -> list[Any]:
    """The elements of a libsbml list, read by index (its own iteration asks for the size and
    checks the index again at every step: a large model's lists are read many times)."""
    get = elements.get
    return [get(index) for index in range(elements.size())]


def _references(reaction: Any) -> list[Any]:
    """A reaction's reactant and product references, in that order."""
    return [*_elements(reaction.getListOfReactants()), *_elements(reaction.getListOfProducts())]


def _maths(model: Any) -> Iterator[tuple[str, Any, Any, set[str]]]:
    """Every piece of a model's mathematics that reads the model's ids: (how a message names
    it, its element, its AST, the local ids it may also read)."""
    for rid, reaction in ((r.getId(), r) for r in model.getListOfReactions()):
        law = reaction.getKineticLaw() if reaction.isSetKineticLaw() else None
        if law is not None and law.isSetMath():
            parameters = law.getListOfLocalParameters() if model.getLevel() >= 3 else []
            local = {p.getId() for p in (*parameters, *law.getListOfParameters())}
            yield f"the kinetic law of reaction {rid!r}", law, law.getMath(), local
        for reference in _references(reaction):
            if reference.isSetStoichiometryMath():
                math_ = reference.getStoichiometryMath()
                if math_.isSetMath():
                    where = (
                        f"the stoichiometryMath of {reference.getSpecies()!r} in reaction {rid!r}"
                    )
                    yield where, math_, math_.getMath(), set()
    for rule in model.getListOfRules():
        if rule.isSetMath():
            kind = "assignment" if rule.isAssignment() else "rate" if rule.isRate() else "algebraic"
            variable = rule.getVariable() if not rule.isAlgebraic() else ""
            where = f"the {kind} rule" + (f" for {variable!r}" if variable else "")
            yield where, rule, rule.getMath(), set()
    for assignment in model.getListOfInitialAssignments():
        if assignment.isSetMath():
            where = f"the initial assignment to {assignment.getSymbol()!r}"
            yield where, assignment, assignment.getMath(), set()
    for event in model.getListOfEvents():
        label = _event_label(event)
        if event.isSetTrigger() and event.getTrigger().isSetMath():
            yield f"the trigger of {label}", event.getTrigger(), event.getTrigger().getMath(), set()
        for assignment in event.getListOfEventAssignments():
            if assignment.isSetMath():
                where = f"the assignment to {assignment.getVariable()!r} of {label}"
                yield where, assignment, assignment.getMath(), set()


def _event_label(event: Any) -> str:
    return f"event {event.getId()!r}" if event.isSetId() else "an event without an id"


def _names(node: Any) -> Iterator[str]:
    """The ids that an AST reads (``ci`` elements), without recursion."""
    pending = [node]
    while pending:
        current = pending.pop()
        if current.getType() == libsbml.AST_NAME:
            yield str(current.getName())
        pending.extend(current.getChild(i) for i in range(current.getNumChildren()))


def _check_names(model: Any, what: str, line_offset: int = 0) -> None:
    """Raise ``ModelError`` for the first name that the model's mathematics reads but does not
    define (or that is a parameter without any value), naming where and the closest id.

    Antimony makes every undefined name a parameter without a value, so both are one fault.
    """
    lists = (
        model.getListOfCompartments(),
        model.getListOfSpecies(),
        model.getListOfParameters(),
        model.getListOfReactions(),
    )
    defined = {element.getId() for elements in lists for element in elements}
    for reaction in model.getListOfReactions():
        for reference in _references(reaction):
            if reference.isSetId():
                defined.add(reference.getId())
    given = {a.getSymbol() for a in model.getListOfInitialAssignments() if a.isSetMath()}
    given |= {r.getVariable() for r in model.getListOfRules() if not r.isAlgebraic()}
    # An algebraic rule gives its variable a value; which id that is, the reader finds.
    given |= {
        n
        for r in model.getListOfRules()
        if r.isAlgebraic() and r.isSetMath()
        for n in _names(r.getMath())
    }
    valueless = {
        p.getId()
        for p in model.getListOfParameters()
        if not p.isSetValue() and p.getId() not in given
    }
    for where, element, node, local in _maths(model):
        for name in _names(node):
            if name in local:
                continue
            if name in defined and name not in valueless:
                continue
            known = (i for i in (*defined, *local) if i not in valueless)
            line = element.getLine() + line_offset
            fault = f"{what}, line {line}: {where} reads {name!r}, "
            if name not in defined:
                fault += f"which the model does not define{closest_id(name, known)}"
            else:
                # Antimony makes an undefined name such a parameter.
                fault += (
                    f"which has no value{closest_id(name, known)}: define it, or give it a "
                    "value or an initial assignment"
                )
            raise ModelError(fault)
