#include "app/ProgramLayout.h"

#include <filesystem>
#include <stdexcept>

#include "common/Paths.h"
#include "common/SystemError.h"

#ifndef QL_VERSION
#define QL_VERSION "0"
#endif
// Install folders, relative to the executable's and as configured.
#ifndef QL_REL_SYSCONFDIR
#define QL_REL_SYSCONFDIR "../../etc/quillora-http"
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
  const std::string etc = InstallFolder(l.ProgramFolder, QL_REL_SYSCONFDIR, QL_FULL_SYSCONFDIR);
  const std::string share = InstallFolder(l.ProgramFolder, QL_REL_DATADIR, QL_FULL_DATADIR);
  l.MainRoot = XdgDataHome() + kPackageName + "/";
  l.SettingsFile = etc + "Setting.ini";
  l.UserSettingsFile = XdgConfigHome() + kPackageName + "/Setting.ini";
  l.ProfileFile = etc + "component-profile.json";
  l.LogFolder = XdgStateHome() + kPackageName + "/log/";
  l.LangFile = share + "qllang.sib";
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
