#pragma once
// Where the program finds its files and where it keeps what it writes.
//
// Portable: a "Setting.ini" lies beside the executable (a program folder such
// as dist/ or the tests'). Everything is found in and written to that folder,
// as it always was.
//
// Installed (a package): the executable's folder holds no settings. The
// program's own files are read-only: the administrator's settings and
// machine profile in <sysconfdir>/quillora-http/, the translations in
// <datadir>/quillora-http/, the modules in <libdir>/quillora-http/, each
// found relative to the executable (so an unpacked package works where it
// lies) and else at the place the build was configured for. What the program
// writes is the user's own, after the XDG base directories: the settings the
// window changes in $XDG_CONFIG_HOME/quillora-http/Setting.ini (read over the
// administrator's), the local certificate set, static files and uploads
// below $XDG_DATA_HOME/quillora-http/, the logs in
// $XDG_STATE_HOME/quillora-http/log/.
//
// Threads: made once by the entry on the main thread; constant afterwards.
#include <string>

inline constexpr const char* kPackageName = "quillora-http";

struct TProgramLayout {
  bool Installed = false;
  std::string ProgramFolder;     // the executable's folder, with a trailing "/"
  std::string MainRoot;          // relative folders of the settings resolve here
  std::string SettingsFile;      // "Setting.ini" read (portable: also written)
  std::string UserSettingsFile;  // installed: read over SettingsFile, written; "" when portable
  std::string ProfileFile;       // the component's "component-profile.json"
  std::string LogFolder;         // PathLog when the settings name none; "" keeps "log"
  std::string LangFile;          // the translation file, read when it exists
  std::string ModuleFolder;      // where module files lie, for a program that carries none
  // Portable: the user's own folder for the local certificate set, where the
  // program folder's belongs to another account; "" when installed (the main
  // root is the user's own already).
  std::string PersonalCertFolder;
  // Installed: the program's own pages (the playground and the
  // demonstration's document), read-only; "" when portable.
  std::string SharedFilesFolder;
  // Installed: the icon themes' folder beside the program's shared files
  // (where the package put the tray's icons); "" when portable.
  std::string IconsFolder;
};

// The layout of the program in `programFolder` (with a trailing "/").
TProgramLayout PortableLayout(const std::string& programFolder);
TProgramLayout InstalledLayout(const std::string& programFolder);
// Portable when a "Setting.ini" is beside the executable, else installed.
TProgramLayout DetectLayout(const std::string& programFolder);

// Makes the folders an installed layout writes into (mode 0700): MainRoot and
// LogFolder. Throws std::runtime_error naming the folder and the reason.
void PrepareUserFolders(const TProgramLayout& layout);

// Installed: puts the program's own pages into the user's files folder
// `filesDir`, where the user's server serves them beside the user's own files
// and uploads: each file of SharedFilesFolder that is missing there is copied,
// and the playground page (known by its title) is also replaced when it is
// another version's. A file of another kind the user put there stays, and a
// files folder of another account (an administrator's) is left alone. The
// playground names the user's own demonstration PKCS#12 file, MainRoot +
// "demo/demo-signer.p12" (password "demo"), made with a fresh key when
// missing. Returns a line for each thing that could not be done ("" when
// all went well): the start goes on without it. Portable: nothing
// (tools/prepare-program lays out the program folder).
std::string PrepareUserPages(const TProgramLayout& layout, const std::string& filesDir);

// The install folders the build was configured for: each relative to the
// program's folder and absolute.
struct TInstallFolders {
  const char* SysConfRelative;
  const char* SysConf;
  const char* DataRelative;
  const char* Data;
  const char* ModuleRelative;
  const char* Module;
};
const TInstallFolders& ConfiguredInstallFolders();

// The version the program was built as ("1.0.0").
const char* ProgramVersion();
