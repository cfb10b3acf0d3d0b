/*
 * Creates a small PKI with the openssl program and serves its CRL, OCSP answers and time-stamps
 * over HTTP on loopback. MakeTestPki needs the server's base address for the URLs inside the
 * certificates, so the server is started first and given the PKI through Use afterwards. One
 * thread accepts connections and handles them in turn: Run calls Serve, which reads the request
 * and gets the reply from Answer. The keys, the request counts and the last Authorization value
 * are shared with the test's thread under FLock.
 */
#include "support/ValidationServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/PdfFixtures.h"

TTestPki MakeTestPki(const TTempDir& dir, const std::string& base) {
  TTestPki pki{dir.Path(), base};
  // These two lines put the addresses of the OCSP responder and the CRL into the certificate,
  // where a validating client looks for them.
  const std::string where = "authorityInfoAccess=OCSP;URI:" + base + "/ocsp\ncrlDistributionPoints=URI:" + base +
                            "/ca.crl\n";
  dir.Write("signer.ext", "keyUsage=critical,digitalSignature,nonRepudiation\n" + where);
  // No addresses at all: a certificate whose revocation state a client cannot look up from the
  // certificate itself.
  dir.Write("bare.ext", "keyUsage=critical,digitalSignature,nonRepudiation\n");
  // OpenSSL accepts a time-stamp signer only if timeStamping is its sole extended usage and is
  // marked critical.
  dir.Write("tsa.ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n"
                       "crlDistributionPoints=URI:" + base + "/ca.crl\n");
  // noCheck tells clients not to ask for the revocation state of the responder's own certificate,
  // which would lead back to this responder.
  dir.Write("ocsp.ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,OCSPSigning\nnoCheck=ignored\n");
  // name:key kind:subject:extensions
  const char* script = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test LTV CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
make() {  # name key subject ext
  case $2 in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key ;;
    pss) openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out $1.key ;;
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key ;;
  esac
  openssl req -new -key $1.key -subj "/CN=$3" -out $1.csr
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 20 -extfile $4 -out $1.pem 2>/dev/null
  cat $1.pem ca.pem > $1.chain.pem
  openssl pkcs12 -export -in $1.pem -inkey $1.key -certfile ca.pem -passout pass:s3cret -out $1.p12
}
make rsa rsa 'Alice Example' signer.ext
make ec ec 'Bob Example' signer.ext
make pss pss 'Pat Example' signer.ext
make revoked ec 'Mallory Example' signer.ext
make bare ec 'Norah Example' bare.ext
make tsa rsa 'Test TSA' tsa.ext
make ocsp ec 'Test OCSP Responder' ocsp.ext
)";
  dir.Write("pki.sh", script);
  // The script uses relative names, so it must run in the folder. Its set -e stops at the first
  // failing command, which the status then shows.
  const TRun r = Shell("cd " + dir.Path() + " && sh pki.sh");
  EXPECT_EQ(r.Status, 0) << r.Output;
  return pki;
}

namespace {
// The caller owns the result and frees it with X509_free; a missing or unreadable file throws
// instead of giving null.
X509* ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + path);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) throw std::runtime_error("no certificate in " + path);
  return x;
}
EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + path);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) throw std::runtime_error("no key in " + path);
  return k;
}

// Gives an empty string when encoding fails, which Answer uses to tell a failed time-stamp from a
// good one.
template <class T, class F>
std::string Der(T* item, F i2d) {
  unsigned char* buf = nullptr;
  const int n = i2d(item, &buf);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(buf), std::size_t(n)) : "";
  OPENSSL_free(buf);
  return out;
}

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL keeps a
    // client that has hung up from ending the test process with SIGPIPE; the rest is then dropped.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}
}  // namespace

// Owns everything loaded by Use. The CA, TSA and OCSP certificates are read from disk once for
// their own field and again for All, so the destructor frees separate objects. The free functions
// accept null, so a partly filled object can be destroyed when loading throws.
struct TValidationServer::TKeys {
  X509* Ca = nullptr;
  EVP_PKEY* CaKey = nullptr;
  X509* Tsa = nullptr;
  EVP_PKEY* TsaKey = nullptr;
  X509* Ocsp = nullptr;
  EVP_PKEY* OcspKey = nullptr;
  std::vector<X509*> All;         // every certificate of the PKI
  std::set<std::string> Revoked;  // serials as hex text
  std::string Crl;                // DER
  long Serial = 1;
  ~TKeys() {
    for (X509* x : {Ca, Tsa, Ocsp}) X509_free(x);
    for (X509* x : All) X509_free(x);
    for (EVP_PKEY* k : {CaKey, TsaKey, OcspKey}) EVP_PKEY_free(k);
  }
};

