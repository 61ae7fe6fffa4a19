// quindra._quindra: the effect on numpy arrays, and the whole file pipeline, for Python.
// The public names and the exceptions live in quindra/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bmp/bmp_header.hpp"
#include "codecs/road.hpp"
#include "common/status.hpp"
#include "export/result.hpp"
#include "fisheye/fisheye.hpp"
#include "fisheye/remap_options.hpp"
#include "pipeline/pipeline.hpp"
#include "version.hpp"

namespace py = pybind11;

namespace {

// A validated H x W x C uint8 or uint16 array (C = 1 for H x W).
struct Picture {
  py::array array;
  py::ssize_t height = 0;
  py::ssize_t width = 0;
  py::ssize_t channels = 1;
  py::ssize_t sample = 1;  // bytes a sample
  [[nodiscard]] py::ssize_t pixel_bytes() const { return channels * sample; }
};

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(a.shape(i));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

// Type, shape and size are all checked here, before anything is allocated or written.
Picture check_picture(const py::object& obj, const char* name) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(name) + " must be a numpy.ndarray of dtype uint8 or uint16, not " +
                         py::type::handle_of(obj).attr("__name__").cast<std::string>() +
                         " (numpy.asarray() converts most images)");
  }
  Picture p;
  p.array = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = p.array.dtype();
  if (dt.kind() != 'u' || (dt.itemsize() != 1 && dt.itemsize() != 2)) {
    throw py::type_error(std::string(name) + " must have dtype uint8 or uint16, not " +
                         dt.attr("name").cast<std::string>());
  }
  p.sample = dt.itemsize();
  const py::ssize_t nd = p.array.ndim();
  if (nd != 2 && nd != 3) {
    throw py::value_error(std::string(name) +
                          " must have shape (height, width) or (height, width, channels), not " +
                          shape_text(p.array));
  }
  p.height = p.array.shape(0);
  p.width = p.array.shape(1);
  p.channels = nd == 3 ? p.array.shape(2) : 1;
  if (p.channels < 1 || p.channels > 4) {
    throw py::value_error(std::string(name) +
                          " must have 1 to 4 channels (3 for RGB, 4 for RGBA), not " +
                          std::to_string(p.channels) + " in shape " + shape_text(p.array));
  }
  // The library takes a picture only as a 24-bit BMP could hold it: the same limits here.
  constexpr py::ssize_t kMax = std::numeric_limits<std::int32_t>::max();
  quindra::Error err;
  if (p.width > kMax || p.height > kMax) {
    err = quindra::make_error(quindra::Status::too_large, p.width, p.height);
  } else {
    quindra::BmpHeaderBlock header;
    header.info.biWidth = static_cast<std::int32_t>(p.width);
    header.info.biHeight = static_cast<std::int32_t>(p.height);
    header.info.biBitCount = 24;
    quindra::ImageGeometry g;
    err = quindra::compute_geometry(header, g);
  }
  if (!err.ok()) {
    throw py::value_error(std::string(name) + " " + shape_text(p.array) + ": " +
                          quindra::describe(err));
  }
  return p;
}

bool empty(const Picture& p) { return p.height == 0 || p.width == 0; }

// The remap reads and writes each row's pixels as one run of bytes; only rows may be
// anywhere (any stride, either direction).
bool rows_of_packed_pixels(const Picture& p) {
  const py::array& a = p.array;
  if (a.ndim() == 3 && p.channels > 1 && a.strides(2) != p.sample) return false;
  return p.width == 1 || a.strides(1) == p.pixel_bytes();
}

// The bytes an array may touch, as [lo, hi).
struct Extent {
  std::uintptr_t lo;
  std::uintptr_t hi;
};

Extent extent(const py::array& a) {
  auto lo = reinterpret_cast<std::uintptr_t>(a.data());
  auto hi = lo + 1;
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    const py::ssize_t span = (a.shape(i) - 1) * a.strides(i);
    if (span < 0) lo -= static_cast<std::uintptr_t>(-span);
    else hi += static_cast<std::uintptr_t>(span);
  }
  return {lo, hi};
}

