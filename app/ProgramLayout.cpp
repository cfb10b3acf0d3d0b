/*
 * Decides which folders and files the program uses, then fills the user's own folders.
 * DetectLayout looks for a settings file beside the executable and passes on to one of two
 * builders, which share InstallFolder to choose between a relocated tree and the configured place.
 * The resulting TProgramLayout is plain data. PrepareUserFolders and PrepareUserPages act on it
 * and do nothing for a portable one: the first throws when a folder cannot be made, the second
 * collects its failures as text so that a start can go on.
 */
#include "app/ProgramLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "certs/CertificateGenerator.h"
#include "common/Paths.h"
#include "common/SystemError.h"
#include "platform/AtomicFile.h"

#ifndef QL_VERSION
#define QL_VERSION "0"
#endif
// Install folders, relative to the executable's and as configured.
#ifndef QL_REL_SYSCONFDIR
#define QL_REL_SYSCONFDIR "../../etc/quillora-http"
// The test above looks at the first name alone, so a build defines all six macros or none of them.
#define QL_FULL_SYSCONFDIR "/etc/quillora-http"
#define QL_REL_DATADIR "../share/quillora-http"
#define QL_FULL_DATADIR "/usr/share/quillora-http"
#define QL_REL_MODULEDIR "../lib/quillora-http"
#define QL_FULL_MODULEDIR "/usr/lib/quillora-http"
#endif

namespace {

// The folder relative to the program's when it exists there (an unpacked or
// relocated tree), else the configured one.
std::string InstallFolder(const std::string& programFolder, const char* relative, const char* full) {
  // The folder must end in "/", as the two parts are simply joined: "/opt/q/bin/" with
  // "../share/quillora-http" gives "/opt/q/share/quillora-http". The ".." is removed from the text
  // alone, without following links.
  const std::string near =
      std::filesystem::path(programFolder + relative).lexically_normal().string();
  return NormalizeFolder(DirectoryExists(near) ? near : std::string(full));
}

}  // namespace

const char* ProgramVersion() { return QL_VERSION; }

const TInstallFolders& ConfiguredInstallFolders() {
  static const TInstallFolders folders{QL_REL_SYSCONFDIR, QL_FULL_SYSCONFDIR, QL_REL_DATADIR,
                                       QL_FULL_DATADIR,   QL_REL_MODULEDIR,   QL_FULL_MODULEDIR};
  return folders;
}

// UserSettingsFile, LogFolder, SharedFilesFolder and IconsFolder keep their empty defaults here,
// and later code takes an empty path as "not used". LangFile stays empty too when there is no
// common files folder.
TProgramLayout PortableLayout(const std::string& programFolder) {
  TProgramLayout l;
  l.ProgramFolder = NormalizeFolder(programFolder);
  l.MainRoot = l.ProgramFolder;
  l.SettingsFile = l.ProgramFolder + "Setting.ini";
  l.ProfileFile = l.ProgramFolder + "component-profile.json";
  const std::string common = GetCommonFilesFolder();
  if (!common.empty()) l.LangFile = common + "Quillora/Lang/qllang.sib";
  l.ModuleFolder = InstallFolder(l.ProgramFolder, QL_REL_MODULEDIR, QL_FULL_MODULEDIR);
  l.PersonalCertFolder = XdgDataHome() + kPackageName + "/certs/";
  return l;
}

TProgramLayout InstalledLayout(const std::string& programFolder) {
  TProgramLayout l;
  l.Installed = true;
  l.ProgramFolder = NormalizeFolder(programFolder);
  // Each folder is looked for by itself, so a tree that carries only some of them takes the others
  // from the configured places.
  const std::string etc = InstallFolder(l.ProgramFolder, QL_REL_SYSCONFDIR, QL_FULL_SYSCONFDIR);
  const std::string share = InstallFolder(l.ProgramFolder, QL_REL_DATADIR, QL_FULL_DATADIR);
  l.MainRoot = XdgDataHome() + kPackageName + "/";
  l.SettingsFile = etc + "Setting.ini";
  l.UserSettingsFile = XdgConfigHome() + kPackageName + "/Setting.ini";
  l.ProfileFile = etc + "component-profile.json";
  l.LogFolder = XdgStateHome() + kPackageName + "/log/";
  l.LangFile = share + "qllang.sib";
  l.SharedFilesFolder = share + "files/";
  // The icon themes lie beside the program's shared folder, not in it:
  // "/usr/share/quillora-http/../icons" becomes "/usr/share/icons". The field is set only when
  // that folder exists.
  const std::string icons = std::filesystem::path(share + "../icons").lexically_normal().string() + "/";
  if (DirectoryExists(icons)) l.IconsFolder = icons;
  l.ModuleFolder = InstallFolder(l.ProgramFolder, QL_REL_MODULEDIR, QL_FULL_MODULEDIR);
  return l;
}

