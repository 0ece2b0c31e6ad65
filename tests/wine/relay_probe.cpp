// A stand-in for dravon-sidecar.exe behind the console launcher in the
// Wine checks (the launcher, copied as probe.com, starts probe.exe beside
// it): shows what it was given, so that the check can compare.
//   probe.exe STATUS [ARG...]
// Writes to standard output "arg=" and each argument after STATUS, one a
// line, in UTF-8; then "stdin=" and what standard input held; writes
// "stderr line" to standard error; ends with exit status STATUS.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void put(DWORD which, const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), DWORD(bytes.size()), &n, nullptr);
}

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? size_t(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i) put(STD_OUTPUT_HANDLE, "arg=" + utf8(argv[i]) + "\n");
  std::string in;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
  put(STD_OUTPUT_HANDLE, "stdin=" + in);
  put(STD_ERROR_HANDLE, "stderr line\n");
  return _wtoi(argv[1]);
}
