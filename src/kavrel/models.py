"""Classic reaction networks as ``kavrel.Model`` definitions.

Each function returns a new model; its keyword arguments are the initial amounts, parameter
values and compartment sizes, by id. Exact moments of the networks that have them are in
``kavrel.testing``.
"""

from __future__ import annotations

from ._model import Model, Reaction

__all__ = [
    "birth_death",
    "dimerisation",
    "gene_expression",
    "immigration_death",
    "lotka_volterra",
    "schlogl",
]


def birth_death(*, X: float = 50.0, b: float = 0.2, d: float = 0.1) -> Model:  # noqa: N803
    """Linear birth and death of X: ``X -> 2 X`` at ``b * X``, ``X ->`` at ``d * X``.

    Parameters
    ----------
    X : float, default 50.0
        The initial amount of X.
    b : float, default 0.2
        The birth rate per copy.
    d : float, default 0.1
        The death rate per copy.

    Returns
    -------
    Model
        The reactions ``birth`` and ``death``.

    Notes
    -----
    The mean is ``X(0) exp((b - d) t)``; :func:`kavrel.testing.birth_death_moments` gives it
    with the variance.

    Examples
    --------
    >>> from kavrel.models import birth_death
    >>> birth_death(X=10).reaction_ids
    ['birth', 'death']
    """
    return Model(
        species={"X": X},
        parameters={"b": b, "d": d},
        reactions=[Reaction("X -> 2 X", "b * X", "birth"), Reaction("X ->", "d * X", "death")],
    )


def immigration_death(*, X: float = 0.0, k: float = 10.0, g: float = 0.1) -> Model:  # noqa: N803
    """X arrives at rate ``k`` and each copy leaves at rate ``g``: Poisson at stationarity.

    Parameters
    ----------
    X : float, default 0.0
        The initial amount of X.
    k : float, default 10.0
        The immigration rate.
    g : float, default 0.1
        The death rate per copy.

    Returns
    -------
    Model
        The reactions ``immigration`` and ``death``.

    Notes
    -----
    The stationary distribution is Poisson of mean ``k / g``; exact moments over time:
    :func:`kavrel.testing.immigration_death_moments`.
    """
    return Model(
        species={"X": X},
        parameters={"k": k, "g": g},
        reactions=[Reaction("-> X", "k", "immigration"), Reaction("X ->", "g * X", "death")],
    )


def dimerisation(
    *,
    A: float = 300.0,  # noqa: N803
    D: float = 0.0,  # noqa: N803
    k_f: float = 0.5,
    k_r: float = 2.0,
    cell: float = 10.0,
) -> Model:
    """Reversible dimerisation ``2 A <-> D`` in the compartment ``cell``.

    Parameters
    ----------
    A : float, default 300.0
        The initial amount of the monomer.
    D : float, default 0.0
        The initial amount of the dimer.
    k_f : float, default 0.5
        The association constant: ``association`` fires at ``k_f / cell * A * (A - 1) / 2``.
    k_r : float, default 2.0
        The dissociation rate: ``dissociation`` fires at ``k_r * D``.
    cell : float, default 10.0
        The compartment's size.

    Returns
    -------
    Model
        The reactions ``association`` and ``dissociation``; A + 2 D is conserved.

    Notes
    -----
    Exact moments: :func:`kavrel.testing.dimerisation_moments`.
    """
    return Model(
        compartments={"cell": cell},
        species={"A": A, "D": D},
        parameters={"k_f": k_f, "k_r": k_r},
        reactions=[
            Reaction("2 A -> D", "k_f / cell * A * (A - 1) / 2", "association"),
            Reaction("D -> 2 A", "k_r * D", "dissociation"),
        ],
    )


