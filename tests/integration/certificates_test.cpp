// The server certificate set on real files: generation of the local set, a
// provisioned set used as it is, incomplete and expired sets, the external
// items, and the choice of certificate by the settings.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certs/CertificateGenerator.h"
#include "certs/ServerCertificates.h"
#include "support/TestCertificates.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
// One deleter serves the OpenSSL types used here, since unique_ptr picks the overload by pointer
// type. A further type needs its own overload, or its unique_ptr will not compile.
struct TFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using TX509 = std::unique_ptr<X509, TFree>;
using TKey = std::unique_ptr<EVP_PKEY, TFree>;

// d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy. Bytes
// that are no certificate give an empty pointer, which the tests assert on before use.
TX509 Cert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return TX509(d2i_X509(nullptr, &p, long(der.size())));
}
// Bytes that hold no private key give an empty pointer. The check for a left-over CA key relies on
// this to skip the certificate files.
TKey Key(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return TKey(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
}

// True when `leaf` chains to `ca` for a TLS server at the current time.
bool VerifiesAsServer(const std::string& leaf, const std::string& ca) {
  // Both arguments must be parsable certificates. The context is declared last and so freed first,
  // while the store and certificates it refers to still exist.
  TX509 l = Cert(leaf), c = Cert(ca);
  std::unique_ptr<X509_STORE, TFree> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), c.get());
  std::unique_ptr<X509_STORE_CTX, TFree> ctx(X509_STORE_CTX_new());
  // No intermediate certificates are passed, so the leaf has to be signed directly by `ca`.
  X509_STORE_CTX_init(ctx.get(), store.get(), l.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // The result is 1 for a good chain, 0 for a bad one and may be negative on an error, so testing
  // for non-zero would let errors count as success.
  return X509_verify_cert(ctx.get()) == 1;
}