namespace {
// Gives serials one text form, so those stored by Use and those in OCSP requests compare as
// strings: the bytes 0A 1F become "0A1F".
std::string SerialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// The CA's CRL with the revoked serials, valid for a day.
std::string MakeCrl(X509* ca, EVP_PKEY* key, const std::set<std::string>& revoked) {
  X509_CRL* crl = X509_CRL_new();
  // The version field counts from zero, so 1 stands for a version 2 CRL.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
  // Starting a minute in the past makes the list valid as soon as it is served.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  ASN1_TIME* when = X509_gmtime_adj(nullptr, -3600);
  for (const std::string& hex : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex.c_str());
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    // The serial and the date are copied into the entry, so both are freed here;
    // X509_CRL_add0_revoked takes over the entry itself, which is therefore not freed.
    X509_REVOKED_set_serialNumber(r, serial);
    X509_REVOKED_set_revocationDate(r, when);
    X509_CRL_add0_revoked(crl, r);
    ASN1_INTEGER_free(serial);
    BN_free(bn);
  }
  // Sorting changes the order of the entries, which the signature covers, so it must come before
  // signing.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, key, EVP_sha256());
  const std::string der = Der(crl, i2d_X509_CRL);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  ASN1_TIME_free(when);
  X509_CRL_free(crl);
  return der;
}

// Called by OpenSSL for each token it issues; data is the Serial of TKeys, which starts at 1, so
// the first token gets 2. OpenSSL takes over the returned number.
ASN1_INTEGER* NextSerial(TS_RESP_CTX*, void* data) {
  auto* serial = static_cast<long*>(data);
  ASN1_INTEGER* out = ASN1_INTEGER_new();
  ASN1_INTEGER_set(out, ++*serial);
  return out;
}
}  // namespace

TValidationServer::TValidationServer(int maxRequests, std::chrono::seconds deadline)
    : FMaxRequests(maxRequests), FDeadline(std::chrono::steady_clock::now() + deadline) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port is left at 0, so the system picks a free one, and getsockname then reads back which
  // it was.
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 16) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("the validation server cannot listen");
  FPort = ntohs(a.sin_port);
  // Started last, because Run uses the listening socket and the deadline at once.
  FThread = std::thread([this] { Run(); });
}

TValidationServer::~TValidationServer() {
  // Run looks at the flag between polls of 50 ms. The socket is closed only after the join, since
  // the thread may still be using it.
  FStop = true;
  FThread.join();
  ::close(FListen);
}

// All files are read and the CRL is signed before the lock is taken, so a failure leaves the
// previous keys in place and requests are not held up. It may be called while the server runs;
// later answers use the new PKI.
void TValidationServer::Use(const TTestPki& pki) {
  auto keys = std::make_unique<TKeys>();
  keys->Ca = ReadCert(pki.File("ca.pem"));
  keys->CaKey = ReadKey(pki.File("ca.key"));
  keys->Tsa = ReadCert(pki.File("tsa.pem"));
  keys->TsaKey = ReadKey(pki.File("tsa.key"));
  keys->Ocsp = ReadCert(pki.File("ocsp.pem"));
  keys->OcspKey = ReadKey(pki.File("ocsp.key"));
  for (const char* name : {"ca", "rsa", "ec", "pss", "revoked", "bare", "tsa", "ocsp"})
    keys->All.push_back(ReadCert(pki.File(std::string(name) + ".pem")));
  X509* revoked = ReadCert(pki.File("revoked.pem"));
  keys->Revoked.insert(SerialHex(X509_get0_serialNumber(revoked)));
  X509_free(revoked);
  keys->Crl = MakeCrl(keys->Ca, keys->CaKey, keys->Revoked);
  std::lock_guard<std::mutex> g(FLock);
  FKeys = std::move(keys);
}

std::string TValidationServer::LastAuthorization() {
  std::lock_guard<std::mutex> g(FLock);
  return FAuthorization;
}

