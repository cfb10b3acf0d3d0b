/*
 * Drives softhsm2-util, pkcs11-tool and openssl through Shell to build tokens with keys and
 * certificates. The constructor must come first, since it writes the configuration and the CA that
 * the other calls use; MakeToken then creates the token that AddKey and AddCertificate log in to.
 * AddKey generates a pair on the token, rebuilds its public key as PEM, has the CA certify it and
 * writes the certificate back under the same id. Intermediate files are named after label and id,
 * and a failing step returns the tool's output.
 */
#include "support/SoftHsmTokens.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <unistd.h>

// Under AddressSanitizer: SoftHSM2 and its crypto back end are built without
// frame pointers, so leak reports need the slow unwinder to reach the frames
// that tools/lsan.supp names (what SoftHSM2 keeps for the process's life).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {
// A label as a part of file names (the shell commands take them unquoted).
std::string FilePart(std::string s) {
  // Letters and digits stay and other bytes become "_": "My token" gives "My_token". Labels that
  // differ only in such characters share file names.
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// Makes one shell word of any text: a single quote closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

TSoftHsm::TSoftHsm(const TTempDir& dir) : FFolder(dir.Path() + "softhsm/") {
  // Writing the placeholder creates the tokens folder, which has to exist before SoftHSM2 opens
  // its store.
  dir.Write("softhsm/tokens/.keep", "");
  dir.Write("softhsm/softhsm2.conf", "directories.tokendir = " + FFolder +
                                         "tokens/\nobjectstore.backend = file\nlog.level = ERROR\n"
                                         "slots.removable = false\n");
  ::setenv("SOFTHSM2_CONF", Conf().c_str(), 1);
  // The CA key is left without a passphrase because AddKey signs with it from a script that cannot
  // answer a prompt.
  const TRun ca = Shell("cd " + FFolder +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
                        " -subj '/CN=Token Test CA' -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
  if (ca.Status != 0) ADD_FAILURE() << ca.Output;
}

std::string TSoftHsm::Library() { return "/usr/lib/softhsm/libsofthsm2.so"; }

std::string TSoftHsm::ForwardModule() { return std::string(QL_TEST_BINARY_DIR) + "/tests/modules/pkcs11_forward.so"; }

// Uses SoftHSM2's own module, not the forwarding one, and picks the token by label. Callers quote
// whatever they put into args.
TRun TSoftHsm::Tool(const std::string& label, const std::string& args) const {
  return Shell("SOFTHSM2_CONF=" + Conf() + " pkcs11-tool --module " + Library() + " --token-label " + Quote(label) +
               " " + args + " 2>&1");
}

std::string TSoftHsm::MakeToken(const std::string& label, const std::string& pin) {
  const TRun r = Shell("SOFTHSM2_CONF=" + Conf() + " softhsm2-util --init-token --free --label " + Quote(label) +
                       " --pin " + Quote(pin) + " --so-pin " + kSoPin + " 2>&1");
  return r.Status == 0 ? "" : r.Output;
}

std::string TSoftHsm::DeleteToken(const std::string& label) {
  const TRun r = Shell("SOFTHSM2_CONF=" + Conf() + " softhsm2-util --delete-token --token " + Quote(label) + " 2>&1");
  return r.Status == 0 ? "" : r.Output;
}

std::string TSoftHsm::CertificateFile(const std::string& label, const std::string& idHex) const {
  return FFolder + FilePart(label) + "-" + idHex + ".pem";
}

std::string TSoftHsm::AddKey(const std::string& label, const std::string& idHex, const std::string& keyType,
                             const std::string& commonName, const std::string& extensions, bool pss) {
  // Common stem of the files of this key: label "My token" and id "01" give "My_token-01" in the
  // folder.
  const std::string base = FFolder + FilePart(label) + "-" + idHex;
  TRun r = Tool(label, "--login --pin " + std::string(kPin) + " --keypairgen --key-type " + keyType + " --id " +
                           idHex + " --label " + Quote(commonName) + " --usage-sign");
  if (r.Status != 0) return r.Output;
  std::string pub = base + ".pub.pem";
  if (keyType.rfind("EC:", 0) == 0) {
    // pkcs11-tool cannot turn every curve's point into a key file: the
    // public key is built here from the point and the curve it lists.
    r = Tool(label, "-O --type pubkey");
    // The listing holds every public key: the block whose ID line is ours.
    std::size_t at = std::string::npos;
    // Walks the listing block by block, each reaching to the next heading or the end of the text.
    // After the last block next is npos, which ends the loop.
    for (std::size_t block = r.Output.find("Public Key Object"); block != std::string::npos;) {
      const std::size_t next = r.Output.find("Public Key Object", block + 1);
      const std::string text = r.Output.substr(block, next == std::string::npos ? std::string::npos : next - block);
      if (text.find("ID:         " + idHex + "\n") != std::string::npos) at = block + text.find("EC_POINT:");
      block = next;
    }
    // at is still npos when no block carries the id; the listing itself is then returned as the
    // error text.
    if (r.Status != 0 || at == std::string::npos) return r.Output;
    // Skips the nine characters of "EC_POINT:", then the padding, and cuts at the line's end to
    // leave bare hex digits.
    std::string point = r.Output.substr(at + 9);
    point = point.substr(point.find_first_not_of(' '));
    point = point.substr(0, point.find('\n'));
    // Without the OCTET STRING's tag and length (long form past 127 bytes).
    const int lengthByte = std::stoi(point.substr(2, 2), nullptr, 16);
    // Two hex digits make a byte. A P-256 point starts 0441: 0x41 has no high bit, so 4 digits go.
    // A P-521 point starts 048185: 0x81 announces one more length byte, so 6 digits go.
    point = point.substr(4 + (lengthByte & 0x80 ? 2 * (lengthByte & 0x7f) : 0));
    // Has openssl assemble a SubjectPublicKeyInfo from the curve's OID and the point; keyType
    // without its "EC:" is the curve name, so "EC:secp384r1" gives secp384r1.
    r = Shell("cd " + FFolder + " && printf 'asn1=SEQUENCE:spki\\n[spki]\\nalg=SEQUENCE:alg\\n"
              "key=FORMAT:HEX,BITSTRING:" + point + "\\n[alg]\\noid=OID:id-ecPublicKey\\ncurve=OID:" +
              keyType.substr(3) + "\\n' > ec.cnf && openssl asn1parse -genconf ec.cnf -noout -out " + base +
              ".pub.der && openssl pkey -pubin -inform DER -in " + base + ".pub.der -out " + pub + " 2>&1");
  } else {
    r = Tool(label, "--read-object --type pubkey --id " + idHex + " -o " + base + ".pub.der");
    if (r.Status != 0) return r.Output;
    r = Shell("openssl pkey -pubin -inform DER -in " + base + ".pub.der -out " + pub + " 2>&1");
  }
  if (r.Status != 0) return r.Output;
  // Only the algorithm identifier around the public key changes; the key on the token stays as
  // generated. pub then names the rewrapped file, so the certificate below is issued for that
  // form.
  if (pss) {
    // The same key under the RSASSA-PSS identifier, without parameters.
    r = Shell("cd " + FFolder + " && key=$(openssl rsa -pubin -in " + pub +
              " -RSAPublicKey_out -outform DER | od -An -v -tx1 | tr -d ' \\n')"
              " && printf 'asn1=SEQUENCE:spki\\n[spki]\\nalg=SEQUENCE:alg\\nkey=FORMAT:HEX,BITSTRING:%s\\n"
              "[alg]\\noid=OID:rsassaPss\\n' $key > pss.cnf && openssl asn1parse -genconf pss.cnf -noout -out " +
              base + ".pss.der && openssl pkey -pubin -inform DER -in " + base + ".pss.der -out " + base +
              ".pss.pem 2>&1");
    if (r.Status != 0) return r.Output;
    pub = base + ".pss.pem";
  }
  const std::string ext = base + ".ext";
  // The private key stays on the token, so no signed request is made: -force_pubkey places the
  // public key directly into a certificate that the CA signs. The serial is the id followed by the
  // last digits of the process id, read as hex: id 01 in process 12345 gives 0x01345.
  r = Shell("printf '%s' " + Quote(extensions) + " > " + ext + " && openssl x509 -new -force_pubkey " + pub +
            " -subj " + Quote("/CN=" + commonName) + " -CA " + CaFile() + " -CAkey " + FFolder +
            "ca.key -set_serial 0x" + idHex + std::to_string(::getpid() % 1000) + " -days 30 -extfile " + ext +
            " -out " + base + ".pem 2>&1 && openssl x509 -in " + base + ".pem -outform DER -out " + base +
            ".der 2>&1");
  if (r.Status != 0) return r.Output;
  // Storing the certificate under the key's id is what lets PKCS#11 clients pair the two.
  r = Tool(label, "--login --pin " + std::string(kPin) + " --write-object " + base + ".der --type cert --id " +
                      idHex + " --label " + Quote(commonName));
  return r.Status == 0 ? "" : r.Output;
}

std::string TSoftHsm::AddCertificate(const std::string& label, const std::string& idHex,
                                     const std::string& pemFile) {
  // The ".only.der" ending keeps this file apart from the ".der" that AddKey writes for the same
  // label and id.
  const std::string der = FFolder + FilePart(label) + "-" + idHex + ".only.der";
  TRun r = Shell("openssl x509 -in " + pemFile + " -outform DER -out " + der + " 2>&1");
  if (r.Status != 0) return r.Output;
  r = Tool(label, "--login --pin " + std::string(kPin) + " --write-object " + der + " --type cert --id " + idHex +
                      " --label certificate-" + idHex);
  return r.Status == 0 ? "" : r.Output;
}
