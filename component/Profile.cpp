/*
 * Turns JSON text into a filled TComponentProfile, or throws and returns nothing of it.
 * LoadComponentProfile reads the file and hands its text and folder to ParseComponentProfile,
 * which walks the sections of the root object in turn. There Read copies single members over the
 * defaults of the structs, Array supplies the lists and Resolve makes file paths absolute. Helpers
 * throw with the member's place in the text, and the parser puts the profile's file name in front.
 * No state is kept between calls.
 */
#include "component/Profile.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <type_traits>

#include "common/Paths.h"

namespace {
using nlohmann::json;

// Reads member `key` of `object` into `target` when present; `where` names
// the object in messages.
template <class T>
void Read(const json& object, const char* key, T& target, const std::string& where) {
  // An absent member and an explicit null are the same: `target` keeps what it held, so the
  // defaults written in the structs apply.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // bool is an integral type to C++ too, hence its exclusion. For a 32-bit int, 3000000000 fails
  // the unsigned test against 2147483647; 5.0 passes as a whole number and becomes 5, while 5.5
  // differs from its floor and is refused.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // The JSON library converts a number that does not fit without a check.
    const bool fits = it->is_number_unsigned()   ? it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max())
                      : it->is_number_integer()  ? it->get<std::int64_t>() >= std::int64_t(std::numeric_limits<T>::min()) &&
                                                       it->get<std::int64_t>() <= std::int64_t(std::numeric_limits<T>::max())
                      : it->is_number_float()    ? it->get<double>() == std::floor(it->get<double>()) &&
                                                       it->get<double>() >= double(std::numeric_limits<T>::min()) &&
                                                       it->get<double>() <= double(std::numeric_limits<T>::max())
                                                 : true;  // not a number: the type error below
    // This must come before the conversion below, which would store a changed number without an
    // error. A message reads like "monitor.width must be a whole number from -2147483648 to
    // 2147483647".
    if (!fits)
      throw std::runtime_error(where + "." + key + " must be a whole number from " +
                               std::to_string(std::numeric_limits<T>::min()) + " to " +
                               std::to_string(std::numeric_limits<T>::max()));
  }
  // The library's own exception does not know the member's full place, so it is replaced by one
  // that names it, such as "readers[1].name has the wrong type".
  try {
    target = it->get<T>();
  } catch (const json::exception&) {
    throw std::runtime_error(where + "." + key + " has the wrong type");
  }
}

// Returns a reference into `root`, which must outlive its use. An absent or null list gives the
// shared empty array, so callers loop zero times without a test of their own.
const json& Array(const json& root, const char* key) {
  static const json empty = json::array();
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return empty;
  if (!it->is_array()) throw std::runtime_error(std::string(key) + " must be an array");
  return *it;
}

void RequireObject(const json& j, const std::string& where) {
  if (!j.is_object()) throw std::runtime_error(where + " must be an object");
}

// A path of the profile resolved against its folder; `where` names the member
// in messages. It must come out absolute: the settings' rule for ".." lets a
// name with more of them than the base has pieces come out relative, which
// would then mean the current folder, whatever it is.
std::string Resolve(const std::string& base, const std::string& path, const std::string& where) {
  // An empty path means that no file is named. It stays empty, since resolving it could turn "no
  // photo" into the name of a folder; members that are required are tested for emptiness by the
  // caller.
  if (path.empty()) return path;
  std::string resolved = ResolveFileName(base, path);
  if (resolved.empty() || resolved[0] != '/')
    throw std::runtime_error(where + " \"" + path + "\" does not name a place below the profile's folder or an absolute one");
  return resolved;
}
}  // namespace

// Compares with the names SignatureLevelName gives, so reading and writing agree: "b-lt" gives
// BLT, while "B-L" matches nothing. On false `level` is untouched. A new level has to be added to
// this list as well as to the enum.
bool ParseSignatureLevel(const std::string& text, TSignatureLevel& level) {
  for (TSignatureLevel l : {TSignatureLevel::BB, TSignatureLevel::BT, TSignatureLevel::BLT, TSignatureLevel::BLTA})
    if (::strcasecmp(text.c_str(), SignatureLevelName(l)) == 0) {
      level = l;
      return true;
    }
  return false;
}

