#pragma once
// TManagedCertificateStore: the certificates the user installed into the
// component from PKCS#12 files. Each entry is two files in the store folder
// (mode 0700): "<id>.crt", the certificate chain in PEM, and "<id>.key", the
// private key as PKCS#8 PEM, encrypted with the file's password when it has
// one; both mode 0600. The password itself is never written anywhere.
//
// Threads: callable from any thread; installs, removals and listings are
// serialised by the store's lock.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/Certificates.h"

struct TStoreResult {
  bool Ok = false;
  int ErrorCode = 0;     // TBuiltinError
  std::string Message;   // never holds the password
};

class TManagedCertificateStore {
 public:
  // `folder` is created (0700) on the first install.
  explicit TManagedCertificateStore(std::string folder);

  // Opens the PKCS#12 file with the password and keeps its certificate and
  // key. A certificate of the same name replaces the one installed before.
  // A wrong password, a file that is no PKCS#12 or lacks a key stores nothing.
  TStoreResult Install(const std::string& p12File, const std::string& password);
  // Removes every entry of that name; false when there was none.
  TStoreResult Uninstall(const std::string& name);
  // The entries ordered by name, listed under kManagedReaderName.
  std::vector<std::shared_ptr<TBuiltinCertificate>> List();

  const std::string& Folder() const { return FFolder; }

 private:
  struct TEntry {
    std::string Id;
    std::shared_ptr<TBuiltinCertificate> Certificate;
  };
  std::vector<TEntry> Entries();  // caller holds FLock
  void Remove(const std::string& id);

  const std::string FFolder;  // with a trailing "/"
  std::mutex FLock;           // serialises every change and listing of the folder
};
