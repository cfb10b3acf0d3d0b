// PDF signing: the time to sign a 1 MiB and a 100 MiB document held in
// memory (RSA 2048, with a specimen picture), beside the SHA-256 digest of
// the same bytes (the work no signer can skip) measured in the same run, and
// the extra memory at the peak of one signing against the document's size.
// Then the long-term levels on the 1 MiB document against the loopback TSA,
// OCSP responder and CRL server of the tests: B-T and B-LT beside B-B and
// beside the round trips each adds (a time-stamp; an OCSP answer and a CRL),
// measured alone in the same run. And the token case: the same signature
// with the key on a SoftHSM2 token beside the key in memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "../ProcessMemory.h"
#include "component/LongTermSignature.h"
#include "component/PdfSigner.h"
#include "component/Pkcs11.h"
#include "component/Revocation.h"
#include "component/TimeStamp.h"
#include "support/SoftHsmTokens.h"
#include "support/TestCertificates.h"
#include "support/ValidationServer.h"

namespace {
// One page whose picture is `size` bytes of noise, so nothing compresses it.
TqlxBytes MakeDocument(std::size_t size) {
  std::string head = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& text) {
    offsets.push_back(head.size());
    head += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R >> >> >>");
  const std::string content = "q 595 0 0 842 0 0 cm /Im Do Q";
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  const std::size_t side = std::max<std::size_t>(1, std::size_t(std::sqrt(double(size) / 3)));
  const std::size_t pixels = side * side * 3;
  offsets.push_back(head.size());
  head += "5 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
          std::to_string(side) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + std::to_string(pixels) +
          " >>\nstream\n";
  TqlxBytes doc(head.begin(), head.end());
  doc.reserve(pixels + 4096);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < pixels; i += 8) {
    const std::uint64_t r = random();
    for (std::size_t k = 0; k < 8 && i + k < pixels; ++k) doc.push_back(std::uint8_t(r >> (8 * k)));
  }
  std::string tail = "\nendstream\nendobj\n";
  const std::size_t xref = doc.size() + tail.size();
  tail += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    tail += line;
  }
  tail += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  doc.insert(doc.end(), tail.begin(), tail.end());
  return doc;
}

// A 24-bit BMP specimen of 400 x 160 pixels with a dark stroke.
TqlxBytes MakeSpecimen() {
  // A row of 1200 bytes is already a multiple of four, so the rows need no padding; another width
  // might.
  const int w = 400, h = 160, stride = w * 3;
  TqlxBytes b = {'B', 'M'};
  auto u32 = [&b](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i))); };
  auto u16 = [&b](std::uint16_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
  // The headers take 14 + 40 = 54 bytes, where the pixels start, and the file comes to 54 + 192000
  // = 192054 bytes.
  u32(54 + stride * h), u32(0), u32(54), u32(40), u32(w), u32(h), u16(1), u16(24), u32(0), u32(stride * h);
  u32(0), u32(0), u32(0), u32(0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The stroke is five rows thick around a sine wave: at x = 0 the centre is row 80, so rows
      // 78 to 82 are ink.
      const bool ink = std::abs(y - 80 - int(40 * std::sin(x / 30.0))) < 3;
      for (int c = 0; c < 3; ++c) b.push_back(ink ? 20 : 255);
    }
  return b;
}

TSignerCredentials MakeSigner() { return SignerOf(MakeSelfSigned("Bench Signer", "")); }

template <class F>
double MedianSeconds(int rounds, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an odd number of rounds this is the true median, index 10 of 21, so a slow first round
  // hardly matters. At least one round is needed.
  return times[times.size() / 2];
}
}  // namespace

