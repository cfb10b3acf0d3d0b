// PKCS#11 tokens on a real token stack: SoftHSM2 tokens made by each test
// (keys generated on the token, certificates from a test CA), loaded by path
// and through p11-kit; the signatures they make are checked with OpenSSL
// against the certificate's public key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "component/ErrorCodes.h"
#include "component/Pkcs11.h"
#include "component/Tokens.h"
#include "support/SoftHsmTokens.h"

namespace {
TX509Ptr ReadPem(const std::string& file) {
  const std::string pem = ReadFile(file);
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return TX509Ptr(x);
}

// `value` verifies as the certificate's signature of `data` with SHA-256
// (RSA-PSS: MGF1 with SHA-256 and a salt of 32 bytes).
bool Verifies(X509* cert, const std::string& data, const std::string& value, bool pss) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1;
  ok = ok && EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EPdfSignError& e) {
    return e.Code();
  }
  return 0;
}

class Tokens : public ::testing::Test {
 protected:
  TTempDir Dir;
  TSoftHsm Hsm{Dir};

  // The tokens of SoftHSM2 alone, loaded by path.
  static std::unique_ptr<TPkcs11Tokens> ByPath() {
    return std::make_unique<TPkcs11Tokens>(std::vector<std::string>{TSoftHsm::Library()}, false);
  }
  static std::vector<std::string> Labels(TPkcs11Tokens& p) {
    std::vector<std::string> out;
    for (const TTokenSlot& t : p.Tokens()) out.push_back(t.Label);
    return out;
  }
};

TEST_F(Tokens, SigningCertificatesAreThoseWithAKeyThatMaySign) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "01", "rsa:2048", "Alice Token"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "02", "EC:prime256v1", "Alice EC"), "");
  // A key whose certificate only encrypts, and a certificate without a key.
  ASSERT_EQ(Hsm.AddKey("Card", "03", "rsa:2048", "Alice Encryption", "keyUsage=critical,keyEncipherment\n"), "");
  ASSERT_EQ(Hsm.AddCertificate("Card", "09", Hsm.CaFile()), "");
  auto p = ByPath();
  const std::vector<TTokenSlot> tokens = p->Tokens();
  ASSERT_EQ(tokens.size(), 1u) << "the free slot SoftHSM keeps is no token";
  EXPECT_EQ(tokens[0].Label, "Card");
  EXPECT_FALSE(tokens[0].HardwareSlot);
  EXPECT_FALSE(tokens[0].Pinpad());
  std::vector<TTokenCertificate> certs = p->SigningCertificates(tokens[0]);
  std::sort(certs.begin(), certs.end(), [](const auto& a, const auto& b) { return a.KeyId < b.KeyId; });
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].KeyId, "\x01");
  EXPECT_EQ(certs[1].KeyId, "\x02");
  EXPECT_EQ(certs[0].Label, "Alice Token");
  EXPECT_EQ(p->AllCertificates(tokens[0]).size(), 4u);

  // Issuers are found by who issued the certificate: the CA on the token,
  // not the token's other certificates.
  std::vector<TX509Ptr> all = p->AllCertificates(tokens[0]);
  std::vector<X509*> candidates;
  for (const auto& c : all) candidates.push_back(c.get());
  const std::vector<TX509Ptr> chain = FindIssuers(certs[0].Certificate.get(), candidates);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(X509_cmp(chain[0].get(), ReadPem(Hsm.CaFile()).get()), 0);
  EXPECT_TRUE(FindIssuers(certs[0].Certificate.get(), {}).empty()) << "the CA is nowhere else";
}

