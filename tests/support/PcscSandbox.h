#pragma once
// A PC/SC daemon of the test's own: pcscd with vsmartcard's vpcd reader
// driver (two readers, "Virtual PCD 00 00" and "... 00 01") in a private
// mount and network namespace, and a virtual card (tests/support/vicc.py)
// put into and taken out of the first reader. pcscd's socket path is fixed
// (/run/pcscd/pcscd.comm): the namespace binds the test's folder there and
// clients outside reach it through PCSCLITE_CSOCK_NAME, which Socket()
// names. vpcd waits for cards on every interface: in its own network
// namespace that port belongs to the test alone. Needs root (namespaces,
// nsenter); Unavailable() says why not. Everything started is ended by its
// process id with the object.
#include <memory>
#include <string>

#include "support/ProgramProcess.h"

class TPcscSandbox {
 public:
  // Empty when the sandbox can run here, else the reason.
  static std::string Unavailable();

  // Starts pcscd; returns once its socket is there.
  explicit TPcscSandbox(const TTempDir& dir);
  ~TPcscSandbox();

  std::string Socket() const { return FFolder + "run/pcscd.comm"; }
  // The card goes in; returns once it is connected to the reader.
  void InsertCard();
  void RemoveCard();

 private:
  std::string FFolder;
  std::unique_ptr<TProgramProcess> FDaemon;
  std::unique_ptr<TProgramProcess> FCard;
};
