// The MIME table: the built-in list and the rules for loading lines.
#include <gtest/gtest.h>

#include "server/MimeTable.h"

TEST(MimeTable, BuiltInListHasItsLinesInTypeOrder) {
  const auto list = TMimeTable::BuiltInList();
  // Stops the test on a wrong size, since front and back need a list that is not empty.
  ASSERT_EQ(list.size(), 121u);
  EXPECT_EQ(list.front(), ".xls=application/excel");
  EXPECT_EQ(list.back(), ".movie=video/x-sgi-movie");
  TMimeTable table(list);
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"Doc.PDF", "application/pdf"},     {"x.JS", "application/x-javascript"},
      {"a.jpg", "image/jpeg"},            {"m.bmp", "image/x-ms-bmp"},
      {"s.zip", "application/zip"},       {"file.txt", "text/plain"},
      {"data.json", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"dir.pdf/noext", "application/octet-stream"},
  };
  // Lookup ignores case and uses the extension of the last path piece only, so the dot in
  // "dir.pdf/noext" does not count. Whatever is not listed gets application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(table.TypeOf(c.file), c.type) << c.file;
}

TEST(MimeTable, LoadingRules) {
  std::map<std::string, std::string> t;
  // Keys and types are put in lower case. Lines without "=", or with nothing on one side of it,
  // are dropped, which leaves two entries of six.
  TMimeTable::Load({"PDF=Text/Plain", ".pdf=application/x-other", "noequals", "=x/y", ".e=",
                    ".Json=application/json"},
                   t);
  EXPECT_EQ(t.at(".pdf"), "text/plain");  // the dot is added, the first line wins
  EXPECT_EQ(t.at(".json"), "application/json");
  EXPECT_EQ(t.size(), 2u);
}
