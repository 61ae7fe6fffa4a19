/*
 * Points descriptor 1 at a file in the temporary directory, makes the exported call, puts the
 * descriptor back and reads the file into the result. The overload taking paths converts them and
 * hands over to the one taking raw pointers. The redirection holds for the whole process, so
 * anything another thread prints meanwhile is captured too.
 */
#include "support/export_call.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#define quindra_dup _dup
#define quindra_dup2 _dup2
#define quindra_close _close
#define quindra_fileno _fileno
#else
#include <unistd.h>
#define quindra_dup dup
#define quindra_dup2 dup2
#define quindra_close close
#define quindra_fileno fileno
#endif

#include "support/test_bmp.hpp"

namespace quindra::test {

HostPath host_path(const std::filesystem::path& p) {
#ifdef _WIN32
  return p.wstring();
#else
  return p.u16string();
#endif
}

ExportCall call_export(const QuindraPathChar* input, const QuindraPathChar* output) {
  // A file rather than a pipe: nothing can block however much is printed.
  const std::filesystem::path capture = std::filesystem::path(temp_dir()) / "stdout.txt";
  std::FILE* sink = std::fopen(capture.string().c_str(), "wb");
  if (sink == nullptr) throw std::runtime_error("cannot create " + capture.string());
  // Text buffered before the call must leave now, or it would end up in the capture.
  std::fflush(stdout);
  const int saved = quindra_dup(1);
  quindra_dup2(quindra_fileno(sink), 1);
  ExportCall call;
  call.result = BMPFishEye(input, output);
  // Output still buffered has to be flushed while descriptor 1 is the file; after the switch back
  // it would go to the real output.
  std::fflush(stdout);
  quindra_dup2(saved, 1);
  quindra_close(saved);
  std::fclose(sink);
  std::ifstream in(capture, std::ios::binary);
  call.line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#ifdef _WIN32
  // The Windows C runtime prints "\n" as "\r\n" on a text-mode descriptor.
  for (std::size_t at; (at = call.line.find("\r\n")) != std::string::npos;) call.line.erase(at, 1);
#endif
  return call;
}

ExportCall call_export(const std::filesystem::path& input, const std::filesystem::path& output) {
  // The strings stay in locals so that the pointers remain valid during the call.
  const HostPath in = host_path(input);
  const HostPath out = host_path(output);
  return call_export(in.c_str(), out.c_str());
}

}  // namespace quindra::test

