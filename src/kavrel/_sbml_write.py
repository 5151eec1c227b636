"""Writing SBML: a model as an SBML Level 3 Version 2 core document (``Model.to_sbml``)."""

from __future__ import annotations

import math
import sys
from collections.abc import Iterator, Mapping
from typing import Any

from . import _sbml_math as sm
from ._errors import UnsupportedModelError
from ._model import Model, Reaction
from ._sbml_document import KAVREL_NS

__all__ = ["to_sbml"]


def _source_annotation(**attributes: str) -> str:
    text = " ".join(f'{name}="{sm.text_escape(value)}"' for name, value in attributes.items())
    return f'<annotation><kavrel:source xmlns:kavrel="{KAVREL_NS}" {text}/></annotation>'


def _number(value: float) -> str:
    """An SBML double attribute: every digit kept (``repr``), INF, -INF and NaN by name."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "INF" if value > 0 else "-INF"
    return repr(float(value))


def _element(
    tag: str, attributes: Mapping[str, str | float | None], notes: Mapping[str, str] | None = None
) -> str:
    """An element with its attributes (numbers with all their digits) and kavrel's annotation.

    libsbml reads no subnormal number (it takes one for an overflow): such a value is written
    as 0, which is what another tool may take it for, and exactly in the annotation.
    """
    notes = dict(notes or {})
    texts = []
    for name, value in attributes.items():
        if isinstance(value, float):
            if _is_subnormal(value):
                notes["value"] = repr(value)
                value = 0.0
            value = _number(value)
        texts.append(f'{name}="{value}"')
    element = f"<{tag} {' '.join(texts)}"
    if not notes:
        return f"{element}/>"
    return f"{element}>{_source_annotation(**notes)}</{tag}>"


def _is_subnormal(value: float) -> bool:
    """libsbml reads no subnormal number (it takes it for an overflow)."""
    return value != 0.0 and abs(value) < sys.float_info.min


def _flag(value: bool) -> str:
    return "true" if value else "false"


class _Writer:
    def __init__(self, model: Model) -> None:
        self.model = model
        self.lines: list[str] = []
        self.used = {
            *model.compartment_ids,
            *model.species_ids,
            *(p for p in model.parameter_ids if "." not in p),
            *model.reaction_ids,
            *(e.id for e in model.events if e.id is not None),
            *(r.variable for r in model.rules),
        }
        rule_variables = {r.variable for r in model.rules}
        self.event_targets = {t for e in model.events for t in e.assignments}
        self.rate_variables = {r.variable for r in model.rate_rules}
        self.rule_variables = rule_variables
        # Qualified parameters become local parameters of their reaction's kinetic law where
        # only that law reads them; any other becomes a global parameter of a new id.
        self.local: dict[str, dict[str, str]] = {}  # reaction id -> {qualified: local id}
        self.global_ids: dict[str, str] = {}  # qualified id -> SBML id
        readers: dict[str, set[str]] = {}
        for text, owner in self._expressions():
            for name in sm.symbols(sm.from_rate_law(text)):
                readers.setdefault(name, set()).add(owner)
        reactions = set(model.reaction_ids)
        for parameter in model.parameters:
            if "." not in parameter.id:
                continue
            rid, local_id = parameter.id.split(".", 1)
            law_names = set()
            if rid in reactions:
                law_names = sm.symbols(sm.from_rate_law(self._reaction(rid).rate_law))
            if (
                rid in reactions
                and readers.get(parameter.id, {f"reaction:{rid}"}) <= {f"reaction:{rid}"}
                and local_id not in law_names
                # SBML: a local parameter may not share its id with the reaction's species.
                and local_id not in model.species_ids
                and parameter.id not in rule_variables
                and parameter.id not in self.event_targets
                and parameter.id not in self.rate_variables
            ):
                self.local.setdefault(rid, {})[parameter.id] = local_id
            else:
                self.global_ids[parameter.id] = self._fresh(parameter.id.replace(".", "_"))
        self.implicit: str | None = None
        if any(s.compartment is None for s in model.species):
            self.implicit = self._fresh("default_compartment")

    def _reaction(self, rid: str) -> Reaction:
        return next(r for r in self.model.reactions if r.id == rid)

    def _expressions(self) -> Iterator[tuple[str, str]]:
        for reaction in self.model.reactions:
            yield reaction.rate_law, f"reaction:{reaction.id}"
        for rule in self.model.rules:
            yield rule.expression, f"rule:{rule.variable}"
        for rate_rule in self.model.rate_rules:
            yield rate_rule.expression, f"rate rule:{rate_rule.variable}"
        for event in self.model.events:
            yield event.trigger, f"event:{event.id}"
            for text in event.assignments.values():
                yield text, f"event:{event.id}"
            for part in (event.delay, event.priority):
                if part is not None:
                    yield part, f"event:{event.id}"

    def _fresh(self, base: str) -> str:
        candidate, number = base, 1
        while candidate in self.used:
            number += 1
            candidate = f"{base}_{number}"
        self.used.add(candidate)
        return candidate

    def sbml_id(self, name: str, local: Mapping[str, str] | None = None) -> str:
        if local is not None and name in local:
            return local[name]
        return self.global_ids.get(name, name)

    def math(self, text: str, local: Mapping[str, str] | None = None) -> str:
        return sm.to_mathml(sm.from_rate_law(text), lambda name: self.sbml_id(name, local))

    def write(self) -> str:
        model = self.model
        out = self.lines
        out.append('<?xml version="1.0" encoding="UTF-8"?>')
        out.append(
            '<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2"'
            f"{_distrib_namespace(model)}>"
        )
        out.append('<model id="kavrel_model">')
        if model.parameters:
            out.append(_source_annotation(parameters=" ".join(model.parameter_ids)))
        compartments: list[tuple[str, float, dict[str, str]]] = [
            (c.id, c.size, {}) for c in model.compartments
        ]
        if self.implicit is not None:
            compartments.append((self.implicit, 1.0, {"implicit": "true"}))
        if compartments:
            out.append("<listOfCompartments>")
            for cid, size, notes in compartments:
                changed = self.rate_variables | self.rule_variables | self.event_targets
                fixed = _flag(cid not in changed)
                out.append(
                    _element(
                        "compartment",
                        {"id": cid, "spatialDimensions": "3", "size": size, "constant": fixed},
                        notes,
                    )
                )
            out.append("</listOfCompartments>")
        if model.species:
            out.append("<listOfSpecies>")
            units = model.substance_units
            for s in model.species:
                attributes: dict[str, str | float | None] = {
                    "id": s.id,
                    "compartment": s.compartment if s.compartment is not None else self.implicit,
                    "initialAmount": s.amount,
                    "hasOnlySubstanceUnits": _flag(not s.concentration),
                    "boundaryCondition": _flag(s.boundary),
                    "constant": _flag(s.constant),
                }
                notes = {}
                if s.id in units:
                    # The file's unit, so that the model read back reports as the first did.
                    notes = {"unit": units[s.id][0], "molecules": repr(units[s.id][1])}
                out.append(_element("species", attributes, notes))
            out.append("</listOfSpecies>")
        rule_variables = {r.variable for r in model.rules}
        parameters = [p for p in model.parameters if p.id not in self._all_local()]
        elements = {*model.species_ids, *model.parameter_ids, *model.compartment_ids}
        rule_outputs = [v for v in rule_variables if v not in elements]
        if parameters or rule_outputs:
            out.append("<listOfParameters>")
            for p in parameters:
                constant = not {p.id} & (rule_variables | self.event_targets | self.rate_variables)
                attributes = {
                    "id": self.sbml_id(p.id),
                    "value": p.value,
                    "constant": _flag(constant),
                }
                notes = {"id": p.id} if p.id in self.global_ids else {}
                out.append(_element("parameter", attributes, notes))
            for variable in [r.variable for r in model.rules if r.variable in rule_outputs]:
                # No value: the rule gives its only value (read back as an output, not a parameter).
                out.append(f'<parameter id="{variable}" constant="false"/>')
            out.append("</listOfParameters>")
        self.write_initial_draws()
        if model.rules or model.rate_rules:
            out.append("<listOfRules>")
            for rule in model.rules:
                out.append(
                    f'<assignmentRule variable="{self.sbml_id(rule.variable)}">'
                    f"{_source_annotation(expression=rule.expression)}"
                    f"{self.math(rule.expression)}</assignmentRule>"
                )
            for rate_rule in model.rate_rules:
                out.append(
                    f'<rateRule variable="{self.sbml_id(rate_rule.variable)}">'
                    f"{_source_annotation(expression=rate_rule.expression)}"
                    f"{self.math(rate_rule.expression)}</rateRule>"
                )
            out.append("</listOfRules>")
        if model.reactions:
            out.append("<listOfReactions>")
            for reaction in model.reactions:
                self.write_reaction(reaction)
            out.append("</listOfReactions>")
        if model.events:
            out.append("<listOfEvents>")
            for event in model.events:
                self.write_event(event)
            out.append("</listOfEvents>")
        out.append("</model>")
        out.append("</sbml>")
        return _indent(out)

    def _all_local(self) -> set[str]:
        return {q for table in self.local.values() for q in table}

    def write_reaction(self, reaction: Reaction) -> None:
        out = self.lines
        rid = reaction.id
        assert rid is not None
        out.append(f'<reaction id="{rid}" reversible="false">')
        out.append(_source_annotation(equation=reaction.equation, expression=reaction.rate_law))
        for tag, side in (
            ("listOfReactants", reaction.reactants),
            ("listOfProducts", reaction.products),
        ):
            if side:
                out.append(f"<{tag}>")
                for sid, count in side.items():
                    out.append(
                        f'<speciesReference species="{sid}" stoichiometry="{count}" '
                        'constant="true"/>'
                    )
                out.append(f"</{tag}>")
        local = self.local.get(rid, {})
        read = sm.symbols(sm.from_rate_law(reaction.rate_law))
        modifiers = [
            sid
            for sid in self.model.species_ids
            if sid in read and sid not in reaction.reactants and sid not in reaction.products
        ]
        if modifiers:
            out.append("<listOfModifiers>")
            out.extend(f'<modifierSpeciesReference species="{sid}"/>' for sid in modifiers)
            out.append("</listOfModifiers>")
        out.append("<kineticLaw>")
        out.append(self.math(reaction.rate_law, local))
        if local:
            out.append("<listOfLocalParameters>")
            values = {p.id: p.value for p in self.model.parameters}
            for qualified, local_id in local.items():
                out.append(_element("localParameter", {"id": local_id, "value": values[qualified]}))
            out.append("</listOfLocalParameters>")
        out.append("</kineticLaw>")
        out.append("</reaction>")

    def write_event(self, event: Any) -> None:
        out = self.lines
        event_id = f' id="{event.id}"' if event.id is not None else ""
        out.append(
            f"<event{event_id} "
            f'useValuesFromTriggerTime="{_flag(event.use_values_from_trigger_time)}">'
        )
        out.append(
            f'<trigger initialValue="{_flag(event.initial_value)}" '
            f'persistent="{_flag(event.persistent)}">'
            f"{_source_annotation(expression=event.trigger)}{self.math(event.trigger)}</trigger>"
        )
        for tag, text in (("priority", event.priority), ("delay", event.delay)):
            if text is not None:
                out.append(f"<{tag}>{_source_annotation(expression=text)}{self.math(text)}</{tag}>")
        if event.assignments:
            out.append("<listOfEventAssignments>")
            for target, text in event.assignments.items():
                out.append(
                    f'<eventAssignment variable="{self.sbml_id(target)}">'
                    f"{_source_annotation(expression=text)}{self.math(text)}</eventAssignment>"
                )
            out.append("</listOfEventAssignments>")
        out.append("</event>")

    def write_initial_draws(self) -> None:
        """The initial values drawn per trajectory, as initial assignments (in their order,
        which a reader takes as that of their dependencies)."""
        if not self.model.initial_draws:
            return
        self.lines.append("<listOfInitialAssignments>")
        for target, text in self.model.initial_draws.items():
            self.lines.append(
                f'<initialAssignment symbol="{self.sbml_id(target)}">'
                f"{_source_annotation(expression=text)}{self.math(text)}</initialAssignment>"
            )
        self.lines.append("</listOfInitialAssignments>")


def _distrib_namespace(model: Model) -> str:
    """The attributes of the ``distrib`` package on the document of a model that draws."""
    from ._codegen import draw_site

    if draw_site(model) is None:
        return ""
    return (
        ' xmlns:distrib="http://www.sbml.org/sbml/level3/version1/distrib/version1"'
        ' distrib:required="true"'
    )


def _indent(lines: list[str]) -> str:
    """The document with each element indented by its depth (each line is one element)."""
    depth = 0
    out = []
    for line in lines:
        if line.startswith("</"):
            depth -= 1
        out.append("  " * max(depth, 0) + line)
        opens = line.startswith("<") and not line.startswith(("</", "<?"))
        if opens and not line.endswith("/>") and "</" not in line:
            depth += 1
    return "\n".join(out) + "\n"


def to_sbml(model: Model) -> str:
    """``model`` as an SBML Level 3 Version 2 core document (``Model.to_sbml``).

    Parameters
    ----------
    model : Model
        The model.

    Returns
    -------
    str
        The document, which ``read_sbml`` reads back to an equal model.

    Raises
    ------
    kavrel.ModelError, kavrel.UnsupportedModelError
        As ``Model.to_sbml`` raises them.
    """
    model.validate()
    try:
        return _Writer(model).write()
    except RecursionError:
        raise UnsupportedModelError(
            "the model's expressions are nested too deeply for SBML"
        ) from None
