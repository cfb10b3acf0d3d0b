/*
 * Unpacks the first stored entry of a ZIP held in memory, or hands the input back as it came. A
 * signature test comes before any parsing; then the archive's directory is read from a string
 * stream, and the same stream is read again to unpack the chosen entry block by block.
 */
#include "bridge/ZipEntry.h"

#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <stdexcept>
#include <string>
#include <sstream>

TqlxBytes FirstZipEntryOr(const TqlxBytes& bytes, std::size_t limit) {
  // Local file headers begin with "PK\3\4"; anything else is no archive.
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K' || bytes[2] != 3 || bytes[3] != 4)
    return bytes;
  bool tooLarge = false;
  try {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    const Poco::Zip::ZipArchive archive(in);
    // The archive lists its entries by name; the first stored has the lowest offset.
    auto first = archive.headerEnd();
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
      if (first == archive.headerEnd() || it->second.getStartPos() < first->second.getStartPos())
        first = it;
    if (first == archive.headerEnd()) return bytes;
    // Parsing can leave end-of-file or fail bits set, and a failed stream would deliver nothing to
    // the entry reader.
    in.clear();
    Poco::Zip::ZipInputStream entry(in, first->second, true);
    TqlxBytes out;
    char block[65536];
    while (entry) {
      entry.read(block, sizeof block);
      out.insert(out.end(), block, block + entry.gcount());
      if (out.size() > limit) {
        // Thrown only after the try block, because the std::exception handler below would swallow
        // the error and return the archive itself.
        tooLarge = true;
        break;
      }
    }
    if (!tooLarge) return out;
  } catch (const Poco::Exception&) {
    return bytes;
  } catch (const std::exception&) {
    return bytes;
  }
  throw std::runtime_error("The archive's first entry unpacks to more than " +
                           std::to_string(limit) + " bytes");
}
