"""Events that execute after a delay, in priority order, and in random order where they tie:
in the stochastic runs (against hand-computed distributions) and in the ODE reference."""

from __future__ import annotations

import math

import numpy as np
import pytest

import kavrel

# Statistical checks: a mean within 4.5 standard errors of the exact one has a false-alarm
# rate of about 7e-6 per check (normal approximation); every run is seeded, so a pass is
# reproducible.
BOUND = 4.5
N = 4000


def within(estimate: float, exact: float, variance: float, n: int = N) -> bool:
    return abs(estimate - exact) <= BOUND * math.sqrt(variance / n)


def births_with_a_delayed_record(from_trigger: bool) -> kavrel.Model:
    """Births at rate 1; when the fifth is born, after a delay of 2, Y takes X and W the time
    (from the trigger time or from the execution)."""
    return kavrel.Model(
        species={"X": 0, "Y": 0},
        parameters={"te": 0.0},
        reactions=[("-> X", "1")],
        rules={"W": "te"},
        events=[
            kavrel.Event(
                "X >= 5",
                {"Y": "X", "te": "time"},
                delay="2",
                use_values_from_trigger_time=from_trigger,
            )
        ],
    )


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_a_delayed_event_against_its_exact_distribution(method: str) -> None:
    # Triggered at T5 ~ Gamma(5, 1), executed at T5 + 2. From the execution: Y = 5 +
    # Poisson(2) (mean 7, variance 2) and W = T5 + 2 (mean 7, variance 5).
    ensemble = kavrel.simulate(
        births_with_a_delayed_record(False), [0.0, 40.0], trajectories=N, seed=11, method=method
    )
    y, w = ensemble.mean[1, 1], ensemble.mean[1, 2]
    assert within(y, 7.0, 2.0), y
    assert within(w, 7.0, 5.0), w
    assert within(ensemble.var[1, 1], 2.0, 2 * 2.0**2 + 2.0), ensemble.var[1, 1]  # Poisson
    # From the trigger time: Y = 5 exactly and W = T5 (mean 5), though set 2 later.
    ensemble = kavrel.simulate(
        births_with_a_delayed_record(True), [0.0, 40.0], trajectories=N, seed=12, method=method
    )
    assert ensemble.min[1, 1] == ensemble.max[1, 1] == 5.0
    assert within(ensemble.mean[1, 2], 5.0, 5.0), ensemble.mean[1, 2]


def test_a_delayed_execution_ends_the_step_at_its_time() -> None:
    # Nothing fires between the trigger at 1 and the execution at 1 + 0.25: the clock must
    # stop at 1.25 rather than jump to the next sample.
    model = kavrel.Model(
        species={"X": 0},
        parameters={"te": 0.0},
        rules={"W": "te"},
        events=[kavrel.Event("time >= 1", {"te": "time", "X": "3"}, delay="0.25")],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.2, 5.0], seed=1)
    np.testing.assert_array_equal(ensemble.mean, [[0.0, 0.0], [0.0, 0.0], [3.0, 1.0]])
    trajectory = kavrel.Stepper(model, seed=1)
    trajectory.advance_to(1.25)
    assert trajectory["X"] == 3.0


@pytest.mark.parametrize(
    "options", [{"method": "ssa"}, {"method": "auto"}, {"method": "tau-leap"}, {"step": 0.3}]
)
def test_every_step_kind_ends_at_a_delayed_execution(options: dict[str, object]) -> None:
    # Births fast enough to leap; the execution due at 1 + 0.5 reads the time when it runs,
    # and a sample after it shows 1.5 exactly, in every trajectory.
    model = kavrel.Model(
        species={"X": 0},
        parameters={"te": 0.0},
        reactions=[("-> X", "1000"), ("X ->", "0.1 * X")],
        rules={"W": "te"},
        events=[
            kavrel.Event(
                "time >= 1", {"te": "time"}, delay="0.5", use_values_from_trigger_time=False
            )
        ],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.2, 3.0], trajectories=20, seed=2, **options)  # type: ignore[arg-type]
    np.testing.assert_array_equal(ensemble.min[:, 1], [0.0, 0.0, 1.5])
    np.testing.assert_array_equal(ensemble.max[:, 1], [0.0, 0.0, 1.5])


def two_events(first: str | None, second: str | None) -> kavrel.Model:
    """Two events at t = 1 that record their order in o (o = 12: the first went first), with
    births of X that neither reads."""
    return kavrel.Model(
        species={"X": 0},
        parameters={"o": 0.0},
        reactions=[("-> X", "50"), ("X ->", "0.5 * X")],
        rules={"W": "o"},
        events=[
            kavrel.Event(
                "time >= 1", {"o": "10 * o + 1"}, priority=first, use_values_from_trigger_time=False
            ),
            kavrel.Event(
                "time >= 1",
                {"o": "10 * o + 2"},
                priority=second,
                use_values_from_trigger_time=False,
            ),
        ],
    )


