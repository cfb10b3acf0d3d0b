#pragma once
// Reading an open file descriptor to its end.
// Threads: stateless.
#include <string>

// Appends everything left in `fd` to `text`, retrying interrupted reads.
// False on a read error (errno tells which); the descriptor stays open.
bool ReadFd(int fd, std::string& text);
