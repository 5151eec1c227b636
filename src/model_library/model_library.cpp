#include "model_library.h"

#include <stdexcept>

#include "common/message_text.h"

namespace kavrel {

void ModelLibrary::Load(const std::string& cache_dir) {
  const std::string path = cache_dir + "\\libmodel.dll";
  handle_.reset(loader::OpenLibrary(path));
  if (!handle_) {
    throw std::runtime_error("Failed to load model library: " + PrintableBytes(path));
  }
  void* const address = loader::FindExport(handle_.get(), model_interface::kComputePropensities);
  if (address == nullptr) {
    throw std::runtime_error("compute_propensities not found in: " + PrintableBytes(path));
  }
  // POSIX guarantees that a data pointer returned by dlsym converts to a function pointer.
  entry_ = reinterpret_cast<PropensityFn>(address);
}

void* ModelLibrary::FindEntry(const char* name) const {
  return handle_ ? loader::FindExport(handle_.get(), name) : nullptr;
}

}  // namespace kavrel
