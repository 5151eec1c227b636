#pragma once

// The exports of a model library, in one place: what the loader resolves and
// what kavrel's code generator writes (src/kavrel/_codegen.py documents their
// meaning for authors of libraries).
//
// Every array is float64 in model order: x the species amounts, p the
// parameter values, c the compartment sizes; t is the time. An empty array may
// be passed as a null pointer.

namespace kavrel::model_interface {

// The version that kavrel_abi_version returns for the exports below.
inline constexpr int kAbiVersion = 1;

// The positions of the values that kavrel_counts writes.
inline constexpr int kCountSpecies = 0;
inline constexpr int kCountParameters = 1;
inline constexpr int kCountCompartments = 2;
inline constexpr int kCountReactions = 3;
inline constexpr int kCountOutputs = 4;
inline constexpr int kCountEvents = 5;
inline constexpr int kCountsLength = 6;

extern "C" {
// compute_propensities(x, p, c, out): the n_reactions propensities, out
// written in full on every call. The one export every library has.
using PropensityFn = void (*)(const double*, const double*, const double*, double*);
// kavrel_propensities, kavrel_outputs, kavrel_event_times: (t, x, p, c, out).
using TimedValuesFn = void (*)(double, const double*, const double*, const double*, double*);
// kavrel_event_triggers(t, x, p, c, out): 1 or 0 per event.
using TriggersFn = void (*)(double, const double*, const double*, const double*, int*);
// kavrel_event_assignments(event, t, x, p, c, out).
using AssignmentsFn = void (*)(int, double, const double*, const double*, const double*, double*);
// kavrel_update_propensities(n, reactions, t, x, p, c, out): the propensities
// of the n reactions listed (each in [0, n_reactions); others are skipped)
// written to their entries of out (n_reactions long), equal bit for bit to
// kavrel_propensities' values; every other entry is left as it was. Evaluates
// only the rules those reactions read. Optional: a library without it is
// served by kavrel_propensities.
using UpdatePropensitiesFn = void (*)(int, const int*, double, const double*, const double*,
                                      const double*, double*);
// kavrel_condition_count() and kavrel_conditions(t, x, p, c, out): the
// first-passage conditions compiled with the model, 1 or 0 each. Optional
// (a library compiled without conditions has neither); adding them kept
// ABI version 1.
using ConditionCountFn = int (*)();
using ConditionsFn = TriggersFn;
// kavrel_continuous_count() and kavrel_derivatives(t, x, p, c, out): the
// rate rules' variables and their rates of change, one per rule, in the
// order of ModelData::continuous. Optional (a model without rate rules has
// neither); adding them kept ABI version 1.
using ContinuousCountFn = int (*)();
using DerivativesFn = TimedValuesFn;
// kavrel_event_delays(t, x, p, c, out) and kavrel_event_priorities(t, x, p,
// c, out): one double per event, the delay of its execution after its trigger
// and its priority among the executions of one instant (0 and -infinity for an
// event without). Optional, TimedValuesFn both: only a model with an event
// that has a delay or a priority needs them; adding them kept ABI version 1.
// kavrel_bind_draws(state, uniform): the stream that the draws of the calling
// thread take their uniforms from, uniform(state) each in (0, 1), until the
// next binding; (null, null) unbinds (a draw then gives NaN). Exported by a
// library whose model draws (normal(...), poisson(...)), and only then.
using DrawUniformFn = double (*)(void*);
using BindDrawsFn = void (*)(void*, DrawUniformFn);
// kavrel_initial_values(t, x, p, c): draws the initial values of the elements
// that the model draws at the start of a trajectory, in place. Optional.
using InitialValuesFn = void (*)(double, double*, double*, double*);
// kavrel_counts(out): kCountsLength ints.
using CountsFn = void (*)(int*);
// kavrel_abi_version().
using AbiVersionFn = int (*)();
}

inline constexpr const char* kComputePropensities = "compute_propensities";
inline constexpr const char* kAbiVersionName = "kavrel_abi_version";
inline constexpr const char* kCounts = "kavrel_counts";
inline constexpr const char* kPropensities = "kavrel_propensities";
inline constexpr const char* kOutputs = "kavrel_outputs";
inline constexpr const char* kEventTriggers = "kavrel_event_triggers";
inline constexpr const char* kEventTimes = "kavrel_event_times";
inline constexpr const char* kEventAssignments = "kavrel_event_assignments";
inline constexpr const char* kEventDelays = "kavrel_event_delays";
inline constexpr const char* kEventPriorities = "kavrel_event_priorities";
inline constexpr const char* kUpdatePropensities = "kavrel_update_propensities";
inline constexpr const char* kConditionCount = "kavrel_condition_count";
inline constexpr const char* kConditions = "kavrel_conditions";
inline constexpr const char* kContinuousCount = "kavrel_continuous_count";
inline constexpr const char* kDerivatives = "kavrel_derivatives";
inline constexpr const char* kBindDraws = "kavrel_bind_draws";
inline constexpr const char* kInitialValues = "kavrel_initial_values";

}  // namespace kavrel::model_interface
