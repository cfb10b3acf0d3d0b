#pragma once
// The ports this process's HTTP server listens on, for the parts of the
// program that fetch URLs: a command that fetched a command path from its own
// server would wait for itself. Its static files (below the files URL) are
// served without the command queue and stay reachable.
//
// The certificate a TLS listener serves is kept beside its port, so that the
// built-in component can trust this program's own HTTPS server, and nothing
// else, at its own loopback addresses.
//
// Threads: any; one lock guards the table.
#include <string>

// `certificateDer`: the certificate served on the port, empty for plain HTTP.
void AddServedPort(int port, const std::string& filesUrl, const std::string& certificateDer = {});
void RemoveServedPort(int port);
// Whether a fetch of `path` from this port would reach this server outside
// its files URL.
bool IsServedCommandPath(int port, const std::string& path);
// The certificate (DER) this process serves on the port; empty when it
// serves none there.
std::string ServedCertificate(int port);
