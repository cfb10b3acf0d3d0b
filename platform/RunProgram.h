#pragma once
// Runs an external program from an argument vector (never through a shell),
// feeds it an input text and collects what it writes.
//
// Threads: stateless; any thread may call it. The call blocks until the
// program has ended.
#include <optional>
#include <string>
#include <vector>

struct TProgramResult {
  int ExitCode = -1;  // the exit status, or 128 + signal number when killed
  std::string Out;    // everything written to standard output
  std::string Err;    // everything written to standard error
};

// Starts argv[0] (looked up in PATH unless it holds a "/") with the arguments,
// writes `input` to its standard input and closes it, and waits for its end.
// `environment` ("NAME=value" entries) replaces the inherited environment when
// given. Throws std::runtime_error when the program cannot be started.
TProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::optional<std::vector<std::string>>& environment = std::nullopt);

// The inherited environment with the named variables set to new values
// (entries "NAME=value"); for RunProgram's `environment`.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);
