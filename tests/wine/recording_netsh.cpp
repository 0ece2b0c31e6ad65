// A netsh.exe of our own for the Wine checks, put into the test prefix's
// system32 in place of Wine's (which accepts anything): it records each
// call and answers as the check tells it.
//   - Appends one line to netsh-calls.txt beside itself: the arguments,
//     UTF-8, separated by TABs.
//   - With a file netsh-answer.txt beside itself (first line: the exit
//     status; the rest: a message in UTF-8), an "add" call writes that
//     message to its standard output in the OEM code page, as Windows'
//     console tools write into a pipe, and ends with that status.
//     Otherwise it writes "Ok." and ends with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring beside(const wchar_t* name) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

std::string convert(const std::wstring& w, UINT cp) {
  int n = ::WideCharToMultiByte(cp, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(cp, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring fromUtf8(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

void put(const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &n, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring line;
  bool add = false;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L'\t';
    line += argv[i];
    if (std::wstring(argv[i]) == L"add") add = true;
  }
  {
    std::ofstream calls(beside(L"netsh-calls.txt").c_str(), std::ios::binary | std::ios::app);
    calls << convert(line, CP_UTF8) << "\n";
  }
  std::ifstream answer(beside(L"netsh-answer.txt").c_str(), std::ios::binary);
  if (add && answer) {
    std::string status, message;
    std::getline(answer, status);
    message.assign(std::istreambuf_iterator<char>(answer), std::istreambuf_iterator<char>());
    put(convert(fromUtf8(message), CP_OEMCP));
    return std::atoi(status.c_str());
  }
  put("Ok.\r\n\r\n");
  return 0;
}
