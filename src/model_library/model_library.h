#pragma once

#include <memory>
#include <string>

#include "dynamic_loader.h"
#include "model_interface.h"

namespace kavrel {

using model_interface::PropensityFn;

// The model library of one simulator: loaded once, released exactly once when
// this object is destroyed (also when the construction that loaded it failed).
class ModelLibrary {
 public:
  ModelLibrary() = default;
  ModelLibrary(const ModelLibrary&) = delete;
  ModelLibrary& operator=(const ModelLibrary&) = delete;
  ModelLibrary(ModelLibrary&&) = delete;
  ModelLibrary& operator=(ModelLibrary&&) = delete;
  ~ModelLibrary() = default;

  // Loads cache_dir + "\libmodel.dll" and resolves compute_propensities.
  // Throws std::runtime_error when either fails; the handle is stored before
  // the lookup, so a library without the export is released with this object.
  void Load(const std::string& cache_dir);

  [[nodiscard]] PropensityFn PropensityEntry() const { return entry_; }

  // Address of another export of the loaded library, or null when it has none.
  [[nodiscard]] void* FindEntry(const char* name) const;

 private:
  struct Release {
    void operator()(loader::NativeLibrary library) const { loader::CloseLibrary(library); }
  };

  std::unique_ptr<void, Release> handle_;
  PropensityFn entry_ = nullptr;
};

}  // namespace kavrel
