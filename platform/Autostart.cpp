/*
 * Manages a program's start at login as a .desktop file in the user's autostart folder, named
 * after the given value. AutostartFolder settles the folder for the other functions, and Entries
 * finds matching files in it whatever the case of their name. Writing and deleting refuse the
 * machine's folder before touching the disk, while the existence check may look in it.
 */
#include "platform/Autostart.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

namespace {
const std::string kSuffix = ".desktop";

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw EAutostartError("The user's home folder is not known");
}

// The entries of the folder that carry `name` in any case.
std::vector<fs::path> Entries(const std::string& folder, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing or unreadable folder sets ec and gives no entries rather than an exception.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The equal length makes the offset below valid; the suffix must match exactly, and only the
    // name ignores case.
    if (file.size() != name.size() + kSuffix.size()) continue;
    if (file.compare(name.size(), kSuffix.size(), kSuffix) != 0) continue;
    if (::strncasecmp(file.c_str(), name.c_str(), name.size()) == 0) out.push_back(it->path());
  }
  return out;
}

void RefuseMachine(bool machine, const TAutostartConfig& config) {
  if (machine)
    throw EAutostartError("The machine's autostart entries are only read; \"" +
                          AutostartFolder(true, config) + "\" is left to the administrator");
}
}  // namespace

std::string AutostartFolder(bool machine, const TAutostartConfig& config) {
  if (machine) return WithSlash(config.MachineFolder);
  if (!config.UserFolder.empty()) return WithSlash(config.UserFolder);
  // XDG base-directory rule: a relative $XDG_CONFIG_HOME is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    return WithSlash(x) + "autostart/";
  return WithSlash(HomeFolder()) + ".config/autostart/";
}

bool RunValueExists(const std::string& name, bool machine, const TAutostartConfig& config) {
  try {
    return !Entries(AutostartFolder(machine, config), name).empty();
  } catch (const EAutostartError&) {
    // An unknown home folder counts as no entry here; writing and deleting let the same error
    // through.
    return false;
  }
}

std::string DesktopExecArgument(const std::string& argument) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  if (quote) {
    out += '"';
    for (char c : argument) {
      // Inside quotes the four characters below take a backslash; the file's
      // own string escaping then doubles every backslash.
      if (c == '"' || c == '`' || c == '$') out += "\\\\";
      // Three here and the character itself make four: file unescaping leaves two, and unquoting
      // leaves one.
      if (c == '\\') out += "\\\\\\";
      out += c;
      // A single % would start a field code such as %f, so 100% is written as 100%%.
      if (c == '%') out += '%';
    }
    out += '"';
  } else {
    for (char c : argument) {
      out += c;
      if (c == '%') out += '%';
    }
  }
  return out;
}

void WriteRunValue(const std::string& name, const std::string& text, bool machine,
                   const TAutostartConfig& config) {
  RefuseMachine(machine, config);
  const std::string folder = AutostartFolder(false, config);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw EAutostartError("Cannot create \"" + folder + "\": " + ec.message());
  // A differently cased entry of the same name would start the program twice.
  for (const auto& old : Entries(folder, name))
    if (old.filename().string() != name + kSuffix) fs::remove(old, ec);
  // The text becomes one argument: a program path with spaces stays whole, but parameters after it
  // would be quoted along with it.
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillora HTTP Local Server\n"
      "Exec=" + DesktopExecArgument(text) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  try {
    // An entry of the same name is replaced in one step. The handler turns write failures into the
    // exception type the other failures here use.
    WriteFileAtomically(folder + name + kSuffix, entry, 0644);
  } catch (const std::exception& e) {
    throw EAutostartError(e.what());
  }
}

void DeleteRunValue(const std::string& name, bool machine, const TAutostartConfig& config) {
  RefuseMachine(machine, config);
  // Entries returns a finished list, so removal does not disturb a running directory scan. No
  // match means nothing to do and no error.
  for (const auto& old : Entries(AutostartFolder(false, config), name)) {
    std::error_code ec;
    fs::remove(old, ec);
    if (ec) throw EAutostartError("Cannot remove \"" + old.string() + "\": " + ec.message());
  }
}