@pytest.mark.parametrize(
    ("first", "second", "order"),
    [
        ("1", "2", 21.0),  # the higher priority first
        ("3", "2", 12.0),
        ("-1", None, 12.0),  # an event without a priority after one with
        (None, "-1", 21.0),
        ("X", "2", 12.0),  # evaluated when due: X is about 40 at t = 1
    ],
)
def test_priorities_order_the_executions_of_one_instant(
    first: str | None, second: str | None, order: float
) -> None:
    ensemble = kavrel.simulate(two_events(first, second), [0.0, 2.0], trajectories=50, seed=3)
    assert ensemble.min[1, 1] == ensemble.max[1, 1] == order


@pytest.mark.parametrize("solver", ["simulate", "solve_ode"])
def test_priorities_are_evaluated_again_after_each_execution(solver: str) -> None:
    # At t = 1: E1 (priority 5) goes first and sets q = 1, which lifts E2's priority from 0
    # to 10, above E3's 3: the order is 1, 2, 3 (fixed at the start it would be 1, 3, 2).
    late = {"use_values_from_trigger_time": False}
    model = kavrel.Model(
        parameters={"o": 0.0, "q": 0.0},
        rules={"W": "o"},
        events=[
            kavrel.Event("time >= 1", {"o": "10 * o + 1", "q": "1"}, priority="5", **late),
            kavrel.Event("time >= 1", {"o": "10 * o + 2"}, priority="10 * q", **late),
            kavrel.Event("time >= 1", {"o": "10 * o + 3"}, priority="3", **late),
        ],
    )
    if solver == "simulate":
        final = kavrel.simulate(model, [0.0, 2.0], seed=1).mean[-1, 0]
    else:
        final = kavrel.solve_ode(model, np.array([0.0, 2.0]))["W"][-1]
    assert final == 123.0


@pytest.mark.parametrize(("first", "second"), [(None, None), ("5", "5")])
def test_equal_priorities_execute_in_random_order(first: str | None, second: str | None) -> None:
    runs = [
        kavrel.simulate(
            two_events(first, second),
            [0.0, 2.0],
            trajectories=N,
            seed=5,
            threads=threads,
            keep_trajectories=True,
        )
        for threads in (1, 4)
    ]
    trajectories = runs[0].trajectories
    assert trajectories is not None
    assert runs[1].trajectories is not None
    np.testing.assert_array_equal(trajectories, runs[1].trajectories)  # bit for bit
    orders = trajectories[:, 1, 1]
    assert set(orders) == {12.0, 21.0}
    # Each order with probability 1/2 (binomial).
    assert within(float(np.mean(orders == 12.0)), 0.5, 0.25), np.mean(orders == 12.0)
    # The draw comes from a stream of the trajectory's own: the births are those of a run
    # whose order is fixed by priorities and draws nothing.
    fixed = kavrel.simulate(
        two_events("1", "2"), [0.0, 2.0], trajectories=N, seed=5, keep_trajectories=True
    )
    assert fixed.trajectories is not None
    np.testing.assert_array_equal(trajectories[:, :, 0], fixed.trajectories[:, :, 0])


@pytest.mark.parametrize(("persistent", "executed"), [(False, 2 / math.e), (True, 1.0)])
def test_a_non_persistent_delayed_event_is_dropped_when_its_trigger_turns_false(
    persistent: bool, executed: float
) -> None:
    # Births at rate 1; the trigger X in [2, 4) rises at the second birth. Executed 1 later
    # unless two more births come first, which a non-persistent event does not survive:
    # P(Poisson(1) <= 1) = 2/e.
    model = kavrel.Model(
        species={"X": 0},
        parameters={"f": 0.0},
        reactions=[("-> X", "1")],
        rules={"F": "f"},
        events=[kavrel.Event("X >= 2 and X < 4", {"f": "1"}, delay="1", persistent=persistent)],
    )
    ensemble = kavrel.simulate(model, [0.0, 30.0], trajectories=N, seed=7, method="ssa")
    share = ensemble.mean[1, 1]
    assert within(share, executed, max(executed * (1 - executed), 1e-12)), share


@pytest.mark.parametrize(("delay", "c"), [(None, 10.0), ("0", 10.0), ("0.5", 15.0)])
def test_a_chain_of_events_set_off_at_one_instant(delay: str | None, c: float) -> None:
    model = kavrel.Model(
        species={"A": 0, "B": 0, "C": 0},
        events=[
            kavrel.Event("time >= 1", {"A": "1"}),
            kavrel.Event("A > 0.5", {"B": "1"}, delay=delay),
            kavrel.Event("B > 0.5", {"C": "10 * time"}),
        ],
    )
    for step in (None, 0.25):
        ensemble = kavrel.simulate(model, [0.0, 1.0, 2.0], step=step, seed=1)
        after = [1.0, 1.0, c] if delay != "0.5" else [1.0, 0.0, 0.0]
        np.testing.assert_array_equal(ensemble.mean, [[0, 0, 0], after, [1, 1, c]])


