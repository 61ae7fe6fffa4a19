// The DLL's entry point: the loader's notifications go to ModuleEntry with the module's
// own class library and its extension-module record.
#include <windows.h>

#include "module/module_entry.hpp"

namespace {

// All zero when the module is mapped: constant-initialised, no constructor runs.
quindra::module::ExtensionModuleRecord g_extension_module{};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return quindra::module::ModuleEntry(quindra::module::class_library(), g_extension_module,
                                      instance, reason, reserved);
}
