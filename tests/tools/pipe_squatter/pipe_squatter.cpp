// pipe_squatter NAME: creates the first instance of the named pipe NAME, as another program might
// before the service starts, and holds it until its standard input ends.
//
// Prints "holding" once the instance exists, or "refused <error code>" when the system refused a
// first instance because some process holds one already (exit code 5 then, with the reason on
// standard error).
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "pipe_squatter: usage: pipe_squatter NAME\n");
    return 1;
  }
  // The service's own pipe options, so that only the first-instance flag can make the difference.
  HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::printf("refused %lu\n", static_cast<unsigned long>(error));
    std::fflush(stdout);
    std::fprintf(stderr, "pipe_squatter: the system refused a first instance of %s (error %lu)\n", argv[1],
                 static_cast<unsigned long>(error));
    return 5;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  char buffer[256];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
  CloseHandle(pipe);
  return 0;
}
