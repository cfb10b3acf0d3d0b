#pragma once
// Whole-file writes that never leave a half-written file behind: the bytes go
// to a new file beside the target, which is then renamed over it.
//
// Threads: stateless; concurrent writers of one path each leave a complete
// file, the last rename winning.
#include <string>
#include <sys/types.h>

// Writes `bytes` as the whole content of `path` with permission bits `mode`
// (the temporary file has them from its creation, so the content is never
// readable more widely). The folder must exist. Throws std::runtime_error
// naming the file when any step fails; the target is then unchanged.
void WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

// The whole content of a file. Throws std::runtime_error naming the file when
// it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);