TProgramLayout DetectLayout(const std::string& programFolder) {
  const std::string folder = NormalizeFolder(programFolder);
  return FileExists(folder + "Setting.ini") ? PortableLayout(folder) : InstalledLayout(folder);
}

void PrepareUserFolders(const TProgramLayout& layout) {
  if (!layout.Installed) return;
  for (const std::string& folder : {layout.MainRoot, layout.LogFolder}) {
    if (!ForcePrivateFolders(folder))
      throw std::runtime_error("Cannot create the folder \"" + folder + "\": " + SystemErrorText(errno));
  }
}

namespace {

constexpr const char* kPlaygroundTitle = "<title>Quillora HTTP Local Server: playground</title>";
constexpr const char* kDemoPkcs12Mark = "@DEMO_PKCS12@";
constexpr const char* kDemoPassword = "demo";

// Works through the text once, character by character, so the "&" of an entity just written is not
// escaped again: a&"b becomes a&amp;&quot;b.
std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A folder that exists keeps its mode; only a missing one is made private.
void MakeFolderOf(const std::string& file) {
  const std::string folder = ExtractFilePath(file);
  if (!DirectoryExists(folder) && !ForcePrivateFolders(folder))
    throw std::runtime_error("Cannot create the folder \"" + folder + "\": " + SystemErrorText(errno));
}

}  // namespace

std::string PrepareUserPages(const TProgramLayout& layout, const std::string& filesDir) {
  if (!layout.Installed || !DirectoryExists(layout.SharedFilesFolder)) return "";
  // Another account's folder (pages an administrator provides) is not the
  // user's to write.
  struct stat st {};
  // A files folder that does not exist yet fails the stat and passes this test: MakeFolderOf
  // creates it with the first page.
  if (::stat(filesDir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return "";
  std::string notes;
  const std::string pkcs12 = layout.MainRoot + "demo/demo-signer.p12";
  try {
    // An existing file is kept, so its key stays the same from one start to the next. Mode 0600,
    // because it holds a private key.
    if (!FileExists(pkcs12)) {
      MakeFolderOf(pkcs12);
      WriteFileAtomically(pkcs12, GenerateDemoSignerPkcs12(kDemoPassword), 0600);
    }
  } catch (const std::exception& e) {
    notes += std::string("no demonstration certificate: ") + e.what() + "\n";
  }
  namespace fs = std::filesystem;
  const fs::path shared(layout.SharedFilesFolder);
  std::error_code ec;
  // The error_code forms keep a folder that cannot be read from throwing: the walk ends and the
  // reason becomes a note below.
  for (fs::recursive_directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::error_code unused;
    // The path below the shared folder is kept, so "files/a/b.html" there goes to "a/b.html" in
    // the user's folder.
    const std::string target = NormalizeFolder(filesDir) + fs::relative(it->path(), shared, unused).string();
    try {
      std::string page = ReadWholeFile(it->path().string());
      const bool playground = page.find(kPlaygroundTitle) != std::string::npos;
      if (playground) {
        const std::string path = HtmlEscaped(pkcs12);
        // The search goes on behind the inserted path, so a path that itself contains the mark
        // cannot make the loop run for ever.
        for (std::size_t at = 0; (at = page.find(kDemoPkcs12Mark, at)) != std::string::npos; at += path.size())
          page.replace(at, std::char_traits<char>::length(kDemoPkcs12Mark), path);
      }
      // Both sides are compared after the mark was filled in, so a current copy equals `page` and
      // is not written again. A playground whose demonstration path has changed differs and is
      // replaced, while a file without the title is taken as the user's own and stays.
      if (FileExists(target)) {
        if (!playground) continue;
        const std::string mine = ReadWholeFile(target);
        if (mine == page || mine.find(kPlaygroundTitle) == std::string::npos) continue;
      }
      MakeFolderOf(target);
      WriteFileAtomically(target, page, 0644);
    } catch (const std::exception& e) {
      notes += std::string("the page is not put in place: ") + e.what() + "\n";
    }
  }
  if (ec) notes += "the program's pages in " + layout.SharedFilesFolder + " cannot be read: " + ec.message() + "\n";
  return notes;
}
