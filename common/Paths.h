#pragma once
// Path, folder and file helpers shared by the shell and the server core.
// Paths are POSIX: "/" separates, a path is absolute when it begins with "/",
// a "folder" is a path that ends with "/". Texts are UTF-8.
//
// Threads: every function is stateless and may be called from any thread
// (ExpandEnvVars reads the environment, which nobody writes while serving).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

// How many references ExpandEnvVars replaces before it gives up, so that a
// variable whose value refers to itself cannot loop for ever.
inline constexpr int kMaxEnvExpansions = 100;

// Appends "/" to a non-empty path that does not end with one; "" stays "".
std::string NormalizeFolder(const std::string& path);

// Replaces the first "%NAME%" reference (NAME: one or more non-% characters)
// with the variable's value ("" when unset), then searches again from the
// start, at most kMaxEnvExpansions times. "%%" and a lone "%" stay.
std::string ExpandEnvVars(const std::string& text);

// Turns a configured folder into an absolute folder: variables expanded, an
// absolute setting kept, a relative one appended to `base`; each ".." in the
// setting drops one trailing piece of `base` (the root counting as one piece).
std::string ResolveFolder(const std::string& base, const std::string& setting);

// ResolveFolder(base, folder part of the setting) + the setting's file name.
std::string ResolveFileName(const std::string& base, const std::string& setting);

// Creates every missing folder of the path, outermost first. False for an
// empty path or as soon as one folder cannot be created.
bool ForceFolders(const std::string& path);

// Lists the non-hidden files (no folders, no names beginning with ".") that
// match the last component of `mask` ("*" and "?", ASCII case ignored; a
// trailing ".*" also matches names without an extension, so "*.*" matches all),
// in the order the file system gives them. Each name loses its extension unless
// `extensionWanted`, and gets the folder part of the mask as written in front
// when `folderWanted`. `list` (may be null) is cleared first. Returns the count.
int ListFiles(const std::string& mask, std::vector<std::string>* list, bool folderWanted,
              bool extensionWanted);

// $QUILLORA_DATA_DIR, or /tmp, as a folder; not created.
std::string GetCommonAppDataFolder();
// $QUILLORA_SHARE_DIR, or /usr/local/share, as a folder; created when missing,
// "" when it cannot be created.
std::string GetCommonFilesFolder();
// The XDG base directories of the user, as folders (not created): the
// variable when it holds an absolute path (a relative one is ignored, as the
// rules say), else the default below the home folder ($HOME, else the
// account's): ~/.config, ~/.local/share, ~/.local/state.
std::string XdgConfigHome();
std::string XdgDataHome();
std::string XdgStateHome();
// The user's home folder with a trailing "/": $HOME, else the account's.
std::string HomeFolder();

// ForceFolders with mode 0700 for each folder it makes (folders that exist
// keep theirs). errno tells why when it returns false.
bool ForcePrivateFolders(const std::string& path);

// $TMPDIR, or /tmp, as a folder.
std::string GetTempFolder();

// Removes every " * / : < > ? \ | from the text; all other bytes stay.
std::string RemoveInvalidFileNameChars(const std::string& text);

// Login name of the effective user; `def` when the system knows no name.
std::string GetWindowsUserName(const std::string& def);

// Last-write time of the file, truncated to whole even seconds (the two-second
// resolution of the DOS date-time format); nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> FileTime(const std::string& path);
// The same from a file's status already read.
std::chrono::system_clock::time_point FileTimeOf(const struct stat& st);

// Extension of the name part, from its last "." with the dot; "" when none.
std::string ExtractFileExt(const std::string& path);
// The part after the last "/" (the whole path when there is none).
std::string ExtractFileName(const std::string& path);
// The part up to and including the last "/"; "" when there is none.
std::string ExtractFilePath(const std::string& path);

// True when the path names a regular file (symbolic links followed).
bool FileExists(const std::string& path);
// True when the path names a folder (symbolic links followed).
bool DirectoryExists(const std::string& path);
