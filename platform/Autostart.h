#pragma once
// Start with the user's logon: XDG autostart entries "<name>.desktop". The
// user's folder ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) is
// written and deleted from; the machine's folder (/etc/xdg/autostart) is only
// read, as administrators manage it.
//
// Threads: stateless; any thread may call these.
#include <stdexcept>
#include <string>

struct TAutostartConfig {
  // Empty means $XDG_CONFIG_HOME/autostart/ (or $HOME/.config/autostart/).
  std::string UserFolder;
  std::string MachineFolder = "/etc/xdg/autostart/";
};

// An autostart entry could not be written or removed; the text says why.
class EAutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder the entries of the user (machine false) or the machine live in,
// with a trailing "/".
std::string AutostartFolder(bool machine, const TAutostartConfig& config = {});

// True when the folder holds an entry whose name, without ".desktop", equals
// `name` without regard to case; false when the folder cannot be read.
bool RunValueExists(const std::string& name, bool machine, const TAutostartConfig& config = {});

// Writes the user's entry `name` that starts the program `text` (a full path,
// one argument however it is spelt), creating the folder when missing.
// Throws EAutostartError when it cannot be written, and for the machine's
// folder, which this program never writes.
void WriteRunValue(const std::string& name, const std::string& text, bool machine,
                   const TAutostartConfig& config = {});

// Removes the user's entries named `name` (any case); none is no error.
// Throws EAutostartError for the machine's folder and when removal fails.
void DeleteRunValue(const std::string& name, bool machine, const TAutostartConfig& config = {});

// `argument` as one argument of a desktop entry's Exec key, as written in the
// file: quoted when it holds a reserved character, with the format's
// backslash escapes and "%" doubled.
std::string DesktopExecArgument(const std::string& argument);
