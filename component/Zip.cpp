/*
 * Feeds each entry through its own memory stream into one Poco archive and returns the archive's
 * bytes.
 */
#include "component/Zip.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <sstream>

TqlxBytes ZipEntries(const std::vector<std::pair<std::string, TqlxBytes>>& entries) {
  std::ostringstream out(std::ios::binary);
  Poco::Zip::Compress zip(out, true);
  const Poco::DateTime now;
  for (const auto& [name, bytes] : entries) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    zip.addFile(in, now, Poco::Path(name, Poco::Path::PATH_UNIX));
  }
  // Writes the central directory, so it must come before the buffer is read.
  zip.close();
  const std::string s = out.str();
  return TqlxBytes(s.begin(), s.end());
}
