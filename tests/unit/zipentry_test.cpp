// The first entry of a posted archive, and the bound on what it may unpack to.
#include <gtest/gtest.h>

#include <sstream>

#include <Poco/DateTime.h>
#include <Poco/Zip/Compress.h>

#include "bridge/ZipEntry.h"

namespace {
// Builds an archive in memory with the entries in the order given.
TqlxBytes Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::ostringstream out;
  Poco::Zip::Compress zip(out, true);
  for (const auto& [name, text] : entries) {
    std::istringstream in(text);
    zip.addFile(in, Poco::DateTime(), name);
  }
  // Closing writes the archive's central directory, so it must come before the bytes are taken.
  zip.close();
  const std::string s = out.str();
  return TqlxBytes(s.begin(), s.end());
}
TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }
}  // namespace

TEST(ZipEntry, FirstStoredEntryStandsForTheArchive) {
  const std::string big(100000, 'a');
  // The names are in reverse alphabetical order, so picking by name instead of by position would
  // return "other".
  const TqlxBytes archive = Zip({{"z-settings.xml", big}, {"a-other.xml", "other"}});
  EXPECT_EQ(FirstZipEntryOr(archive), Bytes(big));
  EXPECT_EQ(FirstZipEntryOr(Bytes("<xml/>")), Bytes("<xml/>"));  // no archive
  // 40 bytes end inside the first entry's header, whose 30 fixed bytes are followed by a
  // 14-character name; such input comes back unchanged.
  TqlxBytes damaged(archive.begin(), archive.begin() + 40);
  EXPECT_EQ(FirstZipEntryOr(damaged), damaged);
}

TEST(ZipEntry, AnEntryLargerThanTheLimitIsRefused) {
  const TqlxBytes archive = Zip({{"settings.xml", std::string(200000, 'x')}});
  EXPECT_LT(archive.size(), 10000u);  // it packs small and unpacks large
  EXPECT_THROW(FirstZipEntryOr(archive, 100000), std::runtime_error);
  // The limit is inclusive: an entry of exactly 200000 bytes still unpacks.
  EXPECT_EQ(FirstZipEntryOr(archive, 200000).size(), 200000u);
}
