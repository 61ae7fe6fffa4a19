#include "module/module_entry.hpp"

namespace quindra::module {
namespace {

constexpr std::size_t kLibraryLinkBytes = 64;

void park(void*& saved, void*& head) {
  saved = head;
  head = nullptr;
}

}  // namespace

int ModuleLoadHook(ClassLibrary& library, std::uint32_t reason) {
  if (reason != kProcessAttach) return 1;
  ModuleStateRecord* state = library.current_module_state();
  if (state != nullptr) {
    park(state->first_list_saved, state->first_list);
    park(state->second_list_saved, state->second_list);
  }
  return 1;
}

int ModuleEntry(ClassLibrary& library, ExtensionModuleRecord& record, InstanceHandle instance,
                std::uint32_t reason, void*) {
  switch (reason) {
    case kProcessAttach: {
      ModuleLoadHook(library, reason);
      // A failed enrolment refuses the load; the hook's moves stay as they are.
      if (library.init_extension_module(record, instance) == 0) return 0;
      // The library owns the link object from here on. Without memory the module is
      // still enrolled, only not linked: the effect needs neither.
      if (void* block = library.allocate(kLibraryLinkBytes)) {
        library.construct_library_link(block, record, 0);
      }
      return 1;
    }
    case kProcessDetach:
      library.term_extension_module(record, 0);
      ModuleLoadHook(library, reason);
      return 1;
    default:
      return 1;  // thread attach and detach need nothing
  }
}

}  // namespace quindra::module
