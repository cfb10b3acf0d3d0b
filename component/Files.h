#pragma once
// Small file helpers of the built-in component.
//
// Threads: stateless.
#include <string>
#include <sys/types.h>

#include "Imports/qlx_TLB.h"

// The whole file; throws EOleException naming the file when it cannot be read.
TqlxBytes ReadFileBytes(const std::string& path);
// Writes the whole file through a new file beside it renamed over the target,
// created with `mode` from the start. Throws EOleException naming the file.
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);
// Creates the folder and its parents; the ones it makes get `mode`. Throws
// EOleException naming the folder.
void MakeFolders(const std::string& folder, mode_t mode);
// $XDG_DATA_HOME (or ~/.local/share) + "Quillora/component/".
std::string DefaultComponentDataFolder();