int TValidationServer::Requests(const std::string& path) {
  std::lock_guard<std::mutex> g(FLock);
  // A path never asked for counts as 0; looking it up adds that entry to the map, hence the lock
  // even for a read.
  return FCounts[path];
}

void TValidationServer::Run() {
  int served = 0;
  while (!FStop && served < FMaxRequests && std::chrono::steady_clock::now() < FDeadline) {
    pollfd p{FListen, POLLIN, 0};
    // The short wait lets the loop notice FStop and the deadline without a connection arriving.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts accepted connections, including those that close without a full request.
    ++served;
    Serve(fd);
    ::close(fd);
  }
}

void TValidationServer::Serve(int fd) {
  // Without a time limit on receiving, a silent client would hold the only serving thread and the
  // destructor waiting for it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[16384];
  std::size_t headEnd = std::string::npos, length = 0;
  while (true) {
    // Runs once, when the blank line ending the head has arrived. Without a Content-Length the
    // body counts as empty.
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = data.substr(0, headEnd);
      std::string lower = head;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // Lowering the case keeps the positions, so an offset found in lower also fits head; 15 is
      // the length of "content-length:".
      const std::size_t cl = lower.find("content-length:");
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 15));
    }
    // Complete once the head, its 4 end bytes and the body are there: a head of 100 bytes with a
    // length of 20 needs 124.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, std::size_t(n));
  }
  {
    std::string lower = data.substr(0, headEnd);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header, so "Proxy-Authorization" is
    // not taken for it. The 16 characters skipped below include that break.
    const std::size_t at = lower.find("\r\nauthorization:");
    std::lock_guard<std::mutex> g(FLock);
    // Cleared first, so a request without the header leaves an empty value and not that of an
    // earlier one.
    FAuthorization.clear();
    if (at != std::string::npos) {
      const std::size_t from = data.find_first_not_of(' ', at + 16), to = data.find("\r\n", at + 2);
      FAuthorization = data.substr(from, to - from);
    }
  }
  // In "GET /ca.crl HTTP/1.1" the spaces are at 3 and 11, which gives the 7 characters of
  // "/ca.crl".
  const std::size_t sp = data.find(' '), sp2 = data.find(' ', sp + 1);
  const std::string path = data.substr(sp + 1, sp2 - sp - 1);
  const std::string body = data.substr(headEnd + 4, length);
  // This mode never gets to Answer, so the request is counted here.
  if (path == "/tsa" && FTsaMode == TTsaMode::Silent) {
    {
      std::lock_guard<std::mutex> g(FLock);
      ++FCounts[path];
    }
    // Holds the request until the client gives up.
    for (int waited = 0; !FStop && waited < 20000; waited += 50) {
      // The request has been read in full, so an event here means the client closed its side or
      // sent more. Otherwise the wait ends after about 20 s or when the server stops.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0) break;
    }
    return;
  }
  int status = 200;
  std::string type = "application/octet-stream";
  const std::string answer = Answer(path, body, status, type);
  // The client is told the connection closes, which matches Run closing it after one reply.
  WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
                   std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
}

