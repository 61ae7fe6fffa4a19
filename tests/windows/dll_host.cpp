// A Windows host of the DLL, as a user's program would be: loads it by name, resolves the
// export by name and by ordinal, calls it on the cases the Linux library answered, and
// checks results, standard-output lines and output bytes against the Linux answers.
//
//   quindra_dll_host CASES_DIR WORK_DIR
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using FishEyeFn = std::int32_t(__stdcall*)(const wchar_t*, const wchar_t*);

int g_failures = 0;

void fail(const std::wstring& what) {
  ++g_failures;
  std::fwprintf(stderr, L"FAIL: %ls\n", what.c_str());
  std::fflush(stderr);
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool read_bytes(const std::wstring& path, std::vector<unsigned char>& out) {
  out.clear();
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  unsigned char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got != 0) {
    out.insert(out.end(), buf, buf + got);
  }
  CloseHandle(h);
  return ok;
}

bool write_bytes(const std::wstring& path, const std::vector<unsigned char>& bytes) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()),
                                              &written, nullptr) != 0 &&
                                    written == bytes.size());
  return CloseHandle(h) != 0 && ok;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Names in the work directory other than those expected: left-over temporary files.
std::vector<std::wstring> list_dir(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring n = data.cFileName;
    if (n != L"." && n != L"..") names.push_back(n);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return names;
}

// Calls the export with standard output sent to a file, and returns what it printed.
// The DLL and this program share the C runtime's standard output.
struct CallResult {
  std::int32_t result;
  std::string line;
};

CallResult call(FishEyeFn fn, const wchar_t* in, const wchar_t* out, const std::wstring& capture) {
  std::fflush(stdout);
  const int saved = _dup(1);
  // Text mode, as standard output is in a console or a pipe: "\n" comes out as "\r\n".
  const int fd = _wopen(capture.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, 0600);
  if (saved < 0 || fd < 0 || _dup2(fd, 1) != 0) {
    fail(L"cannot redirect standard output to " + capture);
    std::exit(1);
  }
  _close(fd);
  CallResult r{fn(in, out), {}};
  std::fflush(stdout);
  _dup2(saved, 1);
  _close(saved);
  std::vector<unsigned char> bytes;
  read_bytes(capture, bytes);
  DeleteFileW(capture.c_str());
  r.line.assign(bytes.begin(), bytes.end());
  return r;
}

struct Case {
  std::string name;
  std::int32_t result;
  std::string line;  // as the Linux library printed it, without its newline
};

std::vector<Case> read_manifest(const std::wstring& dir) {
  std::vector<unsigned char> bytes;
  if (!read_bytes(dir + L"\\manifest.txt", bytes)) return {};
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<Case> cases;
  std::string text;
  while (std::getline(in, text)) {
    Case c;
    std::istringstream fields(text);
    fields >> c.name >> c.result;
    fields.get();
    std::getline(fields, c.line);
    cases.push_back(c);
  }
  return cases;
}

std::wstring quoted(const std::string& s) { return L"\"" + widen(s) + L"\""; }

// What a call printed must be the Linux line with the newline Windows' text mode writes.
void check_call(const std::wstring& label, const CallResult& got, std::int32_t result,
                const std::string& line) {
  if (got.result != result) {
    fail(label + L": result " + std::to_wstring(got.result) + L", expected " +
         std::to_wstring(result));
  }
  if (got.line != line + "\r\n") {
    fail(label + L": printed " + quoted(got.line) + L", expected " + quoted(line + "\r\n"));
  }
}

void check_same_bytes(const std::wstring& label, const std::wstring& got_path,
                      const std::vector<unsigned char>& expected) {
  std::vector<unsigned char> got;
  if (!read_bytes(got_path, got)) {
    fail(label + L": no output file");
    return;
  }
  if (got == expected) return;
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  fail(label + L": output differs from the Linux library's at byte " + std::to_wstring(at) +
       L" (sizes " + std::to_wstring(got.size()) + L" and " + std::to_wstring(expected.size()) +
       L")");
}

