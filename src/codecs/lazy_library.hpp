// A codec library opened by its soname when its first file comes, rather than when the
// program starts: libheif brings the HEVC and AV1 libraries, libtiff five compression
// libraries, whose loading and set-up would otherwise cost every run (BMP, PNG and JPEG
// too) milliseconds and megabytes. It stays open to the end of the process, as a linked
// library would.
#pragma once

#include <dlfcn.h>

namespace quindra::codecs {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : so_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  // Sets `f` to the library's function `name`; false when the library or it is missing.
  template <typename F>
  bool find(F*& f, const char* name) const {
    f = so_ != nullptr ? reinterpret_cast<F*>(::dlsym(so_, name)) : nullptr;
    return f != nullptr;
  }

 private:
  void* so_;
};

}  // namespace quindra::codecs
