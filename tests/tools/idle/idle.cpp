// idle [READY_FILE]: sleeps until it is killed. With READY_FILE, it first creates that file, so that
// whoever started it knows the process runs inside the prefix: until then the prefix may still
// shut down for want of an ordinary process.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc > 2) {
    std::fputs("idle: usage: idle [READY_FILE]\n", stderr);
    return 1;
  }
  if (argc == 2) {
    HANDLE ready =
        CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "idle: cannot create the ready file %ls (error %lu)\n", argv[1], GetLastError());
      return 1;
    }
    CloseHandle(ready);
  }
  Sleep(INFINITE);
  return 0;
}