// The version block as Windows' own version API reads it from the loaded module's file.
void check_version_block(HMODULE dll) {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(dll, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    fail(L"GetModuleFileNameW failed");
    return;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<unsigned char> block(size);
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
    fail(L"no version block in " + std::wstring(path));
    return;
  }
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), L"\\", &value, &len) || len < sizeof(VS_FIXEDFILEINFO)) {
    fail(L"no fixed version information");
  } else {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature != 0xFEEF04BD || fixed->dwFileVersionMS != 0x00010000 ||
        fixed->dwFileVersionLS != 1 || fixed->dwProductVersionMS != 0x00010000 ||
        fixed->dwProductVersionLS != 1 || fixed->dwFileType != VFT_DLL) {
      fail(L"fixed version information is not 1.0.0.1 for a DLL");
    }
  }
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len) ||
      len != 4 || static_cast<const WORD*>(value)[0] != 0x0409 ||
      static_cast<const WORD*>(value)[1] != 1200) {
    fail(L"translation is not 0x0409 / 1200");
  }
  const struct {
    const wchar_t* key;
    const wchar_t* text;
  } strings[] = {
      {L"CompanyName", L""},
      {L"FileDescription", L"QuindraBMPFishEye DLL"},
      {L"FileVersion", L"1, 0, 0, 1"},
      {L"InternalName", L"QuindraBMPFishEye"},
      {L"LegalTrademarks", L""},
      {L"OriginalFilename", L"QuindraBMPFishEye.DLL"},
      {L"ProductName", L"QuindraBMPFishEye Dynamic Link Library"},
      {L"ProductVersion", L"1, 0, 0, 1"},
  };
  for (const auto& e : strings) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + e.key;
    value = nullptr;
    len = 0;
    // An empty value may come back with no text at all; it must still be present.
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &len)) {
      fail(std::wstring(L"version string missing: ") + e.key);
      continue;
    }
    const std::wstring got = len != 0 && value != nullptr ? static_cast<const wchar_t*>(value) : L"";
    if (got != e.text) fail(std::wstring(L"version string ") + e.key + L" is \"" + got + L"\"");
  }
}

