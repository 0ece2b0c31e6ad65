// Holds a TCP port in the Wine checks, as another program of the PC would:
//   hold_port.exe PORT
// Binds every address on PORT and listens until it is ended; prints "held"
// once the port is bound, or "busy <error>" and ends with status 1.
#include <winsock2.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(static_cast<u_short>(std::wcstoul(argv[1], nullptr, 10)));
  a.sin_addr.s_addr = INADDR_ANY;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
    std::printf("busy %d\n", ::WSAGetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
