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
  // `name`, when given, is the name the user finds it under elsewhere (the
  // browsers' lists): the window's title and the first line.
  explicit TCertificateViewer(const std::string& der, QWidget* parent = nullptr, const std::string& name = "");
};

// Shows the certificate in a modal viewer owned by `parent` and returns when
// the user closes it.
void ShowCertificate(const std::string& der, QWidget* parent = nullptr, const std::string& name = "");
