#pragma once
// The process's own memory figures, for benchmarks that report extra memory.
#include <fstream>
#include <string>

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
inline long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Lets the peak resident size start again from the current one.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
