#pragma once
// A test PKI made with the openssl command, and a loopback server that plays
// its time-stamp authority (RFC 3161), OCSP responder and CRL distribution
// point with OpenSSL's own TS and OCSP functions. The server listens on
// 127.0.0.1 only, answers at most a given number of requests and stops at
// its deadline, whichever comes first.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/TestHttp.h"

// Files of the PKI, in its folder (PEM; keys unencrypted):
//   ca.pem/ca.key           the root, "Test LTV CA"
//   <name>.pem/<name>.key   signers "rsa" (Alice), "ec" (Bob), "pss" (Pat, an
//                           RSA-PSS key), "revoked" (Mallory, revoked an hour
//                           ago), "bare" (Norah, no OCSP or CRL address);
//                           <name>.chain.pem is the certificate and the CA,
//                           <name>.p12 the PKCS#12 file (password "s3cret")
//   tsa.pem/tsa.key         the TSA: time-stamping only, critical; a CRL
//                           address and no OCSP one
//   ocsp.pem/ocsp.key       the OCSP responder (OCSP signing, no-check)
// Every certificate but bare's, the CA's and the responder's names
// <base>/ocsp and <base>/ca.crl.
struct TTestPki {
  std::string Folder;
  std::string Base;  // "http://127.0.0.1:<port>"
  std::string File(const std::string& name) const { return Folder + name; }
};
// Makes the PKI in `dir` for a server at `base`; fails the test on error.
TTestPki MakeTestPki(const TTempDir& dir, const std::string& base);

class TValidationServer {
 public:
  enum class TTsaMode {
    Good,
    Garbage,       // bytes that are no time-stamp response
    Silent,        // reads the request and never answers (until the client leaves)
    OtherImprint,  // a time-stamp of another value
    OtherNonce,    // a time-stamp with another nonce
    Large,         // a good time-stamp that carries every certificate of the PKI, three times
  };
  enum class TOcspMode { Good, Down /* 503 */ };

  explicit TValidationServer(int maxRequests = 500, std::chrono::seconds deadline = std::chrono::seconds(240));
  ~TValidationServer();
  TValidationServer(const TValidationServer&) = delete;
  TValidationServer& operator=(const TValidationServer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  int Port() const { return FPort; }
  // Serves this PKI from now on (before: 503 to everything).
  void Use(const TTestPki& pki);
  void SetTsaMode(TTsaMode mode) { FTsaMode = mode; }
  void SetOcspMode(TOcspMode mode) { FOcspMode = mode; }
  // Requests answered so far on a path ("/tsa", "/ocsp", "/ca.crl").
  int Requests(const std::string& path);
  // The Authorization header of the last request ("" when it had none).
  std::string LastAuthorization();

 private:
  void Run();
  void Serve(int fd);
  std::string Answer(const std::string& path, const std::string& body, int& status, std::string& type);

  int FListen = -1;
  int FPort = 0;
  const int FMaxRequests;
  const std::chrono::steady_clock::time_point FDeadline;
  std::atomic<bool> FStop{false};
  std::atomic<TTsaMode> FTsaMode{TTsaMode::Good};
  std::atomic<TOcspMode> FOcspMode{TOcspMode::Good};
  std::mutex FLock;  // guards the members below
  struct TKeys;
  std::unique_ptr<TKeys> FKeys;
  std::map<std::string, int> FCounts;
  std::string FAuthorization;
  std::thread FThread;
};

// A folder, a server and its PKI, made and served: what a test suite sets up
// once.
struct TValidationSetup {
  TTempDir Dir;
  TValidationServer Server;
  TTestPki Pki;
  TValidationSetup() : Pki(MakeTestPki(Dir, Server.Base())) { Server.Use(Pki); }
};