bool overlap(const py::array& a, const py::array& b) {
  const Extent x = extent(a);
  const Extent y = extent(b);
  return x.lo < y.hi && y.lo < x.hi;
}

// Numpy rows are top first; the library's row 0 is the first row of a bottom-up BMP, the
// picture's bottom row. Starting at the last row with the stride negated makes the two agree.
quindra::ConstRows bmp_rows(const py::array& a, py::ssize_t height) {
  const auto* first = static_cast<const std::uint8_t*>(a.data());
  const py::ssize_t stride = a.strides(0);
  return {first + (height - 1) * stride, -static_cast<std::ptrdiff_t>(stride)};
}

// Up to `threads` - 1 threads of this call's own, each started for one posted task and
// joined before the call returns.
class CallThreads final : public quindra::RowExecutor {
 public:
  explicit CallThreads(std::int64_t threads)
      : helpers_(static_cast<unsigned>(std::clamp<std::int64_t>(threads - 1, 0, 1 << 16))) {}
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() override {
    for (std::thread& t : threads_) t.join();
  }
  unsigned helpers() const override { return helpers_; }
  void post(std::function<void()> task) override {
    // No more threads to be had: the calling thread does the rest.
    try {
      threads_.emplace_back(std::move(task));
    } catch (...) {
    }
  }

 private:
  unsigned helpers_;
  std::vector<std::thread> threads_;
};

// Each row only reads the source and writes its own output row, so any split of the
// rows among threads gives the same array.
void remap_in_bands(quindra::ConstRows in, quindra::Rows to, std::int32_t w, std::int32_t h,
                    int channels, int depth, std::int64_t threads,
                    const quindra::RemapParams& params) {
  CallThreads helpers(threads);
  quindra::parallel_for(&helpers, h, std::int64_t{w} * channels * depth / 8,
                        [&](std::int64_t first, std::int64_t end) {
                          quindra::remap_pixels(in, to, w, h, channels,
                                                static_cast<std::int32_t>(first),
                                                static_cast<std::int32_t>(end - first), params,
                                                depth);
                        });
}

// Any Python int: no more threads than rows are ever used, so a count past 64 bits is
// simply "as many as help". Taken as an object, so that a value no C++ integer holds is
// not a mismatch whose message would print every argument, the whole array included.
std::int64_t thread_count(const py::object& threads) {
  if (!PyLong_Check(threads.ptr()) || PyBool_Check(threads.ptr())) {
    throw py::type_error(std::string("threads must be an int, not ") +
                         Py_TYPE(threads.ptr())->tp_name);
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
  if (overflow == 0 && n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && n < 1)) throw py::value_error("threads must be at least 1");
  return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
}


// The effect's options as quindra.fisheye and quindra.fisheye_file pass them (types
// already checked there): None, or a list of 3 or 4 floats, a pair of floats, a float;
// two strings.

std::vector<double> floats(const py::object& list) {
  std::vector<double> v;
  for (const py::handle item : list) v.push_back(item.cast<double>());
  return v;
}

quindra::RemapShape parse_shape(const py::object& barrel, const py::object& center,
                                const py::object& radius, const std::string& filter,
                                const std::string& outside) {
  quindra::RemapShape s;
  std::string error;
  const auto fail = [&](const char* name) {
    throw py::value_error(std::string(name) + ": " + error);
  };
  if (!barrel.is_none()) {
    const std::vector<double> v = floats(barrel);
    quindra::Barrel b;
    if (!quindra::make_barrel(v.data(), v.size(), b, error)) fail("barrel");
    s.barrel = b;
  }
  if (!center.is_none()) {
    const std::vector<double> v = floats(center);
    if (v.size() != 2) {
      error = "expected two numbers (X, Y), not " + std::to_string(v.size());
      fail("center");
    }
    quindra::DisplayPoint c;
    if (!quindra::make_center(v[0], v[1], c, error)) fail("center");
    s.center = c;
  }
  if (!radius.is_none() && !quindra::make_radius(radius.cast<double>(), s.radius, error))
    fail("radius");
  if (!quindra::parse_filter(filter, s.filter, error)) fail("filter");
  if (!quindra::parse_outside(outside, s.outside, error)) fail("outside");
  return s;
}