// BB is answered by the default branch, so a new level without a case of its own would be shown as
// "B-B" and could not be parsed by its own name.
const char* SignatureLevelName(TSignatureLevel level) {
  switch (level) {
    case TSignatureLevel::BT: return "B-T";
    case TSignatureLevel::BLT: return "B-LT";
    case TSignatureLevel::BLTA: return "B-LTA";
    default: return "B-B";
  }
}

TComponentProfile ParseComponentProfile(const std::string& text, const std::string& baseFolder,
                                        const std::string& defaultDataFolder) {
  // The base is normalised once, here, and the relative paths below are resolved against this one
  // form.
  const std::string base = NormalizeFolder(baseFolder);
  TComponentProfile p;
  // Set before parsing, so it stands when "dataFolder" is absent, null or an empty string.
  p.DataFolder = defaultDataFolder;
  try {
    const json root = json::parse(text);
    RequireObject(root, "the profile");
    Read(root, "version", p.Version, "profile");
    std::string dataFolder;
    Read(root, "dataFolder", dataFolder, "profile");
    if (!dataFolder.empty()) {
      p.DataFolder = ResolveFolder(base, dataFolder);
      // The same rule as in Resolve, applied to a folder: a result that is still relative would
      // depend on the current folder of the process.
      if (p.DataFolder.empty() || p.DataFolder[0] != '/')
        throw std::runtime_error("profile.dataFolder \"" + dataFolder +
                                 "\" does not name a place below the profile's folder or an absolute one");
    }
    // The optional sections follow this pattern: absent or null leaves the defaults, and a value
    // of another kind than an object is an error rather than being ignored.
    if (auto m = root.find("monitor"); m != root.end() && !m->is_null()) {
      RequireObject(*m, "monitor");
      Read(*m, "width", p.MonitorWidth, "monitor");
      Read(*m, "height", p.MonitorHeight, "monitor");
    }
    Read(root, "signerDisplay", p.SignerDisplay, "profile");
    // Counts the entries for messages and is set back to 0 before the next list. The increment
    // happens while the name is built, so the second reader is "readers[1]" even if its first
    // member fails.
    int i = 0;
    for (const json& r : Array(root, "readers")) {
      const std::string where = "readers[" + std::to_string(i++) + "]";
      RequireObject(r, where);
      TProfileReader reader;
      Read(r, "name", reader.Name, where);
      Read(r, "remote", reader.Remote, where);
      Read(r, "smartCard", reader.SmartCard, where);
      Read(r, "serviceId", reader.ServiceId, where);
      p.Readers.push_back(reader);
    }
    i = 0;
    for (const json& t : Array(root, "tablets")) {
      const std::string where = "tablets[" + std::to_string(i++) + "]";
      RequireObject(t, where);
      TProfileTablet tablet;
      Read(t, "signatureAreaWidth", tablet.SignatureAreaWidth, where);
      Read(t, "signatureAreaHeight", tablet.SignatureAreaHeight, where);
      Read(t, "vendorId", tablet.VendorId, where);
      Read(t, "productId", tablet.ProductId, where);
      Read(t, "modelAsString", tablet.ModelAsString, where);
      Read(t, "name", tablet.Name, where);
      Read(t, "maxPressure", tablet.MaxPressure, where);
      Read(t, "isExternalDevice", tablet.IsExternalDevice, where);
      Read(t, "isTabletPC", tablet.IsTabletPC, where);
      Read(t, "model", tablet.Model, where);
      Read(t, "modelId", tablet.ModelId, where);
      Read(t, "connected", tablet.Connected, where);
      p.Tablets.push_back(tablet);
    }
    i = 0;
    for (const json& c : Array(root, "certificates")) {
      const std::string where = "certificates[" + std::to_string(i++) + "]";
      RequireObject(c, where);
      TProfileCertificate cert;
      Read(c, "file", cert.File, where);
      Read(c, "reader", cert.Reader, where);
      // Has to be tested before Resolve, which lets an empty path through. "reader" may be left
      // out.
      if (cert.File.empty()) throw std::runtime_error(where + ".file is missing");
      cert.File = Resolve(base, cert.File, where + ".file");
      p.Certificates.push_back(cert);
    }
    if (auto s = root.find("signingCertificate"); s != root.end() && !s->is_null()) {
      RequireObject(*s, "signingCertificate");
      Read(*s, "name", p.SigningCertificate.Name, "signingCertificate");
      Read(*s, "password", p.SigningCertificate.Password, "signingCertificate");
    }
    std::string level;
    Read(root, "signatureLevel", level, "profile");
    // With no level given, the struct's default B-B stays. An unknown name stops the load instead
    // of falling back to a lower level than the one asked for.
    if (!level.empty() && !ParseSignatureLevel(level, p.SignatureLevel))
      throw std::runtime_error("profile.signatureLevel must be one of B-B, B-T, B-LT, B-LTA");
    if (auto t = root.find("timeStampAuthority"); t != root.end() && !t->is_null()) {
      const char* where = "timeStampAuthority";
      RequireObject(*t, where);
      TProfileTimeStampAuthority& tsa = p.TimeStampAuthority;
      Read(*t, "url", tsa.Url, where);
      Read(*t, "user", tsa.User, where);
      Read(*t, "password", tsa.Password, where);
      Read(*t, "policy", tsa.Policy, where);
      Read(*t, "caFile", tsa.CaFile, where);
      // A section that is present must name its URL, even when the level is B-B; to have no
      // authority, the section is left out or null. The "caFile" stays optional, as Resolve keeps
      // an empty path.
      if (tsa.Url.empty()) throw std::runtime_error("timeStampAuthority.url is missing");
      tsa.CaFile = Resolve(base, tsa.CaFile, "timeStampAuthority.caFile");
    }
    if (auto s = root.find("simulatedSigner"); s != root.end() && !s->is_null()) {
      RequireObject(*s, "simulatedSigner");
      // The presence of the section is the switch: "simulatedSigner": {} enables the signer with
      // no documents and no specimens.
      p.Signer.Enabled = true;
      Read(*s, "signedDocument", p.Signer.SignedDocument, "simulatedSigner");
      Read(*s, "signedDocumentFlat", p.Signer.SignedDocumentFlat, "simulatedSigner");
      p.Signer.SignedDocument = Resolve(base, p.Signer.SignedDocument, "simulatedSigner.signedDocument");
      p.Signer.SignedDocumentFlat = Resolve(base, p.Signer.SignedDocumentFlat, "simulatedSigner.signedDocumentFlat");
      i = 0;
      for (const json& sp : Array(*s, "specimens")) {
        const std::string where = "simulatedSigner.specimens[" + std::to_string(i++) + "]";
        RequireObject(sp, where);
        TSimulatedSpecimen specimen;
        Read(sp, "bitmap", specimen.Bitmap, where);
        Read(sp, "photo", specimen.Photo, where);
        // A specimen needs its bitmap, but the photo may be missing and then stays empty through
        // Resolve.
        if (specimen.Bitmap.empty()) throw std::runtime_error(where + ".bitmap is missing");
        specimen.Bitmap = Resolve(base, specimen.Bitmap, where + ".bitmap");
        specimen.Photo = Resolve(base, specimen.Photo, where + ".photo");
        p.Signer.Specimens.push_back(specimen);
      }
    }
  } catch (const json::exception& e) {
    // The library's exceptions derive from std::exception, not from std::runtime_error, so both
    // handlers are needed to give callers one type. Malformed JSON arrives here; wrong member
    // types were already converted by Read.
    throw std::runtime_error(std::string(kProfileFileName) + ": " + e.what());
  } catch (const std::runtime_error& e) {
    // Takes the errors thrown by the helpers and checks above and adds the file name, as in
    // "component-profile.json: certificates[0].file is missing".
    throw std::runtime_error(std::string(kProfileFileName) + ": " + e.what());
  }
  return p;
}

TComponentProfile LoadComponentProfile(const std::string& path,
                                       const std::string& defaultDataFolder) {
  // A missing file is a normal case and not an error; the data folder still has to be set, because
  // the struct has no default for it.
  if (!FileExists(path)) {
    TComponentProfile empty;
    empty.DataFolder = defaultDataFolder;
    return empty;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The stream is in its failed state when the file could not be opened. A file of zero bytes
  // passes this test and is then refused by the parser, since empty text is not JSON.
  if (!in) throw std::runtime_error("Cannot read " + path);
  // Relative paths in the profile count from the folder of the profile itself, not from the
  // current folder.
  return ParseComponentProfile(text.str(), ExtractFilePath(path), defaultDataFolder);
}