@pytest.mark.parametrize(
    ("initial_value", "delay", "expected"),
    [(False, None, [5, 5]), (False, "1", [0, 5]), (True, None, [0, 0]), (True, "1", [0, 0])],
)
def test_a_trigger_true_at_the_start(
    initial_value: bool, delay: str | None, expected: list[float]
) -> None:
    model = kavrel.Model(
        species={"X": 0},
        events=[kavrel.Event("time >= 0", {"X": "5"}, initial_value=initial_value, delay=delay)],
    )
    ensemble = kavrel.simulate(model, [0.0, 0.5, 2.0], seed=1)
    np.testing.assert_array_equal(ensemble.mean[:, 0], [expected[0], expected[0], expected[1]])


def test_an_event_sets_a_compartment_size() -> None:
    # Births at rate 100 V, V doubled at t = 1: X(2) ~ Poisson(100 + 200).
    model = kavrel.Model(
        compartments={"V": 1.0},
        species={"X": 0},
        reactions=[("-> X", "100 * V")],
        events=[("time >= 1", {"V": "2 * V"})],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.0, 2.0], trajectories=N, seed=9)
    assert within(ensemble.mean[1, 0], 100.0, 100.0)
    assert within(ensemble.mean[2, 0], 300.0, 300.0)


@pytest.mark.parametrize(
    ("delay", "message"),
    [("-1", r"event 'E1' has the delay -1 at time 1: a delay must be 0 or more"), ("0/0", "NaN")],
)
def test_a_delay_that_is_not_a_wait_raises(delay: str, message: str) -> None:
    model = kavrel.Model(
        species={"X": 0}, events=[kavrel.Event("time >= 1", {"X": "1"}, delay=delay)]
    )
    with pytest.raises(kavrel.SimulationError, match=message):
        kavrel.simulate(model, [0.0, 2.0], seed=1)


def test_delay_and_priority_are_kept_by_the_model() -> None:
    model = kavrel.Model(species={"X": 0, "Y": 0})
    event = model.add_event("X > 1", {"Y": "1"}, delay="2 * X", priority="Y", persistent=False)
    assert (event.delay, event.priority) == ("2 * X", "Y")
    again = kavrel.Model.from_dict(model.to_dict())
    assert again.events == model.events
    assert hash(again.events[0]) == hash(event)
    assert hash(event) != hash(kavrel.Event("X > 1", {"Y": "1"}, "E1", persistent=False))
    with pytest.raises(kavrel.ExpressionError, match="event 'E2': delay"):
        model.add_event("X > 1", {"Y": "1"}, delay="2 *")
    with pytest.raises(kavrel.ExpressionError, match="unknown name 'Z'"):
        kavrel.Model(species={"X": 0}, events=[kavrel.Event("X > 1", {"X": "1"}, priority="Z")])


# --- The ODE reference -------------------------------------------------------------------------


def decay(**event: object) -> kavrel.Model:
    """X' = -X from 100; when X falls below 50 (at ln 2), X gains 100 after the delay."""
    return kavrel.Model(
        species={"X": 100},
        reactions=[("X ->", "X")],
        events=[kavrel.Event("X < 50", {"X": "X + 100"}, **event)],  # type: ignore[arg-type]
    )


@pytest.mark.parametrize(
    ("event", "jump"),
    [
        ({"delay": "1", "use_values_from_trigger_time": False}, 50 / math.e + 100),
        ({"delay": "1"}, 150.0),  # X + 100 from X = 50 at the trigger time
        (
            {"delay": "0.1", "persistent": False, "use_values_from_trigger_time": False},
            50 * math.exp(-0.1) + 100,
        ),
    ],
)
def test_solve_ode_executes_a_delayed_event_at_its_time(
    event: dict[str, object], jump: float
) -> None:
    delay = float(event["delay"])  # type: ignore[arg-type]
    executed = math.log(2) + delay
    solution = kavrel.solve_ode(
        decay(**event), np.array([0.0, executed - 0.05, executed + 0.5]), rtol=1e-10, atol=1e-10
    )
    assert solution.events == ((pytest.approx(executed, abs=1e-9), "E1"),)
    x = solution["X"]
    assert x[1] == pytest.approx(100 * math.exp(-(executed - 0.05)), rel=1e-7)
    assert x[2] == pytest.approx(jump * math.exp(-0.5), rel=1e-7)