TEST_F(Tokens, EachMechanismMakesASignatureTheCertificateVerifies) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "01", "rsa:2048", "RSA"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "02", "EC:prime256v1", "P-256"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "03", "EC:secp384r1", "P-384"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "04", "rsa:2048", "PSS", "keyUsage=critical,digitalSignature\n", true), "");
  auto p = ByPath();
  const TTokenSlot token = p->Tokens().at(0);
  const TSecretText pin(TSoftHsm::kPin);
  const std::string data = "the signed attributes of a signature";
  struct TCase {
    const char* Name;
    std::string Id;
    TTokenMechanism Chosen;  // what the token's offer leads to
    TTokenMechanism Used;    // also tried: the fallback where there is one
    bool Pss;
  } cases[] = {
      {"RSA, hashed on the token", "\x01", TTokenMechanism::RsaSha256Pkcs, TTokenMechanism::RsaSha256Pkcs, false},
      {"RSA over a DigestInfo", "\x01", TTokenMechanism::RsaSha256Pkcs, TTokenMechanism::RsaPkcsOverDigestInfo, false},
      {"ECDSA P-256", "\x02", TTokenMechanism::EcdsaOverHash, TTokenMechanism::EcdsaOverHash, false},
      {"ECDSA P-384", "\x03", TTokenMechanism::EcdsaOverHash, TTokenMechanism::EcdsaOverHash, false},
      {"RSA-PSS, hashed on the token", "\x04", TTokenMechanism::RsaSha256Pss, TTokenMechanism::RsaSha256Pss, true},
      {"RSA-PSS over a hash", "\x04", TTokenMechanism::RsaSha256Pss, TTokenMechanism::RsaPssOverHash, true},
  };
  const std::vector<TTokenCertificate> certs = p->SigningCertificates(token);
  ASSERT_EQ(certs.size(), 4u);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto cert = std::find_if(certs.begin(), certs.end(), [&](const TTokenCertificate& t) { return t.KeyId == c.Id; });
    ASSERT_NE(cert, certs.end());
    EXPECT_EQ(p->ChooseMechanism(token, cert->Certificate.get()), c.Chosen);
    const std::string value = p->Sign(token, c.Id, c.Used, data, pin);
    EXPECT_TRUE(Verifies(cert->Certificate.get(), data, value, c.Pss));
    EXPECT_FALSE(Verifies(cert->Certificate.get(), data + ".", value, c.Pss)) << "bound to the data";
  }
  EXPECT_EQ(CodeOf([&] { p->Sign(token, "\x07", TTokenMechanism::RsaSha256Pkcs, data, pin); }), qeNoPrivateKey);
  EXPECT_EQ(CodeOf([&] { p->Sign(token, "\x01", TTokenMechanism::RsaSha256Pkcs, data, TSecretText("0000")); }),
            qePinWrong);
  EXPECT_EQ(CodeOf([&] { p->VerifyPin(token, pin); }), 0);
}

TEST_F(Tokens, TokensMadeAndDeletedWhileLoadedAreSeen) {
  ASSERT_EQ(Hsm.MakeToken("First"), "");
  auto p = ByPath();
  EXPECT_EQ(Labels(*p), std::vector<std::string>{"First"});
  const TTokenSlot first = p->Tokens().at(0);
  ASSERT_EQ(Hsm.MakeToken("Second"), "");
  std::vector<std::string> two = Labels(*p);
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"First", "Second"}));
  ASSERT_EQ(Hsm.DeleteToken("First"), "");
  EXPECT_EQ(Labels(*p), std::vector<std::string>{"Second"});
  EXPECT_NE(CodeOf([&] { p->SigningCertificates(first); }), 0) << "a token that went away";
}

TEST_F(Tokens, ModulesComeFromP11KitAndFromPathsOnce) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  // SoftHSM2 registers itself with p11-kit (its package's module file), so
  // with SOFTHSM2_CONF pointing here p11-kit's list reaches this token.
  TPkcs11Tokens registered({}, true);
  EXPECT_EQ(Labels(registered), std::vector<std::string>{"Card"});
  // Named again by another path of the same file: still one token.
  TPkcs11Tokens both({"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so", "/nonexistent/vendor-pkcs11.so"}, true);
  EXPECT_EQ(Labels(both), std::vector<std::string>{"Card"});
  const std::vector<std::string> problems = both.LoadProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("/nonexistent/vendor-pkcs11.so"), std::string::npos) << problems[0];
  TPkcs11Tokens none({}, false);
  EXPECT_TRUE(none.Tokens().empty());
}
}  // namespace
