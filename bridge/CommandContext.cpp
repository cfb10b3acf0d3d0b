#include "bridge/CommandContext.h"

#include <ostream>

#include "common/Convert.h"

namespace {

// Messages keep secrets out where they are written; what still shows one (a
// text that is a secret, a message quoting a parameter that carries one) is
// masked here.
void MaskJson(TJson& value, const std::vector<TReplySecret>& secrets) {
  if (value.is_string()) {
    MaskReplyText(value.get_ref<std::string&>(), secrets);
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) MaskJson(item, secrets);
  }
}

constexpr const char* kEnvelopeHead = "qlsigncallback(";
constexpr const char* kEnvelopeTail = ");";
// Room for the envelope of most replies without byte arrays.
constexpr std::size_t kReplyReserve = 512;

}  // namespace

bool TCommandContext::Flag(const std::string& name) const { return IsFlagOn(Param(name)); }

const std::string& TCommandContext::MemoryBaseUrl() const {
  if (FMemoryBaseUrl.empty()) {
    const std::string* host = Request.Headers.Find("Host");
    FMemoryBaseUrl.append(FScheme).append("://").append(host ? *host : std::string()).append(FFilesUrl).append("memory/");
  }
  return FMemoryBaseUrl;
}

void TCommandContext::SetMemoryBase(std::string_view scheme, std::string filesUrl) {
  FScheme = scheme;
  FFilesUrl = std::move(filesUrl);
  FMemoryBaseUrl.clear();
}

int TCommandContext::IntParam(const std::string& name, int def) const {
  return StrToIntDef(Param(name), def);
}

void TCommandContext::PutDefaults() {
  Reply["success"] = false;
  Reply["errorMessage"] = "";
  Reply["errorCode"] = 0;
  Reply["successMessage"] = "";
}

void TCommandContext::Fail(const std::string& message, int code) {
  Reply["success"] = false;
  Reply["errorMessage"] = message;
  Reply["errorCode"] = code;
}

void TCommandContext::FailWithComponentCode(const std::string& message) {
  const int code = Core ? Core->LastErrorCode() : 0;
  Fail(message, code != 0 ? code : kDeclinedCode);
}

void TCommandContext::PutByteArray(const std::string& name, TqlxSharedBytes bytes) {
  Reply.erase(name);
  for (auto& [n, b] : FByteArrays)
    if (n == name) {
      b = std::move(bytes);
      return;
    }
  FByteArrays.emplace_back(name, std::move(bytes));
}

void TCommandContext::AddSecret(const std::string& secret) {
  if (!secret.empty()) FSecrets.push_back(secret);
}

void ReadUploadParameters(TCommandContext& context) {
  auto& u = context.Upload;
  u.UploadUrl = context.Param("u");
  u.UploadFileName = context.Param("uf");
  u.UploadSoapRequest = context.Param("usr");
  u.UploadSoapAction = context.Param("usa");
  u.UploadSoapContentType = context.Param("usc");
  u.UploadPostFieldName = context.Param("upfn");
  u.UploadMethod = context.Param("um");
  u.UploadZipped = context.Flag("uz");
  u.UploadMethodIsPut = SameText(u.UploadMethod, "PUT");
}

void WriteCommandReply(TCommandContext& context, std::string contentType) {
  TResponse& response = context.Response;
  response.ContentType = std::move(contentType);
  // The request's `p` is a secret whether the command reads it or not.
  const std::vector<TReplySecret> secrets = ReplySecrets(context.Request.Params, context.Secrets());
  if (context.RawMode) {
    response.ContentText = context.RawText;
    MaskReplyText(response.ContentText, secrets);
    response.WriteContent();
    return;
  }
  // One buffer for the whole envelope of a short reply.
  std::string head;
  head.reserve(kReplyReserve);
  head += kEnvelopeHead;
  if (secrets.empty()) {
    AppendJson(head, context.Reply);
  } else {
    TJson masked = context.Reply;
    MaskJson(masked, secrets);
    AppendJson(head, masked);
  }
  const auto& arrays = context.ByteArrays();
  if (arrays.empty()) {
    head += kEnvelopeTail;
    response.ContentText = std::move(head);
    response.WriteContent();
    return;
  }

  // The arrays go in front of the object's closing brace, each as it streams.
  head.pop_back();
  bool needComma = !context.Reply.empty();
  std::vector<std::string> openings;
  std::size_t length = head.size();
  for (const auto& [name, bytes] : arrays) {
    std::string opening = needComma ? "," : "";
    AppendJsonString(opening, name);
    opening += ":[";
    needComma = true;
    length += opening.size() + ByteArrayTextSize(bytes->data(), bytes->size()) + 1;
    openings.push_back(std::move(opening));
  }
  const std::string tail = std::string("}") + kEnvelopeTail;
  length += tail.size();

  response.ContentText.clear();
  response.ContentLength = int64_t(length);
  response.WriteHeader();
  std::ostream& out = response.Stream();
  out.write(head.data(), std::streamsize(head.size()));
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    out.write(openings[i].data(), std::streamsize(openings[i].size()));
    WriteByteArrayText(out, arrays[i].second->data(), arrays[i].second->size());
    out.put(']');
  }
  out.write(tail.data(), std::streamsize(tail.size()));
  response.WriteContent();  // flushes and marks the response as written
}
