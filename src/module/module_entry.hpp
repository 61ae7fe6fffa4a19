// What the module does when the loader attaches it to or detaches it from a process or
// thread. Nothing in the effect depends on it; on Windows DllMain calls ModuleEntry.
#pragma once

#include <cstdint>

#include "module/class_library.hpp"

namespace quindra::module {

// The loader's reason codes.
constexpr std::uint32_t kProcessDetach = 0;
constexpr std::uint32_t kProcessAttach = 1;
constexpr std::uint32_t kThreadAttach = 2;
constexpr std::uint32_t kThreadDetach = 3;

// Runs first at attach: parks the module state's two list heads in the slots before them
// and clears the heads, so the module starts with lists of its own. Nonzero always.
int ModuleLoadHook(ClassLibrary& library, std::uint32_t reason);

// Enrols the module with the library at process attach and withdraws it at process
// detach; nonzero on success. A zero result at process attach refuses the load.
int ModuleEntry(ClassLibrary& library, ExtensionModuleRecord& record, InstanceHandle instance,
                std::uint32_t reason, void* reserved);

}  // namespace quindra::module
