#pragma once
// Certificates in PEM form, as the system CA folder and certutil hand them
// over; everywhere else the program keeps certificates as DER bytes.
//
// Threads: stateless; callable from any thread.
#include <string>
#include <vector>

// PEM form ("-----BEGIN CERTIFICATE-----", 64-column Base64) of a DER certificate.
std::string CertificateDerToPem(const std::string& der);
// Every certificate of a PEM text, as DER, in order; other blocks are skipped.
std::vector<std::string> CertificatesFromPem(const std::string& pem);
