#pragma once
// The ports this process's HTTP server listens on, for the parts of the
// program that fetch URLs: a command that fetched from its own server would
// wait for itself.
//
// Threads: any; one lock guards the set.
void AddServedPort(int port);
void RemoveServedPort(int port);
bool IsServedPort(int port);
