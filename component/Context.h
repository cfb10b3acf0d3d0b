#pragma once
// What the built-in component's objects share: the profile, the working set,
// the certificate stores and the component's own files.
//
// Threads: the members are constant after construction; the objects they
// point to guard themselves, and `LogLock` serialises writes to the log.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/CertificateStore.h"
#include "component/LastError.h"
#include "component/Memory.h"
#include "component/Profile.h"
#include "component/Tokens.h"

struct TBuiltinContext {
  TComponentProfile Profile;
  TDocumentLimits Limits;  // set before Memory is made
  std::shared_ptr<TBuiltinLastError> LastError = std::make_shared<TBuiltinLastError>();
  std::shared_ptr<TBuiltinMemory> Memory;
  std::unique_ptr<TManagedCertificateStore> Store;
  // The profile's device certificates, read once at start.
  std::vector<std::shared_ptr<TBuiltinCertificate>> DeviceCertificates;
  // Smart cards and tokens; modules are loaded at the first use.
  std::unique_ptr<TTokenDirectory> Tokens;
  std::string SettingsFile;  // kept by LoadFromXMLBuffer
  std::string LogFile;       // lines of LogWrite
  std::mutex LogLock;        // serialises appends to LogFile
};

// Appends one time-stamped line to the component's log (mode 0600). Throws
// EOleException when the log cannot be written.
void AppendComponentLog(TBuiltinContext& context, const std::string& text);