def schlogl(
    *,
    X: float = 250.0,  # noqa: N803
    c1: float = 3e-7,
    c2: float = 1e-4,
    c3: float = 1e-3,
    c4: float = 3.5,
    A: float = 1e5,  # noqa: N803
    B: float = 2e5,  # noqa: N803
) -> Model:
    """The bistable Schlogl network; the buffered amounts A and B are parameters.

    Parameters
    ----------
    X : float, default 250.0
        The initial amount of X.
    c1 : float, default 3e-7
        The constant of ``autocatalysis``, ``2 X -> 3 X`` at ``c1 / 2 * A * X * (X - 1)``.
    c2 : float, default 1e-4
        The constant of ``reversal``, ``3 X -> 2 X`` at ``c2 / 6 * X * (X - 1) * (X - 2)``.
    c3 : float, default 1e-3
        The constant of ``inflow``, ``-> X`` at ``c3 * B``.
    c4 : float, default 3.5
        The constant of ``outflow``, ``X ->`` at ``c4 * X``.
    A : float, default 1e5
        A buffered amount, held constant.
    B : float, default 2e5
        The other buffered amount.

    Returns
    -------
    Model
        The four reactions above.

    Notes
    -----
    With the defaults the rate equation has stable states near X = 85 and X = 565.
    """
    return Model(
        species={"X": X},
        parameters={"c1": c1, "c2": c2, "c3": c3, "c4": c4, "A": A, "B": B},
        reactions=[
            Reaction("2 X -> 3 X", "c1 / 2 * A * X * (X - 1)", "autocatalysis"),
            Reaction("3 X -> 2 X", "c2 / 6 * X * (X - 1) * (X - 2)", "reversal"),
            Reaction("-> X", "c3 * B", "inflow"),
            Reaction("X ->", "c4 * X", "outflow"),
        ],
    )


def lotka_volterra(
    *,
    X: float = 100.0,  # noqa: N803
    Y: float = 100.0,  # noqa: N803
    a: float = 1.0,
    b: float = 0.005,
    c: float = 0.6,
) -> Model:
    """Prey X breed (``a X``), predators Y eat them (``b X Y``) and die (``c Y``).

    Parameters
    ----------
    X : float, default 100.0
        The initial amount of prey.
    Y : float, default 100.0
        The initial amount of predators.
    a : float, default 1.0
        The prey's birth rate per copy (``prey_birth``).
    b : float, default 0.005
        The predation constant (``predation``: ``X + Y -> 2 Y``).
    c : float, default 0.6
        The predators' death rate per copy (``predator_death``).

    Returns
    -------
    Model
        The three reactions above.

    Notes
    -----
    The populations oscillate around X = c / b, Y = a / b until one dies out.
    """
    return Model(
        species={"X": X, "Y": Y},
        parameters={"a": a, "b": b, "c": c},
        reactions=[
            Reaction("X -> 2 X", "a * X", "prey_birth"),
            Reaction("X + Y -> 2 Y", "b * X * Y", "predation"),
            Reaction("Y ->", "c * Y", "predator_death"),
        ],
    )


def gene_expression(
    *,
    G_off: float = 1.0,  # noqa: N803
    G_on: float = 0.0,  # noqa: N803
    M: float = 0.0,  # noqa: N803
    P: float = 0.0,  # noqa: N803
    k_on: float = 0.1,
    k_off: float = 0.3,
    k_m: float = 20.0,
    g_m: float = 1.0,
    k_p: float = 2.0,
    g_p: float = 0.05,
) -> Model:
    """Two-state gene expression: a switching gene G, its mRNA M and their protein P.

    The gene switches on and off, M is made while it is on, P is translated from M, and both
    decay.

    Parameters
    ----------
    G_off : float, default 1.0
        The initial amount of the gene that is off.
    G_on : float, default 0.0
        The initial amount of the gene that is on.
    M : float, default 0.0
        The initial amount of mRNA.
    P : float, default 0.0
        The initial amount of protein.
    k_on : float, default 0.1
        The rate per copy at which the gene switches on (``activation``).
    k_off : float, default 0.3
        The rate per copy at which it switches off (``deactivation``).
    k_m : float, default 20.0
        The transcription rate per active gene.
    g_m : float, default 1.0
        The mRNA's decay rate per copy.
    k_p : float, default 2.0
        The translation rate per mRNA.
    g_p : float, default 0.05
        The protein's decay rate per copy.

    Returns
    -------
    Model
        The reactions ``activation``, ``deactivation``, ``transcription``, ``mRNA_decay``,
        ``translation`` and ``protein_decay``.

    Notes
    -----
    Stationary means: :func:`kavrel.testing.gene_expression_stationary_means`.
    """
    return Model(
        species={"G_off": G_off, "G_on": G_on, "M": M, "P": P},
        parameters={"k_on": k_on, "k_off": k_off, "k_m": k_m, "g_m": g_m, "k_p": k_p, "g_p": g_p},
        reactions=[
            Reaction("G_off -> G_on", "k_on * G_off", "activation"),
            Reaction("G_on -> G_off", "k_off * G_on", "deactivation"),
            Reaction("G_on -> G_on + M", "k_m * G_on", "transcription"),
            Reaction("M ->", "g_m * M", "mRNA_decay"),
            Reaction("M -> M + P", "k_p * M", "translation"),
            Reaction("P ->", "g_p * P", "protein_decay"),
        ],
    )
