// The class library the module enrols with when a process loads it: the five operations
// the load and unload steps call, and the records they pass. No platform here ships such
// a library, so the module carries a small one of its own (class_library()); tests put a
// recording fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quindra::module {

using InstanceHandle = void*;

// The library's per-module state. Each list head has a slot just before it where the
// load hook parks the list that was current when the module was mapped.
struct ModuleStateRecord {
  void* first_list_saved;
  void* first_list;
  void* second_list_saved;
  void* second_list;
  struct LibraryLink* links;  // the library-link objects of every enrolled module
};

// One per module, all zero when the module is mapped; the library fills it.
struct ExtensionModuleRecord {
  int initialised;
  InstanceHandle instance;
  void* first_list;
  void* second_list;
};

// The library-link object: ties an enrolled module into the module state. It must fit
// the 64-byte block the load step allocates for it.
struct LibraryLink {
  ExtensionModuleRecord* record;
  InstanceHandle instance;
  LibraryLink* next;
  int mode;
};
static_assert(sizeof(LibraryLink) <= 64);

class ClassLibrary {
 public:
  // The current module-state record.
  virtual ModuleStateRecord* current_module_state() = 0;
  // Enrols the module; nonzero on success, zero on failure.
  virtual int init_extension_module(ExtensionModuleRecord& record, InstanceHandle instance) = 0;
  // A block of n bytes, or null.
  virtual void* allocate(std::size_t n) = 0;
  // Builds the library-link object in `block` (no result).
  virtual void construct_library_link(void* block, ExtensionModuleRecord& record, int mode) = 0;
  // Withdraws the module and its library-link objects.
  virtual void term_extension_module(ExtensionModuleRecord& record, int mode) = 0;

 protected:
  ~ClassLibrary() = default;
};

// The module's own library, one per process.
ClassLibrary& class_library();

}  // namespace quindra::module
