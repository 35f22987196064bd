/* The baseline of the Ping benchmark: a bare named-pipe server in C that serves one framed request
 * per connection the way the service does (next instance made before the client is served, the
 * answer written framed, the client's close awaited before the disconnect) and answers with the
 * request's own payload. Usage: echo_server PIPE_NAME */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

static HANDLE make_instance(const char* name) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, NULL);
}

static int read_exact(HANDLE pipe, char* buffer, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer + done, size - done, &n, NULL) || n == 0) return 0;
    done += n;
  }
  return 1;
}

int main(int argc, char** argv) {
  static char buffer[65536 + 4];
  HANDLE current;
  if (argc < 2) {
    fprintf(stderr, "usage: echo_server PIPE_NAME\n");
    return 1;
  }
  current = make_instance(argv[1]);
  if (current == INVALID_HANDLE_VALUE) return 2;
  for (;;) {
    HANDLE next;
    uint32_t length;
    if (!ConnectNamedPipe(current, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) continue;
    next = make_instance(argv[1]);
    if (read_exact(current, buffer, 4)) {
      length = (uint32_t)(unsigned char)buffer[0] | (uint32_t)(unsigned char)buffer[1] << 8 |
               (uint32_t)(unsigned char)buffer[2] << 16 | (uint32_t)(unsigned char)buffer[3] << 24;
      if (length <= 65536 && read_exact(current, buffer + 4, length)) {
        DWORD written = 0;
        WriteFile(current, buffer, 4 + length, &written, NULL);
        /* Until the client has closed its end. */
        while (read_exact(current, buffer, 1)) {
        }
      }
    }
    DisconnectNamedPipe(current);
    CloseHandle(current);
    current = next;
  }
}
