// Times Ping round trips (connect, framed request, framed answer, close) against two pipes in
// turn, pairwise in one run, and prints each side's figures and their ratio. Each round trip starts
// on a quiet system: a server's work after its client has closed is not charged to the other side.
// Usage: ping_driver ROUNDS SERVICE_PIPE BASELINE_PIPE
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char request[] = "\x0d\x00\x00\x00{\"op\":\"Ping\"}";

bool read_exact(HANDLE pipe, char* buffer, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer + done, size - done, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// One round trip; its duration in microseconds, or a negative number when it failed.
double round_trip(const std::string& name) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  HANDLE pipe;
  for (;;) {
    pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(name.c_str(), 5000)) return -1;
  }
  DWORD written = 0;
  char answer[256];
  bool ok = WriteFile(pipe, request, sizeof request - 1, &written, nullptr) && read_exact(pipe, answer, 4);
  if (ok) {
    DWORD length = static_cast<unsigned char>(answer[0]) | static_cast<unsigned char>(answer[1]) << 8;
    ok = length <= sizeof answer && read_exact(pipe, answer, length);
  }
  CloseHandle(pipe);
  QueryPerformanceCounter(&end);
  if (!ok) return -1;
  return static_cast<double>(end.QuadPart - start.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v)
    sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ping_driver ROUNDS SERVICE_PIPE BASELINE_PIPE\n");
    return 1;
  }
  int rounds = std::atoi(argv[1]);
  std::string pipes[2] = {argv[2], argv[3]};
  for (int i = 0; i < 50; ++i)
    for (const auto& p : pipes)
      if (round_trip(p) < 0) {
        std::fprintf(stderr, "ping_driver: no answer on %s\n", p.c_str());
        return 2;
      }
  std::vector<double> times[2], ratios;
  for (int i = 0; i < rounds; ++i) {
    double t[2];
    // Alternate which side goes first, so that neither always runs right after the other.
    for (int k = 0; k < 2; ++k) {
      int side = (i % 2 == 0) ? k : 1 - k;
      // Each server finishes what it does after a client has closed (disconnect, next wait)
      // before the other side is timed, so that neither side's round trip pays for the other's.
      Sleep(2);
      t[side] = round_trip(pipes[side]);
      if (t[side] < 0) {
        std::fprintf(stderr, "ping_driver: no answer on %s\n", pipes[side].c_str());
        return 2;
      }
    }
    times[0].push_back(t[0]);
    times[1].push_back(t[1]);
    ratios.push_back(t[0] / t[1]);
  }
  const char* labels[2] = {"service ", "baseline"};
  for (int s = 0; s < 2; ++s)
    std::printf("%s  median %8.1f us  mean %8.1f us  p90 %8.1f us  (%d round trips)\n", labels[s],
                percentile(times[s], 0.5), mean(times[s]), percentile(times[s], 0.9), rounds);
  std::printf("ratio of medians        %.3f\n", percentile(times[0], 0.5) / percentile(times[1], 0.5));
  std::printf("median of pair ratios   %.3f\n", percentile(ratios, 0.5));
  return 0;
}