// Reads from the current position to the end and does not rewind, so a partly read stream gives
// just its remainder.
std::string ReadStream(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Mode bits, inode and change time: a file rewritten in any way differs.
struct TFileStamp {
  mode_t Mode;
  ino_t Inode;
  // The kernel sets the change time itself on writes and mode changes, so rewriting a file with
  // identical bytes still shows.
  long long Ctime;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp Stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits, so Mode can be compared with plain
  // values such as 0600. Seconds and nanoseconds are joined into one count of nanoseconds.
  return {st.st_mode & 07777, st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Lists one level, with subfolders by name and without their contents; a provisioned "sub/lh.der"
// appears as "sub".
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Compared as a whole set with the folder's listing, so an extra file fails a test just as a
// missing one does.
const std::set<std::string> kDefaultLocalFiles = {"ca.cer", "localhost.cer", "127.0.0.1.cer",
                                                  "localhost.key"};

class CertificateSet : public ::testing::Test {
 protected:
  TTempDir Root;
  std::map<std::string, std::string> Settings;

  // The lookup reads Settings at the time of the call, so a test can change settings after
  // building the set. An absent key gives an empty string. The lambda holds the fixture's address,
  // so the set must not outlive the fixture.
  std::unique_ptr<TServerCertificateSet> NewSet() {
    return std::make_unique<TServerCertificateSet>(
        Root.Path(), [this](const std::string& key) {
          auto it = Settings.find(key);
          return it == Settings.end() ? std::string() : it->second;
        });
  }
  std::string Certs() const { return Root.Path() + "certs/"; }
};

TEST_F(CertificateSet, GeneratedSetIsAChainForBothNamesSharingOneKey) {
  auto set = NewSet();
  const std::string ca = set->Bytes(TCertItem::CACert);
  const std::string local = set->Bytes(TCertItem::Cert);
  const std::string loopback = set->Bytes(TCertItem::CertNoLocalhost);
  const std::string key = set->Bytes(TCertItem::CertKey);
  EXPECT_TRUE(set->GeneratedLocalSet());

  // The cases refer to the strings above instead of copying them, so those strings must stay alive
  // and unchanged through the loop.
  struct Case {
    const std::string& der;
    const char* cn;
    const char* alt;
  } leaves[] = {{local, "localhost", "DNS:localhost"}, {loopback, "127.0.0.1", "IP:127.0.0.1"}};
  TKey k = Key(key);
  ASSERT_TRUE(k);
  EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048);
  for (const auto& c : leaves) {
    SCOPED_TRACE(c.cn);
    TX509 x = Cert(c.der);
    ASSERT_TRUE(x);
    EXPECT_EQ(CommonNameOf(c.der), c.cn);
    EXPECT_EQ(AltNamesOf(c.der), std::vector<std::string>{c.alt});
    EXPECT_TRUE(VerifiesAsServer(c.der, ca));
    // The same key is checked against both leaves, which proves that they share it.
    EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
    EXPECT_TRUE(X509_get_extended_key_usage(x.get()) & XKU_SSL_SERVER);
    EXPECT_FALSE(X509_get_extension_flags(x.get()) & EXFLAG_CA);
    // Browsers refuse server certificates valid for more than 398 days.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
    // The upper bound stays one day under the browsers' limit; the lower one catches a lifetime
    // that was cut short by mistake.
    EXPECT_LE(days, 397);
    EXPECT_GE(days, 390);
  }
  TX509 c = Cert(ca);
  ASSERT_TRUE(c);
  EXPECT_TRUE(X509_get_extension_flags(c.get()) & EXFLAG_CA);
  EXPECT_TRUE(X509_get_extension_flags(c.get()) & EXFLAG_SS);
  // Equality instead of a bit test: the CA may sign certificates and revocation lists and has no
  // other key usage.
  EXPECT_EQ(X509_get_key_usage(c.get()), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  TKey caPublic(X509_get_pubkey(c.get()));
  EXPECT_EQ(EVP_PKEY_get_bits(caPublic.get()), 2048);
  // The local key is stored in the PKCS #1 form, not as PKCS #8.
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  // A PKCS #1 key has a different ASN.1 layout from PKCS #8, so this parse has to fail and leave
  // the pointer empty.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, TFree> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(key.size())));
  EXPECT_FALSE(p8);
}

TEST_F(CertificateSet, GenerationLeavesNoCAKeyAndAPrivateServerKey) {
  auto set = NewSet();
  const std::string ca = set->Bytes(TCertItem::CACert);
  // Exactly the four files: no CA key, no temporary left-overs.
  EXPECT_EQ(FilesIn(Certs()), kDefaultLocalFiles);
  TX509 c = Cert(ca);
  for (const auto& name : kDefaultLocalFiles) {
    const std::string bytes = ReadFile(Certs() + name);
    // Certificate files parse to no key and are skipped. For a file that does hold a key, the key
    // must not match the CA's public key.
    if (TKey k = Key(bytes)) {
      EXPECT_NE(X509_check_private_key(c.get(), k.get()), 1) << name;
    }
  }
  // The key may be read and written by its owner alone, while the certificates are readable by
  // everyone.
  EXPECT_EQ(Stamp(Certs() + "localhost.key").Mode, mode_t(0600));
  for (const char* name : {"ca.cer", "localhost.cer", "127.0.0.1.cer"})
    EXPECT_EQ(Stamp(Certs() + name).Mode, mode_t(0644)) << name;
  // The items are the files' bytes.
  EXPECT_EQ(ReadFile(Certs() + "ca.cer"), ca);
  EXPECT_EQ(ReadFile(Certs() + "localhost.key"), set->Bytes(TCertItem::CertKey));
}

TEST_F(CertificateSet, ASecondStartUsesTheSameFilesAndMakesNothing) {
  std::map<std::string, std::string> first;
  {
    // This set is gone before the second one is built, so the later bytes can come only from the
    // files.
    auto set = NewSet();
    for (TCertItem i : {TCertItem::CACert, TCertItem::Cert, TCertItem::CertNoLocalhost, TCertItem::CertKey})
      first[CertItemInfo(i).ItemName] = set->Bytes(i);
  }
  std::map<std::string, TFileStamp> stamps;
  for (const auto& name : kDefaultLocalFiles) stamps[name] = Stamp(Certs() + name);

  auto again = NewSet();
  // The server certificate is read first here, while the first set began with the CA; the outcome
  // must not depend on which item is asked for first.
  for (TCertItem i : {TCertItem::Cert, TCertItem::CACert, TCertItem::CertNoLocalhost, TCertItem::CertKey})
    EXPECT_EQ(again->Bytes(i), first[CertItemInfo(i).ItemName]) << CertItemInfo(i).ItemName;
  EXPECT_FALSE(again->GeneratedLocalSet());
  // Equal stamps rule out even a rewrite with the same contents, which comparing bytes would miss.
  for (const auto& name : kDefaultLocalFiles) EXPECT_EQ(Stamp(Certs() + name), stamps[name]) << name;
  EXPECT_EQ(FilesIn(Certs()), kDefaultLocalFiles);
}

TEST_F(CertificateSet, AProvisionedSetUnderConfiguredNamesIsUsedAsItIs) {
  // Not a chain at all: the set is taken as given, not checked (a year left,
  // so it is not due for renewal either).
  const long year = 86400L * 365;
  const TTestCertificate a = MakeSelfSigned("prov-ca", "", -3600, year),
                         b = MakeSelfSigned("prov-local", "DNS:localhost", -3600, year),
                         c = MakeSelfSigned("prov-ip", "IP:127.0.0.1", -3600, year);
  TTempDir elsewhere;
  // The folder is given without a trailing slash and one name contains a subfolder, so both forms
  // of path joining are covered.
  Settings = {{"CertDir", elsewhere.Path() + "pki"},
              {"CertCAFile", "root.der"},
              {"CertLocalhostFile", "sub/lh.der"},
              {"CertNoLocalhostFile", "ip.der"},
              {"CertKeyFile", "server.pk"}};
  elsewhere.Write("pki/root.der", a.Cert);
  elsewhere.Write("pki/sub/lh.der", b.Cert);
  elsewhere.Write("pki/ip.der", c.Cert);
  // Only b's key is stored. The certificates of a and c have other keys, and the set must still be
  // accepted.
  elsewhere.Write("pki/server.pk", b.Key);

  auto set = NewSet();
  EXPECT_EQ(ReadStream(set->Certificate()), b.Cert);
  EXPECT_EQ(ReadStream(set->CACertificate()), a.Cert);
  EXPECT_EQ(ReadStream(set->CertificateNOLOCALHOST()), c.Cert);
  EXPECT_EQ(ReadStream(set->CertificateKey()), b.Key);
  EXPECT_FALSE(set->GeneratedLocalSet());
  EXPECT_EQ(FilesIn(elsewhere.Path() + "pki"), (std::set<std::string>{"root.der", "sub", "ip.der", "server.pk"}));
  // With CertDir pointing elsewhere, the default folder must not even be created.
  EXPECT_FALSE(fs::exists(Certs()));
  EXPECT_EQ(set->FileOf(TCertItem::Cert), elsewhere.Path() + "pki/sub/lh.der");
}

TEST_F(CertificateSet, AnIncompleteSetFailsNamingWhatIsMissingAndWritesNothing) {
  const TGeneratedLocalSet made = GenerateLocalCertificateSet();
  const std::map<std::string, std::string> files = {{"ca.cer", made.CACert},
                                                    {"localhost.cer", made.Cert},
                                                    {"127.0.0.1.cer", made.CertNoLocalhost},
                                                    {"localhost.key", made.Key}};
  for (const auto& [missing, unused] : files) {
    SCOPED_TRACE(missing);
    // Clears what the previous round left, so that exactly one of the four files is missing.
    fs::remove_all(Certs());
    for (const auto& [name, bytes] : files)
      if (name != missing) Root.Write("certs/" + name, bytes);
    auto set = NewSet();
    try {
      set->Certificate();
      // Reached only when nothing was thrown; without it a set that loads despite the gap would
      // pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(Certs() + missing), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(Certs() + missing));
    for (const auto& [name, bytes] : files) {
      if (name == missing) continue;
      EXPECT_EQ(ReadFile(Certs() + name), bytes) << name;
    }
  }
}

TEST_F(CertificateSet, AnExpiredSetIsReplacedWholeByANewOne) {
  const TGeneratedLocalSet good = GenerateLocalCertificateSet();
  // The two offsets are seconds from now: the validity began thirty days ago and ended yesterday.
  const TTestCertificate expired = MakeSelfSigned("localhost", "DNS:localhost", -86400 * 30, -86400);
  struct Case {
    // The key file is not among the cases because a bare key carries no expiry date.
    const char* expiredFile;
  } cases[] = {{"ca.cer"}, {"localhost.cer"}, {"127.0.0.1.cer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiredFile);
    std::map<std::string, std::string> files = {{"ca.cer", good.CACert},
                                                {"localhost.cer", good.Cert},
                                                {"127.0.0.1.cer", good.CertNoLocalhost},
                                                {"localhost.key", good.Key}};
    files[c.expiredFile] = expired.Cert;
    for (const auto& [name, bytes] : files) Root.Write("certs/" + name, bytes);

    auto set = NewSet();
    const std::string ca = set->Bytes(TCertItem::CACert);
    EXPECT_TRUE(set->GeneratedLocalSet());
    // Covers the three files that were still good as well: a new CA cannot vouch for old leaves,
    // so the set is replaced as a unit.
    for (const auto& [name, bytes] : files) EXPECT_NE(ReadFile(Certs() + name), bytes) << name;
    EXPECT_TRUE(VerifiesAsServer(set->Bytes(TCertItem::Cert), ca));
    EXPECT_TRUE(VerifiesAsServer(set->Bytes(TCertItem::CertNoLocalhost), ca));
    EXPECT_EQ(FilesIn(Certs()), kDefaultLocalFiles);
  }
}

TEST_F(CertificateSet, ItemsAreKeptAndRewoundOnEveryRead) {
  auto set = NewSet();
  std::istream& first = set->Certificate();
  char head[10];
  // Ten bytes are taken and the rest is then drained, leaving the stream at its end. Bytes must
  // still return the item from its first byte.
  first.read(head, sizeof head);
  ReadStream(first);  // to the end, as a TLS loader would
  const std::string bytes = set->Bytes(TCertItem::Cert);

  // A later change of the files does not reach a loaded item.
  Root.Write("certs/localhost.cer", "changed");
  std::istream& second = set->Certificate();
  // The set hands out the same stream object again, so two users of one item share a single read
  // position.
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(ReadStream(second), bytes);
  EXPECT_EQ(std::string(head, sizeof head), bytes.substr(0, sizeof head));
}

TEST_F(CertificateSet, ExternalItemsAreOnlyReadAndAMissingOneIsNamed) {
  struct Case {
    TCertItem item;
    const char* setting;
    const char* defaultName;
  } cases[] = {{TCertItem::CertORV, "CertExternalFile", "external.cer"},
               {TCertItem::CertKeyORV, "CertExternalKeyFile", "external.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultName);
    Settings.clear();
    auto set = NewSet();
    try {
      // The failed read must not be remembered: the same set object returns the bytes further
      // down, once the file exists.
      set->Item(c.item);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(Certs() + c.defaultName), std::string::npos) << e.what();
    }
    Settings[c.setting] = "/nowhere/x.der";
    // An absolute path in the setting is used as it stands and is not joined to the certificate
    // folder. FileOf answers although no such file was written.
    EXPECT_EQ(set->FileOf(c.item), "/nowhere/x.der");
    Root.Write(std::string("certs/") + c.defaultName, "bytes of " + std::string(c.defaultName));
    Settings.clear();
    EXPECT_EQ(set->Bytes(c.item), "bytes of " + std::string(c.defaultName));
    // Reading the external items makes no local set.
    EXPECT_FALSE(set->GeneratedLocalSet());
    EXPECT_FALSE(fs::exists(Certs() + "ca.cer"));
  }
}

TEST_F(CertificateSet, TheServedPairFollowsExternalDNSAndNoLocalhost) {
  // These texts are no certificates, so the test also shows that the external pair is passed on
  // without being parsed.
  Root.Write("certs/external.cer", "EXT-CERT");
  Root.Write("certs/external.key", "EXT-KEY");
  auto set = NewSet();
  const std::string local = set->Bytes(TCertItem::Cert);
  const std::string loopback = set->Bytes(TCertItem::CertNoLocalhost);
  const std::string key = set->Bytes(TCertItem::CertKey);
  struct Case {
    const char* externalDNS;
    const char* noLocalhost;
    const std::string& cert;
    const std::string& key;
  };
  const std::string extCert = "EXT-CERT", extKey = "EXT-KEY";
  // Only the exact text "1" switches a setting on; "true", "01", "yes" and " 1" count as off.
  // ExternalDNS wins over NoLocalhost: "1" with "1" serves the external pair, while "01" with "1"
  // serves the loopback certificate.
  const Case cases[] = {
      {"1", "", extCert, extKey},        {"1", "1", extCert, extKey},     {"1", "0", extCert, extKey},
      {"", "1", loopback, key},          {"true", "1", loopback, key},    {"01", "1", loopback, key},
      {"yes", "", local, key},           {"", "", local, key},            {"0", "true", local, key},
      {"", "01", local, key},            {" 1", "", local, key},
  };
  // The settings are read at each call, so each case is a fresh activation.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ExternalDNS=") + c.externalDNS + " NoLocalhost=" + c.noLocalhost);
    Settings = {{"ExternalDNS", c.externalDNS}, {"NoLocalhost", c.noLocalhost}};
    std::ostringstream cert, k;
    set->WriteServerCertificate(cert, k);
    EXPECT_TRUE(cert.str() == c.cert);
    EXPECT_TRUE(k.str() == c.key);
  }
}

TEST_F(CertificateSet, ExternalDNSWithoutItsFilesFailsNamingTheFile) {
  Settings = {{"ExternalDNS", "1"}, {"CertExternalFile", "public.cer"}};
  auto set = NewSet();
  std::ostringstream cert, key;
  try {
    set->WriteServerCertificate(cert, key);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(Certs() + "public.cer"), std::string::npos) << e.what();
  }
  // A failed load must leave both outputs without a single byte, so a caller cannot end up with
  // half a pair.
  EXPECT_TRUE(cert.str().empty());
  EXPECT_TRUE(key.str().empty());
}
}  // namespace
