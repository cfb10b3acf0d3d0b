#pragma once
// The ports this process's HTTP server listens on, for the parts of the
// program that fetch URLs: a command that fetched a command path from its own
// server would wait for itself. Its static files (below the files URL) are
// served without the command queue and stay reachable.
//
// Threads: any; one lock guards the table.
#include <string>

void AddServedPort(int port, const std::string& filesUrl);
void RemoveServedPort(int port);
// Whether a fetch of `path` from this port would reach this server outside
// its files URL.
bool IsServedCommandPath(int port, const std::string& path);
