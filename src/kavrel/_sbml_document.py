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
    model = document.getModel()
    _check_maths(model, what, line_offset)
    _check_local_parameters(model, what, line_offset)
    # Units and modelling advice do not change a stochastic simulation. libsbml's check of the
    # mathematics costs time in the product of the model's local parameters and the names
    # its mathematics reads (12 s for 12,000 reactions), and its general check of kinetic
    # laws in the product of their names and the model's species (7 s for 24,000 reactions
    # of 3,744 species): what of them a model needs is checked above, so a large model is
    # spared the first, and has the second without its kinetic laws' arguments.
    skipped = [
        libsbml.LIBSBML_CAT_UNITS_CONSISTENCY,
        libsbml.LIBSBML_CAT_MODELING_PRACTICE,
        libsbml.LIBSBML_CAT_SBO_CONSISTENCY,
    ]
    if model.getNumReactions() + model.getNumRules() > _LIBSBML_MATHML_LIMIT:
        skipped.append(libsbml.LIBSBML_CAT_MATHML_CONSISTENCY)
        if model.getLevel() >= 3:
            _check_general_without_laws(document, what, line_offset)
            skipped.append(libsbml.LIBSBML_CAT_GENERAL_CONSISTENCY)
    for category in skipped:
        document.setConsistencyChecks(category, False)
    document.checkConsistency()
    _raise_or_warn(document, what, line_offset)
    return document, what


_NOT_GENERAL: Final = (
    libsbml.LIBSBML_CAT_IDENTIFIER_CONSISTENCY,
    libsbml.LIBSBML_CAT_UNITS_CONSISTENCY,
    libsbml.LIBSBML_CAT_MATHML_CONSISTENCY,
    libsbml.LIBSBML_CAT_SBO_CONSISTENCY,
    libsbml.LIBSBML_CAT_OVERDETERMINED_MODEL,
    libsbml.LIBSBML_CAT_MODELING_PRACTICE,
)


def _check_general_without_laws(document: Any, what: str, line_offset: int) -> None:
    """libsbml's general checks of a Level 3 document, with the arguments of each kinetic law
    detached while they run (their own points are kavrel's: `_check_maths`,
    `_check_local_parameters`); a copy of the document would double its memory."""
    held: list[tuple[Any, list[Any]]] = []
    reactions = document.getModel().getListOfReactions()
    try:
        for index in range(reactions.size()):
            law = reactions.get(index).getKineticLaw()
            root: Any = law.getMath() if law is not None else None
            count = root.getNumChildren() if root is not None else 0
            if count:
                # removeChild leaves the child alive, owned by no one until it is given back.
                children = [root.getChild(i) for i in range(count)]
                held.append((root, children))
                for i in reversed(range(count)):
                    root.removeChild(i)
        for category in _NOT_GENERAL:
            document.setConsistencyChecks(category, False)
        document.setConsistencyChecks(libsbml.LIBSBML_CAT_GENERAL_CONSISTENCY, True)
        document.checkConsistency()
    finally:
        for root, children in held:
            for child in children:
                root.addChild(child)
        for category in _NOT_GENERAL:
            document.setConsistencyChecks(category, True)
    _raise_or_warn(document, what, line_offset)


def _check_local_parameters(model: Any, what: str, line_offset: int = 0) -> None:
    """Raise ``ModelError`` for a Level 3 local parameter whose id is a species that its
    reaction names (its reactants, products and modifiers: the law could not read that
    species)."""
    if model.getLevel() < 3:
        return
    for reaction in _elements(model.getListOfReactions()):
        law = reaction.getKineticLaw() if reaction.isSetKineticLaw() else None
        if law is None or not law.getNumLocalParameters():
            continue
        references = (*_references(reaction), *_elements(reaction.getListOfModifiers()))
        species = {reference.getSpecies() for reference in references}
        for parameter in _elements(law.getListOfLocalParameters()):
            if parameter.getId() in species:
                line = parameter.getLine() + line_offset
                raise ModelError(
                    f"{what}, line {line}: the local parameter {parameter.getId()!r} of "
                    f"reaction {reaction.getId()!r} has the id of a species that the reaction "
                    "names"
                )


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
        if name == "distrib":
            _warn_uncertainties(document, what)
            continue  # its draws are read in the mathematics (kavrel._sbml_read)
        if name in _HARMLESS_PACKAGES:
            _warn(f"{what}: the {name!r} package changes no mathematics and is ignored")
        else:
            why = " (a flux-balance model has no time course to simulate)" if name == "fbc" else ""
            raise UnsupportedModelError(
                f"{what} uses the SBML package {name!r}: kavrel reads SBML core only{why}"
            )


