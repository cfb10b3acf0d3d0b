// The command reply written to an in-memory connection: the envelope, raw
// text, streamed byte arrays with their exact length, and masked secrets.
#include <gtest/gtest.h>

#include <sstream>

#include "bridge/CommandContext.h"
#include "server/Params.h"

namespace {

// A connection that keeps what is sent.
class TMemoryChannel : public TResponseChannel {
 public:
  // Copies the values as they stand when the headers go out, then returns the stream that takes
  // the body. The length must therefore be known before the first body byte.
  std::ostream& SendHeaders(TResponse& r) override {
    ++HeaderCount;
    Length = r.ContentLength;
    Type = r.WireContentType();
    return Body;
  }
  int HeaderCount = 0;
  // No body size can equal -2, so a length check fails if SendHeaders was never called.
  int64_t Length = -2;
  std::string Type;
  std::ostringstream Body;
};

// The order of the members matters: they are built from top to bottom, Response takes the address
// of Channel, and Context takes Request and Response.
struct TReplyFixture {
  TMemoryChannel Channel;
  TRequest Request;
  TResponse Response{&Channel};
  TCommandContext Context{Request, Response};
};

TEST(ReplyWriter, EnvelopeAroundTheDefaults) {
  TReplyFixture f;
  f.Context.PutDefaults();
  WriteCommandReply(f.Context, "application/x-javascript");
  // The exact text also fixes the order of the keys, which is the order in which they were put and
  // not an alphabetical one.
  EXPECT_EQ(f.Channel.Body.str(),
            "qlsigncallback({\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,\"successMessage\":\"\"});");
  EXPECT_EQ(f.Channel.Length, int64_t(f.Channel.Body.str().size()));
  EXPECT_EQ(f.Channel.Type, "application/x-javascript");
  EXPECT_TRUE(f.Response.HasBeenWritten());
}

TEST(ReplyWriter, RawTextReplacesTheEnvelope) {
  TReplyFixture f;
  f.Context.PutDefaults();
  // The defaults put above must not show up in the output once this is set.
  f.Context.RawMode = true;
  f.Context.RawText = "1920|1080";
  WriteCommandReply(f.Context, "text/plain");
  EXPECT_EQ(f.Channel.Body.str(), "1920|1080");
  // The plain text type goes out with a charset added, unlike the script type in the test before.
  EXPECT_EQ(f.Channel.Type, "text/plain; charset=ISO-8859-1");
}

TEST(ReplyWriter, ByteArraysStreamWithTheirExactLength) {
  // The rows cover an array after other fields, an empty one, and one that stands alone and so
  // must have no comma before it.
  const struct {
    bool Defaults;
    TqlxBytes Bytes;
    std::string Expected;
  } cases[] = {
      {true, {0, 10, 255}, "qlsigncallback({\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,"
                           "\"successMessage\":\"\",\"content\":[0,10,255]});"},
      {true, {}, "qlsigncallback({\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,"
                 "\"successMessage\":\"\",\"content\":[]});"},
      {false, {7}, "qlsigncallback({\"content\":[7]});"},
  };
  for (const auto& c : cases) {
    TReplyFixture f;
    if (c.Defaults) f.Context.PutDefaults();
    // Uses the same key as the array, which has to take its place; otherwise the object would hold
    // the key twice.
    f.Context.Reply["content"] = "replaced by the array";
    f.Context.PutByteArray("content", c.Bytes);
    WriteCommandReply(f.Context, "application/x-javascript");
    EXPECT_EQ(f.Channel.Body.str(), c.Expected);
    // The length covers the callback text around the array too: for the single byte 7 it is 15 +
    // 15 + 2 = 32.
    EXPECT_EQ(f.Channel.Length, int64_t(c.Expected.size()));
    EXPECT_EQ(f.Channel.HeaderCount, 1);
    EXPECT_TRUE(f.Response.HasBeenWritten());
  }
}

TEST(ReplyWriter, TextsThatAreASecretAreMasked) {
  TReplyFixture f;
  f.Context.PutDefaults();
  f.Context.AddSecret("");  // an empty secret masks nothing
  f.Context.AddSecret("pw1");
  f.Context.Reply["errorMessage"] = "pw1";
  // A text is masked when it equals the secret as a whole, at any depth of the reply. Texts that
  // merely contain it, such as xpw1x, stay readable.
  f.Context.Reply["nested"] = {{"a", TJson::array({"pw1", "xpw1x", "bad pw1"})}};
  WriteCommandReply(f.Context, "application/x-javascript");
  const std::string m = kSecretMask;
  EXPECT_EQ(f.Channel.Body.str(), "qlsigncallback({\"success\":false,\"errorMessage\":\"" + m +
                                      "\",\"errorCode\":0,\"successMessage\":\"\",\"nested\":{\"a\":[\"" +
                                      m + "\",\"xpw1x\",\"bad pw1\"]}});");

  // Raw text takes another way out than the JSON reply, so it gets its own fixture and check.
  TReplyFixture raw;
  raw.Context.AddSecret("1234");
  raw.Context.RawMode = true;
  raw.Context.RawText = "1234";
  WriteCommandReply(raw.Context, "text/plain");
  EXPECT_EQ(raw.Channel.Body.str(), m);
}

TEST(UploadParameters, ReadWithTheirFlags) {
  // The zip flag is set by exactly "1", so "true" and "01" leave it off, while the method is
  // compared with PUT ignoring case. Without these parameters both flags are false.
  const struct {
    std::string Query;
    bool Zipped, Put;
  } cases[] = {
      {"uz=1&um=PUT", true, true}, {"uz=true&um=put", false, true}, {"uz=01&um=Post", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    TReplyFixture f;
    // The parameters go into the request that Context was built on, which is where
    // ReadUploadParameters finds them.
    DecodeParams("u=U&uf=F&" + c.Query, "", f.Request.Params);
    ReadUploadParameters(f.Context);
    EXPECT_EQ(f.Context.Upload.UploadUrl, "U") << c.Query;
    EXPECT_EQ(f.Context.Upload.UploadFileName, "F") << c.Query;
    EXPECT_EQ(f.Context.Upload.UploadZipped, c.Zipped) << c.Query;
    EXPECT_EQ(f.Context.Upload.UploadMethodIsPut, c.Put) << c.Query;
  }
}

}  // namespace
