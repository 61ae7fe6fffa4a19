// A codec library opened by its soname when its first file comes, rather than when the
// program starts: libheif brings the HEVC and AV1 libraries, libtiff five compression
// libraries, whose loading and set-up would otherwise cost every run (BMP, PNG and JPEG
// too) milliseconds and megabytes. It stays open to the end of the process, as a linked
// library would.
#pragma once

#include <dlfcn.h>

#include <string>

#include "codecs/codecs.hpp"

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

// The process's one `Table` of a library's functions, made (and the library opened) the
// first time it is asked for.
template <typename Table>
const Table& opened() {
  static const Table table;
  return table;
}

// What a file fails with when the library for its format cannot be opened.
inline CodecError not_opened(const char* soname, const char* formats) {
  return {std::string("cannot open ") + soname + ", which reads and writes " + formats};
}

}  // namespace quindra::codecs