std::string TValidationServer::Answer(const std::string& path, const std::string& body, int& status,
                                      std::string& type) {
  // Held for the whole answer, so Use cannot replace the keys while they sign and the serial
  // counter is not shared between two answers.
  std::lock_guard<std::mutex> g(FLock);
  ++FCounts[path];
  if (!FKeys) {
    status = 503;
    return "no PKI yet";
  }
  TKeys& k = *FKeys;
  if (path == "/ca.crl") {
    type = "application/pkix-crl";
    return k.Crl;
  }
  if (path == "/tsa") {
    type = "application/timestamp-reply";
    // Sent with status 200 and the right content type, so the client can only notice by parsing
    // the body.
    if (FTsaMode == TTsaMode::Garbage) return "this is no time-stamp response";
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    TS_REQ* req = d2i_TS_REQ(nullptr, &p, long(body.size()));
    if (!req) {
      status = 400;
      return "bad request";
    }
    // Both branches alter the request before OpenSSL answers it. The reply is then properly signed
    // but does not match what the client sent; XOR with a non-zero value is certain to change the
    // first hash byte.
    if (FTsaMode == TTsaMode::OtherImprint) {
      ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
      std::string changed(reinterpret_cast<const char*>(ASN1_STRING_get0_data(msg)), std::size_t(ASN1_STRING_length(msg)));
      changed[0] ^= 0x55;
      ASN1_OCTET_STRING_set(msg, reinterpret_cast<const unsigned char*>(changed.data()), int(changed.size()));
    } else if (FTsaMode == TTsaMode::OtherNonce) {
      ASN1_INTEGER* nonce = ASN1_INTEGER_new();
      ASN1_INTEGER_set(nonce, 12345);
      TS_REQ_set_nonce(req, nonce);
      ASN1_INTEGER_free(nonce);
    }
    // TS_RESP_create_response reads an encoded request from a BIO, so the changed one is encoded
    // again.
    const std::string request = Der(req, i2d_TS_REQ);
    TS_REQ_free(req);
    TS_RESP_CTX* ctx = TS_RESP_CTX_new();
    TS_RESP_CTX_set_signer_cert(ctx, k.Tsa);
    TS_RESP_CTX_set_signer_key(ctx, k.TsaKey);
    STACK_OF(X509)* chain = sk_X509_new_null();
    // sk_X509_pop_free below drops one reference for each element, so each push needs one of its
    // own or the server's certificates would be freed with the chain.
    X509_up_ref(k.Ca);
    sk_X509_push(chain, k.Ca);
    // Large mode adds the PKI's eight certificates three times over, making 25 with the CA, to
    // swell the token.
    for (int copy = 0; FTsaMode == TTsaMode::Large && copy < 3; ++copy)
      for (X509* x : k.All) {
        X509_up_ref(x);
        sk_X509_push(chain, x);
      }
    TS_RESP_CTX_set_certs(ctx, chain);
    sk_X509_pop_free(chain, X509_free);
    // The policy used when the request names none.
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1);
    TS_RESP_CTX_set_def_policy(ctx, policy);
    ASN1_OBJECT_free(policy);
    // The digests accepted for the imprint; a request with another gets a signed-format refusal
    // from OpenSSL, not an HTTP error.
    TS_RESP_CTX_add_md(ctx, EVP_sha256());
    TS_RESP_CTX_add_md(ctx, EVP_sha512());
    TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
    TS_RESP_CTX_set_ess_cert_id_digest(ctx, EVP_sha256());
    TS_RESP_CTX_set_serial_cb(ctx, NextSerial, &k.Serial);
    BIO* in = BIO_new_mem_buf(request.data(), int(request.size()));
    TS_RESP* resp = TS_RESP_create_response(ctx, in);
    BIO_free(in);
    TS_RESP_CTX_free(ctx);
    std::string out = resp ? Der(resp, i2d_TS_RESP) : "";
    TS_RESP_free(resp);
    // Failures leave entries in this thread's OpenSSL error queue, which are dropped so they are
    // not taken for errors of a later call.
    ERR_clear_error();
    if (out.empty()) status = 500;
    return out;
  }
  if (path == "/ocsp") {
    type = "application/ocsp-response";
    if (FOcspMode == TOcspMode::Down) {
      status = 503;
      return "down";
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &p, long(body.size()));
    if (!req) {
      status = 400;
      return "bad request";
    }
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
    ASN1_TIME* revokedAt = X509_gmtime_adj(nullptr, -3600);
    // One request may ask about several certificates; each gets its own status, decided by the
    // serial alone. The id and serial still belong to the request.
    for (int i = 0; i < OCSP_request_onereq_count(req); ++i) {
      OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, i));
      ASN1_INTEGER* serial = nullptr;
      OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
      const bool revoked = k.Revoked.count(SerialHex(serial)) > 0;
      OCSP_basic_add1_status(bs, id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                             revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1, revoked ? revokedAt : nullptr, now,
                             next);
    }
    // The nonce is part of what is signed, so it is copied before signing; a request without one
    // leaves the response without one.
    OCSP_copy_nonce(bs, req);
    // With no flags set, the responder's certificate goes into the response, so the client can
    // check the signature.
    OCSP_basic_sign(bs, k.Ocsp, k.OcspKey, EVP_sha256(), nullptr, 0);
    // The basic response is encoded into the outer one, so both are freed separately.
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    std::string out = Der(resp, i2d_OCSP_RESPONSE);
    OCSP_RESPONSE_free(resp);
    OCSP_BASICRESP_free(bs);
    OCSP_REQUEST_free(req);
    for (ASN1_TIME* t : {now, next, revokedAt}) ASN1_TIME_free(t);
    ERR_clear_error();
    return out;
  }
  status = 404;
  return "not found";
}
