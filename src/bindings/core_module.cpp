/*
 * Builds the _kavrel_core extension, which hands StochasticModule to Python. Importing it runs the
 * module body at the end, which registers the class: a constructor taking the whole reaction
 * network as named arguments, then its operations. Each operation is bound through the Held or
 * Released wrapper, so calling one on an instance whose constructor never ran raises TypeError
 * before the simulator is entered.
 */
#include <cstdint>
#include <string>

#include "simulator_methods.h"

namespace kavrel::bindings {
namespace {

using namespace pybind11::literals;

void RegisterStochasticModule(const py::module_& module) {
  py::class_<StochasticModule> simulator(module, "StochasticModule");
  simulator.def(py::init<std::string, IdList, IdList, IdList, RealVector, RealVector, RealVector,
                         RealVector, IndexVector, IndexVector, std::int32_t, std::int32_t>(),
                "cache_dir"_a, "species_ids"_a, "parameter_ids"_a, "compartment_ids"_a,
                "initial_state"_a, "parameter_values"_a, "compartment_sizes"_a, "stoich_data"_a,
                "stoich_indices"_a, "stoich_indptr"_a, "n_species"_a, "n_reactions"_a);
  // Released lets other Python threads run until the call ends, here and for advance; the setters
  // and getters use Held and keep the interpreter lock throughout.
  simulator.def("run", Released<&StochasticModule::Run>, "start"_a, "stop"_a, "step"_a);
  simulator.def("update", Held<&StochasticModule::Update>, "key"_a, "value"_a);
  simulator.def("set_state", Held<&StochasticModule::SetState>, "values"_a);
  simulator.def("set_parameters", Held<&StochasticModule::SetParameters>, "values"_a);
  simulator.def("get_state", Held<&StochasticModule::GetState>);
  simulator.def("advance", Released<&StochasticModule::Advance>, "dt"_a);
  simulator.def_property_readonly("species_names", Held<&StochasticModule::CopySpeciesIds>);
  simulator.def_property_readonly("parameter_ids", Held<&StochasticModule::CopyParameterIds>);
  simulator.def_property_readonly("initial_state", Held<&StochasticModule::CopyInitialState>);
  simulator.def_property_readonly("parameter_values", Held<&StochasticModule::CopyParameterValues>);
}

}  // namespace
}  // namespace kavrel::bindings

PYBIND11_MODULE(_kavrel_core, module) {
  module.doc() = "Constrained tau-leap stochastic simulator core";
  kavrel::bindings::RegisterStochasticModule(module);
}
