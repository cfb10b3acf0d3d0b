// TResponse against an in-memory connection: what is sent, and that a failure
// before anything left still lets the caller send its error answer.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "common/HttpTypes.h"
#include "support/TestHttp.h"

namespace {

// A connection that keeps what is sent.
class TMemoryChannel : public TResponseChannel {
 public:
  std::ostream& SendHeaders(TResponse& r) override {
    ++HeaderCount;
    Status = r.ResponseNo;
    Length = r.ContentLength;
    return Body;
  }
  int HeaderCount = 0;
  int Status = 0;
  int64_t Length = -2;
  std::ostringstream Body;
};

TEST(Response, AFileThatCannotBeOpenedLeavesTheAnswerToTheCaller) {
  TTempDir dir;
  TMemoryChannel channel;
  TResponse response(&channel);
  response.ServeFileName = dir.Path() + "gone.txt";
  EXPECT_THROW(response.WriteContent(), std::runtime_error);
  EXPECT_EQ(channel.HeaderCount, 0);
  EXPECT_FALSE(response.HasBeenWritten());

  // The error guard's answer goes out in place of the file.
  response.ServeFileName.clear();
  response.ResponseNo = 500;
  response.ContentText = "Cannot open file";
  response.WriteContent();
  EXPECT_EQ(channel.HeaderCount, 1);
  EXPECT_EQ(channel.Status, 500);
  EXPECT_EQ(channel.Body.str(), "Cannot open file");
  EXPECT_TRUE(response.HasBeenWritten());

  response.WriteContent();  // once written, nothing more goes out
  EXPECT_EQ(channel.HeaderCount, 1);
  EXPECT_EQ(channel.Body.str(), "Cannot open file");
}

TEST(Response, FileTextAndStatusBodies) {
  TTempDir dir;
  const std::string file = dir.Write("a.txt", "file bytes");
  const struct {
    std::string ServeFile;
    std::string Text;
    int Status;
    std::string Body;
  } cases[] = {
      {file, "", 200, "file bytes"},
      {"", "text", 200, "text"},
      {"", "", 200, ""},
      {"", "", 404, "<HTML><BODY><B>404 Not Found</B></BODY></HTML>"},
      {"", "", 204, ""},
  };
  for (const auto& c : cases) {
    TMemoryChannel channel;
    TResponse response(&channel);
    response.ServeFileName = c.ServeFile;
    response.ContentText = c.Text;
    response.ResponseNo = c.Status;
    response.WriteContent();
    EXPECT_EQ(channel.Body.str(), c.Body) << c.Status << " " << c.ServeFile;
    EXPECT_EQ(channel.Length, int64_t(c.Body.size())) << c.Status << " " << c.ServeFile;
  }
}

}  // namespace