py::array fisheye(const py::object& image, const py::object& out, const py::object& threads_arg,
                  const py::object& barrel, const py::object& center, const py::object& radius,
                  const std::string& filter, const std::string& outside) {
  const std::int64_t threads = thread_count(threads_arg);
  const quindra::RemapShape effect = parse_shape(barrel, center, radius, filter, outside);
  const Picture src = check_picture(image, "image");
  if (effect.outside.mode == quindra::RemapOutside::transparent && src.channels != 2 &&
      src.channels != 4) {
    throw py::value_error("outside='transparent' needs a picture with alpha (2 or 4 channels), "
                          "not " + std::to_string(src.channels) + " in shape " +
                          shape_text(src.array));
  }
  const quindra::RemapParams params =
      effect.params(static_cast<std::int32_t>(src.height), static_cast<int>(src.channels),
                   static_cast<int>(8 * src.sample), false);
  Picture dst;
  bool into_out = false;
  if (!out.is_none()) {
    dst = check_picture(out, "out");
    if (dst.array.ndim() != src.array.ndim() || dst.height != src.height ||
        dst.width != src.width || dst.channels != src.channels) {
      throw py::value_error("out must have the shape of image " + shape_text(src.array) +
                            ", not " + shape_text(dst.array));
    }
    if (dst.sample != src.sample) {
      throw py::type_error("out must have the dtype of image, " +
                           src.array.dtype().attr("name").cast<std::string>() + ", not " +
                           dst.array.dtype().attr("name").cast<std::string>());
    }
    if (!dst.array.writeable()) throw py::value_error("out is read-only");
    into_out = true;
  }
  if (empty(src)) {
    if (into_out) return dst.array;
    return py::array(src.array.dtype(), src.array.request().shape);
  }

  // Where the result is written: out itself when its rows are runs of pixels, else a fresh
  // array that is copied into out at the end.
  py::array target;
  if (into_out && rows_of_packed_pixels(dst)) {
    target = dst.array;
  } else {
    std::vector<py::ssize_t> shape(src.array.shape(), src.array.shape() + src.array.ndim());
    target = py::array(src.array.dtype(), shape);
  }

  // The source must not share bytes with the target (out may be image, or overlap it).
  py::array from = src.array;
  if (!rows_of_packed_pixels(src) || overlap(from, target)) {
    from = py::module_::import("numpy").attr("array")(src.array, py::arg("order") = "C");
  }

  const quindra::ConstRows in = bmp_rows(from, src.height);
  const quindra::ConstRows out_rows = bmp_rows(target, src.height);
  // target is writeable (out was checked, a fresh array is): mutable_data() says so too.
  const std::ptrdiff_t offset = out_rows.first - static_cast<const std::uint8_t*>(target.data());
  const quindra::Rows to{static_cast<std::uint8_t*>(target.mutable_data()) + offset,
                         out_rows.stride};
  const auto w = static_cast<std::int32_t>(src.width);
  const auto h = static_cast<std::int32_t>(src.height);
  const auto c = static_cast<int>(src.channels);
  const auto depth = static_cast<int>(8 * src.sample);
  {
    const py::gil_scoped_release unlocked;
    remap_in_bands(in, to, w, h, c, depth, threads, params);
  }
  if (into_out && !target.is(dst.array)) {
    dst.array.attr("__setitem__")(py::ellipsis(), target);
  }
  return into_out ? dst.array : target;
}

