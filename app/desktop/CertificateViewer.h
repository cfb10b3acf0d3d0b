#pragma once
// The certificate viewer: a dialog of our own that shows one X.509
// certificate (subject, issuer, validity, serial number, SHA-256 fingerprint,
// key usage and the other facts a user checks before trusting it).
//
// Threads: the user-interface thread (Qt widgets).
#include <QDialog>

#include <string>

#include "certs/CertificateDescription.h"

class TCertificateViewer : public QDialog {
 public:
  // `der` is one DER certificate; throws std::invalid_argument otherwise.
  explicit TCertificateViewer(const std::string& der, QWidget* parent = nullptr);
};

// Shows the certificate in a modal viewer owned by `parent` and returns when
// the user closes it.
void ShowCertificate(const std::string& der, QWidget* parent = nullptr);