int main() {
  // Large buffers always get their own mapping, so the resident size shows
  // each one (glibc would otherwise keep reusing freed heap for them).
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  const TSignerCredentials signer = MakeSigner();
  TPdfSignOptions options;
  options.SigningTime = std::time(nullptr);
  options.Specimen = MakeSpecimen();

  std::printf("%-34s %12s %12s %14s\n", "document", "sign ms", "sha256 ms", "extra memory");
  std::string figures;
  for (const auto& [mib, rounds] : {std::pair{1, 21}, std::pair{100, 5}}) {
    TqlxBytes doc = MakeDocument(std::size_t(mib) << 20);
    const double docMiB = double(doc.size()) / (1 << 20);
    const double sign = MedianSeconds(rounds, [&] { SignPdf(doc, signer, options); });
    const double digest = MedianSeconds(rounds, [&] {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(doc.data(), doc.size(), md, &n, EVP_sha256(), nullptr);
    });
    const long before = StatusKb("VmRSS");
    ResetPeak();
    { const TqlxBytes out = SignPdf(doc, signer, options); }
    const double extraMiB = double(StatusKb("VmHWM") - before) / 1024;
    std::printf("%-34s %12.1f %12.1f %8.1f MiB = %.2f x\n", (std::to_string(mib) + " MiB, one page").c_str(),
                sign * 1000, digest * 1000, extraMiB, extraMiB / docMiB);
    figures += " sign_" + std::to_string(mib) + "mib_ms=" + std::to_string(int(sign * 1000 + 0.5)) + " sha256_" +
               std::to_string(mib) + "mib_ms=" + std::to_string(int(digest * 1000 + 0.5)) + " extra_memory_" +
               std::to_string(mib) + "mib_x=" + std::to_string(extraMiB / docMiB).substr(0, 4);
  }
  std::printf("extra memory: peak resident size while signing less the size before, against the document;"
              " the signed copy itself is 1 x. Goal: well below 3 x\n");

  // Tokens: the same signature made on a SoftHSM2 token (keys generated on
  // it) beside the key in memory, RSA 2048 and EC P-256, and the token's own
  // parts measured alone: one signature value (a session, login, sign,
  // logout) and the listing each "/sign" begins with (SoftHSM2 initialised
  // again to see tokens made meanwhile).
  TTempDir tokenDir;
  TSoftHsm hsm(tokenDir);
  const TRun madeKeys = Shell("cd " + tokenDir.Path() +
                              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key"
                              " -out ec.pem -subj /CN=Bench-EC -days 2 2>&1");
  if (!hsm.MakeToken("Bench Token").empty() || !hsm.AddKey("Bench Token", "01", "rsa:2048", "Bench RSA").empty() ||
      !hsm.AddKey("Bench Token", "02", "EC:prime256v1", "Bench EC").empty() || madeKeys.Status != 0) {
    std::fprintf(stderr, "the token could not be made: %s\n", madeKeys.Output.c_str());
    return 1;
  }
  TPkcs11Tokens tokens({TSoftHsm::Library()}, false);
  const TTokenSlot token = tokens.Tokens().at(0);
  std::vector<TTokenCertificate> onToken = tokens.SigningCertificates(token);
  const TSecretText pin(TSoftHsm::kPin);
  struct TKind {
    const char* Name;
    const char* Tag;  // in the figures
    TSignerCredentials Memory, Token;
    std::string KeyId;
    TTokenMechanism Mechanism;
  } kinds[2];
  kinds[0].Name = "RSA 2048";
  kinds[0].Tag = "rsa";
  kinds[0].Memory = MakeSigner();
  kinds[1].Name = "EC P-256";
  kinds[1].Tag = "ec";
  kinds[1].Memory = LoadSignerFromPemFiles(tokenDir.Path() + "ec.pem", tokenDir.Path() + "ec.key", "");
  for (std::size_t i = 0; i < 2; ++i) {
    TTokenCertificate& c = onToken.at(i);
    TKind& k = kinds[i];
    k.KeyId = c.KeyId;
    k.Mechanism = tokens.ChooseMechanism(token, c.Certificate.get());
    k.Token.Key.reset(X509_get_pubkey(c.Certificate.get()));
    k.Token.Certificate = std::move(c.Certificate);
    k.Token.Sign = [&tokens, &token, &pin, &k](std::string_view data) {
      return tokens.Sign(token, k.KeyId, k.Mechanism, data, pin);
    };
  }
  std::printf("\n%-34s %12s %12s %8s\n", "document, key", "memory ms", "token ms", "token/memory");
  options.SigningTime = std::time(nullptr);
  for (const auto& [mib, rounds] : {std::pair{1, 21}, std::pair{100, 5}}) {
    const TqlxBytes doc = MakeDocument(std::size_t(mib) << 20);
    for (const TKind& k : kinds) {
      double memory = 0, onTheToken = 0;
      // Taking turns, so that a change in the machine's load falls on both.
      std::vector<double> m, t;
      for (int round = 0; round < rounds; ++round) {
        m.push_back(MedianSeconds(1, [&] { SignPdf(doc, k.Memory, options); }));
        t.push_back(MedianSeconds(1, [&] { SignPdf(doc, k.Token, options); }));
      }
      std::sort(m.begin(), m.end());
      std::sort(t.begin(), t.end());
      memory = m[m.size() / 2];
      onTheToken = t[t.size() / 2];
      std::printf("%-34s %12.1f %12.1f %8.2f x\n", (std::to_string(mib) + " MiB, " + k.Name).c_str(), memory * 1000,
                  onTheToken * 1000, onTheToken / memory);
      char text[160];
      std::snprintf(text, sizeof text, " sign_%dmib_%s_memory_ms=%.1f sign_%dmib_%s_token_ms=%.1f", mib, k.Tag,
                    memory * 1000, mib, k.Tag, onTheToken * 1000);
      figures += text;
    }
  }
  for (const TKind& k : kinds) {
    const double value = MedianSeconds(41, [&] { tokens.Sign(token, k.KeyId, k.Mechanism, "signed attributes", pin); });
    std::printf("%-34s %12s %12.2f\n", (std::string("one token signature, ") + k.Name).c_str(), "", value * 1000);
    figures += std::string(" token_value_") + k.Tag + "_ms=" + std::to_string(value * 1000).substr(0, 5);
  }
  const double listing = MedianSeconds(41, [&] { tokens.Tokens(); });
  std::printf("%-34s %12s %12.2f\n", "listing the tokens", "", listing * 1000);
  figures += " token_listing_ms=" + std::to_string(listing * 1000).substr(0, 5);
  std::printf("token: the whole PDF signature with the key on a SoftHSM2 token. Goal: within 2 x of memory\n");

  // The long-term levels, with a signer of the test PKI (OCSP and CRL addresses).
  TTempDir dir;
  TValidationServer server(1 << 20, std::chrono::seconds(3600));
  const TTestPki pki = MakeTestPki(dir, server.Base());
  server.Use(pki);
  const TSignerCredentials pkiSigner =
      LoadSignerFromPemFiles(pki.File("rsa.chain.pem"), pki.File("rsa.key"), "");
  TLongTermSettings settings;
  settings.Tsa.Url = server.Base() + "/tsa";
  settings.Tsa.CaFile = pki.File("ca.pem");
  const TqlxBytes doc = MakeDocument(std::size_t(1) << 20);
  options.SigningTime = std::time(nullptr);  // the PKI's certificates begin now
  const TSignatureLevel levels[3] = {TSignatureLevel::BB, TSignatureLevel::BT, TSignatureLevel::BLT};
  const std::uint8_t digest[32] = {1};
  X509* issuer = pkiSigner.Chain.front().get();
  const std::vector<TX509Ptr> tsaCert = ReadCertificateFile(pki.File("tsa.pem"));
  // The five measures take turns, round after round, so that a change in the
  // machine's load falls on all of them alike.
  std::vector<std::function<void()>> work;
  for (TSignatureLevel l : levels) work.push_back([&, l] { SignPdfAtLevel(doc, pkiSigner, options, l, settings); });
  work.push_back([&] { TTimeStampClient(settings.Tsa, settings.Limits).Stamp(digest); });
  work.push_back([&] {
    TRevocationClient client(settings.Limits);
    TValidationData data;
    TPdfDssData::TVri vri;
    client.Collect(pkiSigner.Certificate.get(), {issuer}, data, vri);
    client.Collect(tsaCert.front().get(), {issuer}, data, vri);
  });
  std::vector<std::vector<double>> times(work.size());
  for (int round = 0; round < 41; ++round)
    for (std::size_t i = 0; i < work.size(); ++i) times[i].push_back(MedianSeconds(1, work[i]));
  std::vector<double> median;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    median.push_back(t[t.size() / 2]);
  }
  const double level[3] = {median[0], median[1], median[2]};
  const double stampTrip = median[3], revocationTrip = median[4];
  std::printf("\n%-34s %12s %12s %14s\n", "1 MiB, one page", "sign ms", "trips ms", "beyond ms");
  std::printf("%-34s %12.1f\n", "B-B", level[0] * 1000);
  std::printf("%-34s %12.1f %12.1f %14.1f\n", "B-T (+ a time-stamp)", level[1] * 1000, stampTrip * 1000,
              (level[1] - level[0] - stampTrip) * 1000);
  std::printf("%-34s %12.1f %12.1f %14.1f\n", "B-LT (+ an OCSP answer and a CRL)", level[2] * 1000,
              revocationTrip * 1000, (level[2] - level[1] - revocationTrip) * 1000);
  std::printf("beyond: what a level adds over the one below, less its round trips measured alone."
              " Goal: a few ms\n");
  const auto ms = [](double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds * 1000);
    return std::string(text);
  };
  figures += " bb_1mib_ms=" + ms(level[0]) + " bt_1mib_ms=" + ms(level[1]) + " blt_1mib_ms=" + ms(level[2]) +
             " tsa_trip_ms=" + ms(stampTrip) + " revocation_trips_ms=" + ms(revocationTrip);
  std::printf("[bench]%s\n", figures.c_str());
  return 0;
}
