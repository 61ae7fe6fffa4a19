// The module's own small class library: enough state for a module to enrol and withdraw.
#include "module/class_library.hpp"

#include <cstdlib>
#include <new>

namespace quindra::module {
namespace {

// Constant-initialised: the module has no static constructors to run at load time.
ModuleStateRecord g_state{};

class OwnClassLibrary final : public ClassLibrary {
 public:
  ModuleStateRecord* current_module_state() override { return &g_state; }

  int init_extension_module(ExtensionModuleRecord& record, InstanceHandle instance) override {
    if (instance == nullptr) return 0;
    if (record.initialised != 0) return 1;  // enrolled already
    // The lists the load hook parked belong to the module being enrolled.
    record.instance = instance;
    record.first_list = g_state.first_list_saved;
    record.second_list = g_state.second_list_saved;
    g_state.first_list_saved = nullptr;
    g_state.second_list_saved = nullptr;
    record.initialised = 1;
    return 1;
  }

  void* allocate(std::size_t n) override { return std::malloc(n == 0 ? 1 : n); }

  void construct_library_link(void* block, ExtensionModuleRecord& record, int mode) override {
    auto* link = new (block) LibraryLink{&record, record.instance, g_state.links, mode};
    g_state.links = link;
  }

  void term_extension_module(ExtensionModuleRecord& record, int) override {
    if (record.initialised == 0) return;
    // The links were made by this library, so it is the one that releases them.
    for (LibraryLink** at = &g_state.links; *at != nullptr;) {
      LibraryLink* link = *at;
      if (link->record == &record) {
        *at = link->next;
        link->~LibraryLink();
        std::free(link);
      } else {
        at = &link->next;
      }
    }
    record = ExtensionModuleRecord{};
  }
};

OwnClassLibrary g_library;

}  // namespace

ClassLibrary& class_library() { return g_library; }

}  // namespace quindra::module