// Runs the codec road on two file names given as bytes (None: a name that cannot be
// represented, which fails to open like the library's invalid paths): BMP to BMP is the
// library's own pipeline, any other pair decode, remap, encode, with the metadata kept
// unless `strip`. `format` (a name, or None for the output's extension, else the input's
// format) is checked before anything is opened, and so are the effect's options. Returns
// (code, line, reason, input_at_fault, warnings).
py::tuple fisheye_file(const py::object& input, const py::object& output, const py::object& format,
                       bool strip, const py::object& barrel, const py::object& center,
                       const py::object& radius, const std::string& filter,
                       const std::string& outside) {
  namespace codecs = quindra::codecs;
  const bool have_input = !input.is_none();
  const bool have_output = !output.is_none();
  const quindra::NativePath in = have_input ? input.cast<std::string>() : std::string();
  const quindra::NativePath out = have_output ? output.cast<std::string>() : std::string();
  // The file system would see the name only up to its first NUL: another file.
  if (in.find('\0') != std::string::npos || out.find('\0') != std::string::npos) {
    throw py::value_error("embedded null byte in path");
  }
  const quindra::RemapShape shape = parse_shape(barrel, center, radius, filter, outside);
  std::optional<codecs::Format> to;
  if (!format.is_none()) {
    const std::string name = format.cast<std::string>();
    to = codecs::format_for_name(name);
    if (!to || !codecs::format_writes(*to)) {
      throw py::value_error("format must be one this build writes (" + codecs::formats_written() +
                            "), not " + py::repr(format).cast<std::string>());
    }
  } else if (have_output) {
    if (const auto why = codecs::unwritable_name(out)) {
      throw py::value_error(*why + " (format= chooses one)");
    }
    to = codecs::format_for_path(out);
  }
  quindra::Error err;
  codecs::RoadResult r;
  if (!have_input) {
    err = quindra::make_error(quindra::Status::cannot_open_input);
    err.sys = EILSEQ;
  } else {
    const py::gil_scoped_release unlocked;
    std::unique_ptr<quindra::ByteSource> source = quindra::open_input_file(in, err);
    if (source) {
      codecs::Probe probe = codecs::probe_input(std::move(source));
      codecs::RoadOptions options;
      options.to = to.value_or(probe.format);
      options.encode.metadata = !strip;
      options.shape = shape;
      options.limits.max_bytes = codecs::picture_bytes_bound();
      r = codecs::run_road(
          probe,
          [&](quindra::Error& e) -> std::unique_ptr<quindra::ByteSink> {
            if (!have_output) {
              e = quindra::make_error(quindra::Status::cannot_open_output);
              e.sys = EILSEQ;
              return nullptr;
            }
            return quindra::open_output_file(out, e);
          },
          options);
    }
  }
  quindra::Status status = err.status;
  std::string reason = err.ok() ? std::string() : quindra::describe(err);
  bool input_at_fault = quindra::is_input_failure(err.status);
  if (err.ok()) {
    status = r.ok ? quindra::Status::ok : r.status;
    reason = r.reason;
    input_at_fault = r.input_at_fault;
  }
  const quindra::CallResult result = quindra::call_result(status);
  std::string line = result.line;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  py::list warnings;
  for (const std::string& w : r.warnings) warnings.append(w);
  return py::make_tuple(result.code, line, reason, input_at_fault, warnings);
}

}  // namespace

PYBIND11_MODULE(_quindra, m) {
  m.doc() = "The compiled part of the quindra package; use quindra instead.";
  m.attr("__version__") = QUINDRA_VERSION_STRING;
  m.def("fisheye", &fisheye, py::arg("image"), py::arg("out") = py::none(),
        py::arg("threads") = 1, py::arg("barrel") = py::none(), py::arg("center") = py::none(),
        py::arg("radius") = py::none(), py::arg("filter") = "nearest",
        py::arg("outside") = "keep");
  m.def(
      "check",
      [](const py::object& image, const char* name) { check_picture(image, name); },
      py::arg("image"), py::arg("name"));
  m.def("fisheye_file", &fisheye_file, py::arg("input"), py::arg("output"),
        py::arg("format") = py::none(), py::arg("strip") = false, py::arg("barrel") = py::none(),
        py::arg("center") = py::none(), py::arg("radius") = py::none(),
        py::arg("filter") = "nearest", py::arg("outside") = "keep");
  m.def("formats", [] { return py::make_tuple(quindra::codecs::formats_read(),
                                              quindra::codecs::formats_written()); });
  m.def("format_extension", [](const std::string& name) -> py::object {
    const auto f = quindra::codecs::format_for_name(name);
    if (!f) return py::none();
    return py::str(quindra::codecs::format_extension(*f));
  });
}