def _warn_uncertainties(document: Any, what: str) -> None:
    """One warning naming the elements that the ``distrib`` package gives uncertainties: they
    describe what is known of a value, and nothing is drawn from them."""
    described = []
    for element in document.getListOfAllElements():
        plugin = element.getPlugin("distrib")
        if plugin is not None and getattr(plugin, "getNumUncertainties", lambda: 0)():
            described.append(repr(element.getId() or element.getElementName()))
    if described:
        _warn(
            f"{what}: the distrib package's uncertainties of {', '.join(described)} describe "
            "their values and are ignored: nothing is drawn from them (a value is drawn by a "
            "distribution in its mathematics, such as an initial assignment)"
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
    level = model.getLevel()
    for reaction in _elements(model.getListOfReactions()):
        rid = reaction.getId()
        law = reaction.getKineticLaw() if reaction.isSetKineticLaw() else None
        if law is not None and law.isSetMath():
            parameters = _elements(law.getListOfLocalParameters()) if level >= 3 else []
            local = {p.getId() for p in (*parameters, *_elements(law.getListOfParameters()))}
            yield f"the kinetic law of reaction {rid!r}", law, law.getMath(), local
        if level >= 3:
            continue  # stoichiometryMath is Level 2's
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


_AST_NAME: Final = libsbml.AST_NAME

# Models with more reactions and rules than this are spared libsbml's own check of their
# mathematics (see _read_document); smaller ones have both.
_LIBSBML_MATHML_LIMIT: Final = 2000


def _other_maths(model: Any) -> Iterator[tuple[str, Any, Any]]:
    """The mathematics that ``_maths`` leaves out: function definitions, and the delays and
    priorities of events (how a message names it, its element, its AST)."""
    for function in _elements(model.getListOfFunctionDefinitions()):
        if function.isSetMath():
            yield f"function {function.getId()!r}", function, function.getMath()
    for event in _elements(model.getListOfEvents()):
        label = _event_label(event)
        for part, element in (("delay", event.getDelay()), ("priority", event.getPriority())):
            if element is not None and element.isSetMath():
                yield f"the {part} of {label}", element, element.getMath()


def _tree(root: Any, units: set[str], level: int, version: int) -> tuple[list[str], str]:
    """The ids that an AST reads (its ``ci`` elements), and its first fault of form: an
    operator given arguments that it cannot take, or a number whose units attribute names no
    unit (an empty text where there is none). Walked without recursion."""
    names: list[str] = []
    fault = ""
    pending = [root]
    while pending:
        node = pending.pop()
        count = node.getNumChildren()
        if count:
            get = node.getChild
            pending.extend(get(i) for i in range(count))
        if node.getType() == _AST_NAME:
            names.append(str(node.getName()))
        elif fault:
            continue
        elif not node.hasCorrectNumberArguments():
            # A csymbol's name is the document's own word; its URL names the operator.
            url = node.getDefinitionURLString() if node.isCSymbolFunction() else ""
            name = node.getOperatorName() or url.rsplit("/", 1)[-1] or node.getName()
            fault = (
                f"the operator {name!r} cannot take the {count} argument"
                f"{'' if count == 1 else 's'} of {libsbml.formulaToL3String(node)!r}"
            )
        elif node.isSetUnits():
            unit = node.getUnits()
            if unit not in units and not libsbml.UnitKind_isValidUnitKindString(
                unit, level, version
            ):
                fault = f"a number's units {unit!r} name no unit of the model or of SBML"
    return names, fault


def _check_maths(model: Any, what: str, line_offset: int = 0) -> None:
    """Raise ``ModelError`` for the first fault in the model's mathematics, naming where: a
    name that it reads but the model does not define (or that is a parameter without any
    value), with the closest id; an operator given arguments that it cannot take; a number
    whose units attribute names no unit.

    Antimony makes every undefined name a parameter without a value, so both are one fault.
    """
    lists = (
        model.getListOfCompartments(),
        model.getListOfSpecies(),
        model.getListOfParameters(),
        model.getListOfReactions(),
    )
    defined = {element.getId() for elements in lists for element in _elements(elements)}
    references_read = False  # the ids of species references: read at the first name missed
    units = {u.getId() for u in _elements(model.getListOfUnitDefinitions())}
    shape = (units, model.getLevel(), model.getVersion())
    given = {a.getSymbol() for a in model.getListOfInitialAssignments() if a.isSetMath()}
    given |= {r.getVariable() for r in model.getListOfRules() if not r.isAlgebraic()}
    # An algebraic rule gives its variable a value; which id that is, the reader finds.
    given |= {
        n
        for r in model.getListOfRules()
        if r.isAlgebraic() and r.isSetMath()
        for n in _tree(r.getMath(), *shape)[0]
    }
    valueless = {
        p.getId()
        for p in model.getListOfParameters()
        if not p.isSetValue() and p.getId() not in given
    }
    for where, element, root, local in _maths(model):
        names, fault = _tree(root, *shape)
        for name in names:
            if name in local:
                continue
            if name not in defined and not references_read:
                references_read = True
                for reaction in _elements(model.getListOfReactions()):
                    for reference in _references(reaction):
                        if reference.isSetId():
                            defined.add(reference.getId())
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
        _raise_fault(fault, what, where, element.getLine() + line_offset)
    for where, element, root in _other_maths(model):
        _raise_fault(_tree(root, *shape)[1], what, where, element.getLine() + line_offset)


def _raise_fault(fault: str, what: str, where: str, line: int) -> None:
    if fault:
        raise ModelError(f"{what}, line {line}: in {where}, {fault}")
