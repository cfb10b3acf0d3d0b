#pragma once
// The facts of one X.509 certificate a user checks before trusting it, as
// text: what the certificate viewer shows.
//
// Threads: stateless; callable from any thread.
#include <string>
#include <utility>
#include <vector>

// Subject, issuer, validity, serial number, SHA-256 fingerprint, public key,
// key usage and the other extensions present, as labelled lines in display
// order. Throws std::invalid_argument when `der` is no DER certificate.
std::vector<std::pair<std::string, std::string>> DescribeCertificate(const std::string& der);
