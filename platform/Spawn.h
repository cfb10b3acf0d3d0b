#pragma once
// Starting a child program the one way the server does it: from an argument
// vector (never through a shell), with a clean signal state and only the
// descriptors it is meant to have.
//
// Threads: stateless; any thread may call it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct TSpawnRequest {
  // args[0] is looked up in PATH unless it holds a "/".
  std::vector<std::string> Args;
  // "NAME=value" entries that replace the inherited environment; none: the
  // server's own environment.
  std::optional<std::vector<std::string>> Environment;
  // The child's working folder; empty: the server's current folder.
  std::string WorkingFolder;
  // The descriptors that become the child's standard input, output and error;
  // -1 gives it /dev/null there. Every other descriptor of the server is
  // closed in the child, whether or not it is marked close-on-exec.
  int Stdin = -1, Stdout = -1, Stderr = -1;
  // A process group of its own, so that what it starts can be ended with it.
  bool OwnProcessGroup = false;
};

// Starts the program and returns its pid; the caller reaps it. The child
// starts with no signal blocked and every signal at its default action, so a
// server that blocks or ignores signals for itself passes neither on.
// Throws std::system_error naming the program when it cannot be started.
pid_t SpawnProgram(const TSpawnRequest& request);