def test_solve_ode_drops_a_non_persistent_event_whose_trigger_falls() -> None:
    # X < 50 and X > 40 holds on (ln 2, ln 2.5), shorter than the delay of 1.
    model = kavrel.Model(
        species={"X": 100},
        reactions=[("X ->", "X")],
        events=[kavrel.Event("X < 50 and X > 40", {"X": "100"}, delay="1", persistent=False)],
    )
    solution = kavrel.solve_ode(model, np.array([0.0, 3.0]), rtol=1e-10, atol=1e-10)
    assert solution.events == ()
    assert solution["X"][1] == pytest.approx(100 * math.exp(-3.0), rel=1e-7)


@pytest.mark.parametrize(
    ("first", "second", "order"), [("1", "2", 21.0), ("3", "2", 12.0), (None, "-1", 21.0)]
)
def test_solve_ode_orders_by_priority(first: str | None, second: str | None, order: float) -> None:
    solution = kavrel.solve_ode(two_events(first, second), np.array([0.0, 2.0]))
    assert solution["W"][1] == order


@pytest.mark.parametrize(("first", "second"), [(None, None), ("4", "4")])
def test_solve_ode_draws_the_order_of_equal_priorities_from_its_seed(
    first: str | None, second: str | None
) -> None:
    model = two_events(first, second)
    orders = [
        kavrel.solve_ode(model, np.array([0.0, 2.0]), seed=seed)["W"][1] for seed in range(20)
    ]
    assert set(orders) == {12.0, 21.0}
    again = [kavrel.solve_ode(model, np.array([0.0, 2.0]), seed=seed)["W"][1] for seed in range(3)]
    assert again == orders[:3]
    with pytest.raises(ValueError, match="seed must be an int of 0 or more, not -1"):
        kavrel.solve_ode(model, np.array([0.0, 2.0]), seed=-1)


def test_solve_ode_sees_a_trigger_window_between_solver_steps_at_a_sample() -> None:
    # Nothing changes, so the solver takes one step; the trigger holds on (2.5, 3.2) only,
    # which the sample at 3 sees, and the execution comes 1 after its rise at 2.5.
    model = kavrel.Model(
        parameters={"p": 1.0},
        rules={"P": "p"},
        events=[kavrel.Event("time > 2.5 and time < 3.2", {"p": "3"}, delay="1")],
    )
    solution = kavrel.solve_ode(model, np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))
    np.testing.assert_array_equal(solution["P"], [1, 1, 1, 1, 3, 3])
    assert solution.events == ((pytest.approx(3.5, abs=1e-9), "E1"),)


def test_a_stepper_draws_the_order_of_its_trajectory_in_the_ensemble() -> None:
    model = two_events(None, None)
    ensemble = kavrel.simulate(model, [0.0, 2.0], trajectories=16, seed=21, keep_trajectories=True)
    assert ensemble.trajectories is not None
    orders = []
    for index in range(16):
        stepper = kavrel.Stepper(model, seed=21, index=index)
        stepper.advance_to(2.0)
        orders.append(stepper["W"])
    np.testing.assert_array_equal(orders, ensemble.trajectories[:, 1, 1])
    assert set(orders) == {12.0, 21.0}


def test_antimony_delays_and_priorities_reach_the_model() -> None:
    pytest.importorskip("antimony")
    model = kavrel.read_antimony(
        """
        model m
          X = 0
          J0: -> X; 1
          E1: at 2 after X >= 5, priority = 3: X = 0
        end
        """
    )
    (event,) = model.events
    assert (event.trigger, event.delay, event.priority) == ("X >= 5", "2", "3")


def test_large_populations_agree_with_the_rate_equations_across_a_delayed_event() -> None:
    # Births of 10^5 a unit of time and decay at 0.1 towards 10^6; when X reaches 5 10^5
    # (near t = 6.9) births stop 1 later. At these counts the ensemble's mean follows the
    # rate equations to within 1%: the trigger time varies by about 0.014 between
    # trajectories, which moves X after the stop by about 3e-3 relative in one trajectory
    # (1e-3 in the mean of 8); the leaps' bias is far smaller.
    model = kavrel.Model(
        species={"X": 0},
        parameters={"k": 1e5},
        reactions=[("-> X", "k"), ("X ->", "0.1 * X")],
        events=[kavrel.Event("X >= 500000", {"k": "0"}, delay="1")],
    )
    times = np.linspace(0.0, 12.0, 13)
    reference = kavrel.solve_ode(model, times)["X"]
    ensemble = kavrel.simulate(model, times, trajectories=8, seed=4, method="auto")
    np.testing.assert_allclose(ensemble["X"].mean, reference, rtol=1e-2, atol=1.0)
    assert reference[-1] < reference[8]  # the births did stop
