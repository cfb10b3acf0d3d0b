#pragma once
// A temporary preview file: a new, empty file "~~XXXXXX.pdf" in the user's
// temporary folder, created atomically under a name nobody else holds, and
// removed when the object goes, on every path.
//
// Threads: one object belongs to one thread.
#include <string>

class TTempPreviewFile {
 public:
  // Throws std::runtime_error with the system's reason when no file can be made.
  TTempPreviewFile();
  ~TTempPreviewFile();
  TTempPreviewFile(const TTempPreviewFile&) = delete;
  TTempPreviewFile& operator=(const TTempPreviewFile&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};