const std::string kOk = "Fisheye effect applied and saved to output.bmp";
const std::string kNoInput = "Failed to open input file.";
const std::string kNoOutput = "Failed to open output file.";

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    std::fprintf(stderr, "usage: quindra_dll_host CASES_DIR WORK_DIR\n");
    return 2;
  }
  const std::wstring cases_dir = argv[1];
  // A fresh directory of our own for every run.
  std::wstring work = std::wstring(argv[2]) + L"\\run-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(GetTickCount64());
  CreateDirectoryW(argv[2], nullptr);
  if (!CreateDirectoryW(work.c_str(), nullptr)) {
    fail(L"cannot create " + work);
    return 1;
  }
  const std::wstring capture = work + L"\\stdout.txt";

  // By name, as a host finds it: next to the program.
  const HMODULE dll = LoadLibraryW(L"QuindraBMPFishEye.dll");
  if (dll == nullptr) {
    fail(L"LoadLibraryW failed with error " + std::to_wstring(GetLastError()));
    return 1;
  }
  check_version_block(dll);
  const auto by_name = reinterpret_cast<FishEyeFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "BMPFishEye")));
  const auto by_ordinal = reinterpret_cast<FishEyeFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))));
  if (by_name == nullptr || by_ordinal == nullptr || by_name != by_ordinal) {
    fail(L"BMPFishEye must resolve by name and as ordinal 1 to the same function");
    return 1;
  }
  if (GetProcAddress(dll, "BMPFishEye@8") != nullptr || GetProcAddress(dll, "_BMPFishEye@8")) {
    fail(L"a decorated name is exported as well");
  }
  if (GetProcAddress(dll, MAKEINTRESOURCEA(2)) != nullptr) fail(L"an ordinal 2 is exported");

  const std::vector<Case> cases = read_manifest(cases_dir);
  if (cases.empty()) {
    fail(L"no cases in " + cases_dir + L"\\manifest.txt");
    return 1;
  }

  // Every case, under a non-ASCII name, the output over an existing file; alternately
  // through the ordinal. A refused input must leave the existing output untouched.
  const std::vector<unsigned char> previous = {'n', 'o', 't', ' ', 'y', 'e', 't'};
  const wchar_t* const scripts[] = {L"画像", L"Ünïcödé", L"ελληνικά", L"plain", L"😀emoji"};
  std::size_t index = 0;
  for (const Case& c : cases) {
    const std::wstring label = widen(c.name);
    const std::wstring stem = work + L"\\" + scripts[index % 5] + L"-" + label;
    const std::wstring in = stem + L".bmp";
    const std::wstring out = stem + L" (fisheye).bmp";
    std::vector<unsigned char> input;
    if (!read_bytes(cases_dir + L"\\" + label + L".in.bmp", input) || !write_bytes(in, input) ||
        !write_bytes(out, previous)) {
      fail(label + L": cannot set up the case files");
      continue;
    }
    const FishEyeFn fn = index % 2 == 0 ? by_name : by_ordinal;
    check_call(label, call(fn, in.c_str(), out.c_str(), capture), c.result, c.line);
    if (c.result == 999) {
      std::vector<unsigned char> expected;
      if (!read_bytes(cases_dir + L"\\" + label + L".out.bmp", expected)) {
        fail(label + L": the Linux library wrote no output");
      } else {
        check_same_bytes(label, out, expected);
      }
    } else {
      check_same_bytes(label + L" (refused, existing output)", out, previous);
    }
    std::vector<unsigned char> input_after;
    if (!read_bytes(in, input_after) || input_after != input) fail(label + L": input changed");
    ++index;
  }

  // The first case that succeeds serves the path cases below.
  const Case* good = nullptr;
  for (const Case& c : cases) {
    if (c.result == 999 && c.name != "one_pixel") {
      good = &c;
      break;
    }
  }
  if (good == nullptr) {
    fail(L"no successful case");
    return 1;
  }
  const std::wstring good_in = cases_dir + L"\\" + widen(good->name) + L".in.bmp";
  std::vector<unsigned char> good_expected;
  read_bytes(cases_dir + L"\\" + widen(good->name) + L".out.bmp", good_expected);

  {  // The same path for input and output: the file is replaced by the processed image.
    const std::wstring same = work + L"\\同じ ファイル.bmp";
    std::vector<unsigned char> input;
    read_bytes(good_in, input);
    write_bytes(same, input);
    check_call(L"same path", call(by_name, same.c_str(), same.c_str(), capture), 999, kOk);
    check_same_bytes(L"same path", same, good_expected);
  }
  {  // A new output file, through a forward-slash path.
    std::wstring fresh = work + L"\\new é.bmp";
    std::wstring slashed = fresh;
    for (auto& ch : slashed) ch = ch == L'\\' ? L'/' : ch;
    check_call(L"new output", call(by_name, good_in.c_str(), slashed.c_str(), capture), 999, kOk);
    check_same_bytes(L"new output", fresh, good_expected);
  }
  {  // A missing input: nothing is created.
    const std::wstring missing = work + L"\\ничего.bmp";
    const std::wstring out = work + L"\\never-written.bmp";
    check_call(L"missing input", call(by_name, missing.c_str(), out.c_str(), capture), 1,
               kNoInput);
    if (exists(out)) fail(L"missing input: an output file was created");
  }
  {  // An output in a directory that does not exist.
    const std::wstring out = work + L"\\no such dir\\out.bmp";
    check_call(L"missing output directory", call(by_name, good_in.c_str(), out.c_str(), capture),
               2, kNoOutput);
    if (exists(work + L"\\no such dir")) fail(L"missing output directory: it was created");
  }
  {  // Null paths.
    const std::wstring out = work + L"\\null-input.bmp";
    check_call(L"null input", call(by_name, nullptr, out.c_str(), capture), 1, kNoInput);
    if (exists(out)) fail(L"null input: an output file was created");
    check_call(L"null output", call(by_name, good_in.c_str(), nullptr, capture), 2, kNoOutput);
  }
  {  // A read-only existing output is refused and left as it was.
    const std::wstring out = work + L"\\read-only.bmp";
    write_bytes(out, previous);
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_READONLY);
    check_call(L"read-only output", call(by_name, good_in.c_str(), out.c_str(), capture), 2,
               kNoOutput);
    check_same_bytes(L"read-only output", out, previous);
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  {  // A directory given as input is refused as an input.
    const std::wstring out = work + L"\\from-a-directory.bmp";
    const CallResult r = call(by_name, work.c_str(), out.c_str(), capture);
    if (r.result != 1) fail(L"directory input: result " + std::to_wstring(r.result));
    if (exists(out)) fail(L"directory input: an output file was created");
  }
  {  // Calls on different files from two threads at once.
    const std::wstring a = work + L"\\thread-a.bmp";
    const std::wstring b = work + L"\\thread-b.bmp";
    std::int32_t ra = 0, rb = 0;
    std::fflush(stdout);
    std::thread ta([&] { ra = by_name(good_in.c_str(), a.c_str()); });
    std::thread tb([&] { rb = by_ordinal(good_in.c_str(), b.c_str()); });
    ta.join();
    tb.join();
    if (ra != 999 || rb != 999) fail(L"concurrent calls did not both succeed");
    check_same_bytes(L"thread a", a, good_expected);
    check_same_bytes(L"thread b", b, good_expected);
  }

  // No temporary file stays behind.
  for (const std::wstring& name : list_dir(work)) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, L".tmp") == 0) {
      fail(L"temporary file left behind: " + name);
    }
  }

  // Process detach runs inside FreeLibrary.
  if (!FreeLibrary(dll)) fail(L"FreeLibrary failed");

  if (g_failures == 0) {
    for (const std::wstring& name : list_dir(work)) {
      SetFileAttributesW((work + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW((work + L"\\" + name).c_str());
    }
    RemoveDirectoryW(work.c_str());
    std::fwprintf(stderr, L"%zu cases and the path cases passed\n", cases.size());
    return 0;
  }
  return 1;
}
