#pragma once
// The built-in component's machine profile: what it reports as its version,
// monitor, readers, tablets and device certificates, where it keeps its data,
// and an optional simulated signer. Read once from "component-profile.json"
// beside "Setting.ini"; a missing file gives an empty machine.
//
// Threads: a loaded profile is constant and may be read from any thread.
#include <string>
#include <vector>

inline constexpr const char* kProfileFileName = "component-profile.json";
inline constexpr const char* kDefaultVersion = "Quillora built-in component 1.0";
// The reader under which the managed certificates appear.
inline constexpr const char* kManagedReaderName = "Managed certificates";

struct TProfileReader {
  std::string Name;
  bool Remote = false;
  bool SmartCard = false;
  std::string ServiceId;
};

struct TProfileTablet {
  int SignatureAreaWidth = 0, SignatureAreaHeight = 0, VendorId = 0, ProductId = 0;
  std::string ModelAsString, Name;
  int MaxPressure = 0;
  bool IsExternalDevice = false, IsTabletPC = false;
  int Model = 0;
  std::string ModelId;
  bool Connected = true;
};

// A certificate the machine's devices hold (PEM or DER file, absolute path).
struct TProfileCertificate {
  std::string File;
  std::string Reader;
};

struct TSimulatedSpecimen {
  std::string Bitmap;  // absolute path of a BMP
  std::string Photo;   // absolute path of a JPEG; empty: no photo
};

// Declared for demonstrations and tests: Execute then "signs" by taking these
// files as its results. Paths are absolute; an empty one gives no such item.
struct TSimulatedSigner {
  bool Enabled = false;
  std::string SignedDocument;
  std::string SignedDocumentFlat;
  std::vector<TSimulatedSpecimen> Specimens;
};

// The managed certificate Execute signs with when the sign options name none.
// A password kept here sits in the profile file as plain text: meant for
// kiosks and tests whose key password is no secret from the machine's user.
struct TProfileSigningCertificate {
  std::string Name;  // the certificate's common name; empty: none
  std::string Password;
};

// The levels of a PAdES baseline signature, each building on the one before:
// B-T adds a trusted time-stamp of the signature, B-LT the certificates and
// revocation answers that validate it (the /DSS), B-LTA a document time-stamp
// over all of that.
enum class TSignatureLevel { BB, BT, BLT, BLTA };
// "B-B", "B-T", "B-LT", "B-LTA" (any letter case); false for anything else.
bool ParseSignatureLevel(const std::string& text, TSignatureLevel& level);
const char* SignatureLevelName(TSignatureLevel level);

// The RFC 3161 time-stamp authority of B-T and above. The password, like the
// signing certificate's, sits in the profile as plain text; it goes out only
// in the request's Authorization header and never into a message.
struct TProfileTimeStampAuthority {
  std::string Url;                 // http(s); empty: none, B-T is refused
  std::string User, Password;      // HTTP basic authentication when User is set
  std::string Policy;              // the policy OID asked for; empty: the TSA's own
  // PEM certificates that anchor the TSA's chain besides the system's
  // authorities (absolute path; empty: the system's only).
  std::string CaFile;
};

struct TComponentProfile {
  std::string Version = kDefaultVersion;
  int MonitorWidth = 0, MonitorHeight = 0;
  // A signer display (a secondary monitor or a tablet's screen) that slide
  // shows play on and that the monitor commands switch; without it both are
  // refused.
  bool SignerDisplay = false;
  std::string DataFolder;  // absolute folder with a trailing "/"
  std::vector<TProfileReader> Readers;
  std::vector<TProfileTablet> Tablets;
  std::vector<TProfileCertificate> Certificates;
  TSimulatedSigner Signer;
  TProfileSigningCertificate SigningCertificate;
  // The level "/sign" makes when its options name none.
  TSignatureLevel SignatureLevel = TSignatureLevel::BB;
  TProfileTimeStampAuthority TimeStampAuthority;
};

// Parses the profile text; relative paths are resolved against `baseFolder`.
// A missing "dataFolder" gives `defaultDataFolder`. Throws std::runtime_error
// naming the profile and the offending member for malformed JSON or a member
// of the wrong type.
TComponentProfile ParseComponentProfile(const std::string& text, const std::string& baseFolder,
                                        const std::string& defaultDataFolder);
// Reads `path`; a missing file gives the empty machine. Throws as above, and
// when the file exists but cannot be read.
TComponentProfile LoadComponentProfile(const std::string& path,
                                       const std::string& defaultDataFolder);
