#pragma once
// The state of one command request: the request and response, the reply
// object with its four default members, raw mode, the memory base URL, the
// component objects and the upload parameters. Command handlers read the
// request, call the component and fill the reply; they never write the
// response.
//
// Threads: one context belongs to one command request: its handler fills it
// on the component thread, then a request thread writes the reply from it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Imports/qlx_TLB.h"
#include "bridge/JsonText.h"
#include "common/HttpTypes.h"
#include "server/SecretMask.h"  // kSecretMask, the same mask the logs use

class TQLComManager;
class IQlShell;

// The bridge's own codes for a failure that has no code of the component's.
// The README lists them beside the component's.
inline constexpr int kItemNotHeldCode = 1020;   // the memory item the command needs is not held
inline constexpr int kNothingNamedCode = 1021;  // the command's document parameter is empty
inline constexpr int kDeclinedCode = 1022;      // the component or its user said no and gave no code

// The upload parameters shared by "/sign" and the uploads from memory.
struct TUploadParameters {
  std::string UploadUrl;              // u
  std::string UploadFileName;         // uf
  std::string UploadSoapRequest;      // usr
  std::string UploadSoapAction;       // usa
  std::string UploadSoapContentType;  // usc
  std::string UploadPostFieldName;    // upfn
  std::string UploadMethod;           // um
  bool UploadZipped = false;          // uz is exactly "1"
  bool UploadMethodIsPut = false;     // um is "PUT" in any letter case
};

class TCommandContext {
 public:
  TCommandContext(TRequest& request, TResponse& response) : Request(request), Response(response) {
    // The defaults and a command's own members fit without growing.
    Reply.get_ref<TJson::object_t&>().reserve(kReplyMembers);
  }
  TCommandContext(const TCommandContext&) = delete;
  TCommandContext& operator=(const TCommandContext&) = delete;

  static constexpr std::size_t kReplyMembers = 8;

  TRequest& Request;
  TResponse& Response;
  TJson Reply = TJson::object();
  bool RawMode = false;
  std::string RawText;
  // Protocol, "://", the request's Host, FilesUrl and "memory/"; made at its
  // first use from what SetMemoryBase gave (most commands never need it).
  const std::string& MemoryBaseUrl() const;
  void SetMemoryBase(std::string_view scheme, std::string filesUrl);

  // Obtained before any command is tested.
  TQLComManager* ComManager = nullptr;
  std::shared_ptr<IqlxCore> Core;
  std::shared_ptr<IqlxDisplayManager> DisplayManager;
  std::shared_ptr<IqlxCursorManager> CursorManager;
  // The application shell; null when the program runs headless.
  IQlShell* Shell = nullptr;

  TUploadParameters Upload;

  // A parameter by name, ignoring case; "" when missing.
  std::string Param(const std::string& name) const { return Request.Params.Get(name); }
  // True only when the parameter is exactly "1".
  bool Flag(const std::string& name) const;
  // The parameter as a signed 32-bit integer, `def` for anything else.
  int IntParam(const std::string& name, int def) const;

  // Puts the four default members in their order.
  void PutDefaults();
  // Puts success false with the message and the code.
  void Fail(const std::string& message, int code);
  // The component said no without a message: `message` with the core's
  // LastErrorCode, or kDeclinedCode when that is 0.
  void FailWithComponentCode(const std::string& message);
  // Puts a member holding one number per byte. It is written as the reply
  // streams out, so it replaces any member of the same name. The reply holds
  // the shared bytes, no copy of them.
  void PutByteArray(const std::string& name, TqlxSharedBytes bytes);
  void PutByteArray(const std::string& name, TqlxBytes bytes) {
    PutByteArray(name, std::make_shared<const TqlxByteBuffer>(std::move(bytes), false));
  }
  const std::vector<std::pair<std::string, TqlxSharedBytes>>& ByteArrays() const { return FByteArrays; }

  // A text (a password, a PIN) that must not leave in the reply, besides the
  // request's `p`: masked when the reply is written (MaskReplyText).
  void AddSecret(const std::string& secret);
  const std::vector<std::string>& Secrets() const { return FSecrets; }

 private:
  std::vector<std::pair<std::string, TqlxSharedBytes>> FByteArrays;
  std::vector<std::string> FSecrets;
  std::string_view FScheme = "http";
  std::string FFilesUrl;
  mutable std::string FMemoryBaseUrl;  // empty until first asked for
};

// Reads u, uf, usr, usa, usc, upfn, um and uz into context.Upload.
void ReadUploadParameters(TCommandContext& context);

// Writes the reply: RawText in raw mode, otherwise "qlsigncallback(" + the
// JSON text of the reply + ");", with `contentType`. Byte arrays stream to
// the connection without being built as text first. Secrets are masked.
void WriteCommandReply(TCommandContext& context, std::string contentType);
