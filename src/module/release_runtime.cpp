// The shared library carries its own copy of the C++ runtime, linked in statically. That
// copy allocates an emergency pool for exceptions when the library is loaded and never
// frees it, so every dlopen/dlclose of the library would lose it: give it back when the
// library is unloaded (and at exit, when nothing of the library runs any more).
namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own clean-up, kept for memory checkers
}

namespace {

[[gnu::destructor]] void release_runtime() { __gnu_cxx::__freeres(); }

}  // namespace
