#include "bridge/QlHTTPServer.h"

#include <Poco/Exception.h>

#include <future>
#include <stdexcept>

#include "Imports/SignerWait.h"
#include "Imports/QLComManager.h"
#include "bridge/CommandContext.h"
#include "bridge/CommandQueue.h"
#include "bridge/Commands.h"
#include "bridge/MemoryFiles.h"
#include "bridge/OriginConsent.h"
#include "common/IniFile.h"
#include "bridge/Upload.h"
#include "common/Convert.h"
#include "common/Paths.h"

namespace {

// The errorCode of an error trapped while a command ran.
constexpr int kTrappedErrorCode = 1000;

std::string ErrorText(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
  return e.what();
}

std::string ValueOrStar(const std::string& value) { return value.empty() ? "*" : value; }

}  // namespace

TQlHTTPServer::TQlHTTPServer(const std::string& mainRoot, const std::string& sessionFolder)
    : THTTPServerBase(mainRoot), FINISessionPath(NormalizeFolder(sessionFolder)), 
      FCertificates(MainRoot(), [this](const std::string& key) { return GetConfig(key); }) {}

TQlHTTPServer::~TQlHTTPServer() {
  // Stop here, while the overrides still exist: requests in flight and session
  // ends call them until the engine is closed.
  try {
    Stop();
  } catch (...) {
  }
}

void TQlHTTPServer::LoadConfig(const std::string& fileName) {
  THTTPServerBase::LoadConfig(fileName);
  const TIniFile ini = Settings(true);
  // Only an explicit "0" opens the component to every page.
  FOriginCheck = ini.ReadString("HTTPSERVER", "OriginCheck", "") != "0";
  FMaxUploadFiles = IniIntDef(ini.ReadString("HTTPSERVER", "MaxUploadFiles", ""), kDefaultMaxUploadFiles);
  if (FMaxUploadFiles < 1) FMaxUploadFiles = kDefaultMaxUploadFiles;
  std::vector<std::string> admin;
  for (const auto& [origin, value] : ini.ReadSectionValues("ORIGINS"))
    if (value == "1") admin.push_back(origin);
  FConsent = std::make_unique<TOriginConsent>(admin, UserSettingsFile());
}

const char* TQlHTTPServer::SchemeOf(const TRequest& request) const {
  // In the split layout only the HTTPS port speaks TLS, so the setting alone
  // would send a page on the plain port to https on that same port.
  const bool secure = HTTPTunnelingMode() ? request.Connection.Secure : SSLEnabled();
  return secure ? "https" : "http";
}

TPageOrigin TQlHTTPServer::PageOf(const TRequest& request) const {
  return PageOriginOf(request, SchemeOf(request), [this](const std::string& document) {
    return IsForeignDocument(document);
  });
}

bool TQlHTTPServer::IsForeignDocument(const std::string& document) const {
  if (FilesUrl().empty() || !StartsText(FilesUrl(), document)) return false;
  const std::string fileName = FilesDir() + document.substr(FilesUrl().size());
  if (IsMemoryItemName(FilesDir(), fileName)) return true;
  // The mark of the file there now; a missing file names nothing of ours either.
  const TOpenFile file(fileName);
  return !file.Regular || file.Uploaded;
}

TOriginConsent::TAnswer TQlHTTPServer::CommandAnswer(const TPageOrigin& page, const TRequest& request) const {
  using TAnswer = TOriginConsent::TAnswer;
  const bool navigation = IsNavigation(request);
  if (RevealsNothing(request.Document) && (navigation || page.Kind == TPageOrigin::Unknowable))
    return TAnswer::Allowed;
  // A link or a typed address is no page asking: it proves nobody's consent.
  if (navigation) return TAnswer::Denied;
  switch (page.Kind) {
    case TPageOrigin::Own:
    case TPageOrigin::LocalProgram:
      return TAnswer::Allowed;
    case TPageOrigin::Page:
      return FConsent ? FConsent->Known(page.Origin) : TAnswer::Denied;
    case TPageOrigin::Unknowable:
      break;
  }
  return TAnswer::Denied;
}

bool TQlHTTPServer::OriginAllowedNow(const TRequest& request) const {
  if (!FOriginCheck) return true;
  const TPageOrigin page = PageOf(request);
  if (page.Kind == TPageOrigin::Own || page.Kind == TPageOrigin::LocalProgram) return true;
  return page.Kind == TPageOrigin::Page && FConsent &&
         FConsent->Known(page.Origin) == TOriginConsent::TAnswer::Allowed;
}

bool TQlHTTPServer::GetServerCertificate(std::ostream& cert, std::ostream& key) {
  FCertificates.WriteServerCertificate(cert, key);
  return true;
}

void TQlHTTPServer::AddCorsHeaders(const TRequest& request, TResponse& response, bool preflight) {
  auto& headers = response.CustomHeaders;
  if (!preflight) {
    headers.Add("Access-Control-Allow-Origin", "*");
    return;
  }
  headers.Add("Access-Control-Allow-Origin", ValueOrStar(request.Headers.Get("Origin")));
  headers.Add("Access-Control-Allow-Methods",
              ValueOrStar(request.Headers.Get("Access-Control-Request-Method")));
  headers.Add("Access-Control-Allow-Credentials", "true");
  // Without it a page's fetch with a JSON body or a header of its own is
  // refused by the browser before it reaches the server.
  const std::string asked = request.Headers.Get("Access-Control-Request-Headers");
  if (!asked.empty()) headers.Add("Access-Control-Allow-Headers", asked);
  if (SameText(request.Headers.Get("Access-Control-Request-Private-Network"), "true"))
    headers.Add("Access-Control-Allow-Private-Network", "true");
}

void TQlHTTPServer::HandleRequest(TConnectionContext& connection, TRequest& request,
                                  TResponse& response) {
  if (SameText(request.Document, "/upload")) {
    if (!OriginAllowedNow(request)) {
      response.ResponseNo = 403;
      response.WriteContent();
      return;
    }
    HandleUpload(*this, request, response);
    return;
  }
  TPageOrigin page;
  auto known = TOriginConsent::TAnswer::Allowed;
  if (FOriginCheck) {
    page = PageOf(request);
    known = CommandAnswer(page, request);
  }
  if (known == TOriginConsent::TAnswer::Allowed) NoteUse(page, request);
  if (known == TOriginConsent::TAnswer::Allowed && RunInPlace(request, response)) return;

  auto context = std::make_shared<TCommandContext>(request, response);
  PrepareContext(*context);
  if (known != TOriginConsent::TAnswer::Unknown) {
    if (known == TOriginConsent::TAnswer::Allowed) QueueCommand(context, response.Defer());
    else RefuseCommand(*context);
    return;
  }
  // The user is asked; the request waits for the answer without a thread.
  const TConsentPurpose purpose = ConsentPurposeOf(request.Document);
  using TDecision = TOriginConsent::TDecision;
  auto resume = response.Defer();
  if (!resume) {
    std::promise<TDecision> answer;
    FConsent->Ask(page.Origin, purpose, FShell, [&answer](TDecision d) { answer.set_value(d); });
    const TDecision decision = answer.get_future().get();
    if (decision == TDecision::Allowed) NoteUse(page, request);
    if (decision == TDecision::Allowed) QueueCommand(context, nullptr);
    else RefuseCommand(*context, decision == TDecision::TimedOut);
    return;
  }
  FConsent->Ask(page.Origin, purpose, FShell, [this, context, resume, page](TDecision decision) {
    if (decision == TDecision::Allowed) {
      NoteUse(page, context->Request);
      return QueueCommand(context, resume);
    }
    resume([this, context, decision] { RefuseCommand(*context, decision == TDecision::TimedOut); });
  });
}

void TQlHTTPServer::NoteUse(const TPageOrigin& page, const TRequest& request) {
  if (page.Kind != TPageOrigin::Page || !FConsent) return;
  // A command answered as busy was not used.
  if (QlxSignerWaiting() && !AnswersBesideSigner(request)) return;
  // Only paths of the command table: a page cannot fill the store with text of its own.
  if (const TCommandEntry* entry = FindCommand(request.Document)) FConsent->NoteUse(page.Origin, entry->Path);
}

void TQlHTTPServer::PrepareContext(TCommandContext& context) const {
  context.SetMemoryBase(SchemeOf(context.Request), FilesUrl());
  context.Shell = FShell;
}

void TQlHTTPServer::InComponent(TCommandContext& context) {
  // Outside the trap: without the component objects there is no reply at all,
  // and the router's guard answers 500 with the error's text.
  if (!FComManager) throw std::runtime_error("No signing component is configured");
  context.ComManager = FComManager;
  context.Core = FComManager->QlxCore();
  context.DisplayManager = FComManager->QlxDisplayManager();
  context.CursorManager = FComManager->QlxCursorManager();
  ExecuteCommand(context);
}

bool TQlHTTPServer::AnswersBesideSigner(const TRequest& request) const {
  // Quick queries that read only the profile and the memory's own locked
  // state: nothing a command waiting for the signer holds.
  const TCommandEntry* entry = FindCommand(request.Document);
  return entry && entry->Quick && entry->Path != "/clearmemory" && FComManager && FComManager->QuickQueries();
}

bool TQlHTTPServer::RunInPlace(TRequest& request, TResponse& response) {
  const TCommandEntry* entry = FindCommand(request.Document);
  if (!entry || !entry->Quick || !FComManager || !FComManager->QuickQueries()) return false;
  TCommandContext context(request, response);
  PrepareContext(context);
  BeginReply(context);
  // Nothing waits for a turn here: a command that runs or waits sends this
  // one to the queue behind it. A quick handler uses the core alone.
  TQLComManager& component = *FComManager;
  const bool ran = CommandQueue().TryRunHere([&] {
    context.ComManager = &component;
    context.Core = component.QlxCore();
    RunHandler(*entry, context);
  });
  if (!ran) return false;
  WriteReply(context);
  return true;
}

void TQlHTTPServer::QueueCommand(const std::shared_ptr<TCommandContext>& context,
                                 std::function<void(std::function<void()>)> resume) {
  // On the component thread: the command, up to a filled reply. The reply is
  // written afterwards from the context's own data, so a client that reads
  // slowly holds up no other command.
  auto inComponent = [this, context] { InComponent(*context); };
  auto writeReply = [this, context] { WriteReply(*context); };
  if (QlxSignerWaiting()) {
    // Behind a signer nothing would run until the signer is done: a query
    // that can answers beside it, anything else is told so at once.
    std::function<void()> answer = [this, context, inComponent, writeReply] {
      if (!AnswersBesideSigner(context->Request))
        return RefuseCommand(*context, kSignerBusyCode,
                             "The signer is busy with another signature; try again when it is done");
      inComponent();
      writeReply();
    };
    if (resume) resume(std::move(answer));
    else answer();
    return;
  }
  if (!resume) {
    CommandQueue().Run(inComponent);
    writeReply();
    return;
  }
  // The request thread goes back to its pool while the command waits its turn.
  CommandQueue().Post([context, inComponent, writeReply, resume] {
    std::exception_ptr error;
    try {
      inComponent();
    } catch (...) {
      error = std::current_exception();
    }
    // A reply without byte arrays is small: the I/O thread may write it.
    context->Response.RestIsSmall = context->ByteArrays().empty();
    resume([error, writeReply] {
      if (error) std::rethrow_exception(error);
      writeReply();
    });
  });
}

void TQlHTTPServer::RefuseCommand(TCommandContext& context, int code, const char* message) {
  context.RawMode = false;
  context.PutDefaults();
  context.Reply["success"] = false;
  context.Reply["errorCode"] = code;
  context.Reply["errorMessage"] = message;
  WriteReply(context);
}

void TQlHTTPServer::RefuseCommand(TCommandContext& context, bool timedOut) {
  if (timedOut)
    return RefuseCommand(context, kConsentTimedOutCode,
                         "The user did not answer whether this web page may use the signing component in time");
  RefuseCommand(context, kOriginRefusedCode, "This web page is not allowed to use the signing component on this computer");
}

void TQlHTTPServer::ExecuteCommand(TCommandContext& context) {
  BeginReply(context);
  // The paths are distinct: at most one handler runs.
  if (const TCommandEntry* entry = FindCommand(context.Request.Document)) RunHandler(*entry, context);
}

void TQlHTTPServer::BeginReply(TCommandContext& context) {
  context.RawMode = false;
  context.RawText.clear();
  context.PutDefaults();
}

void TQlHTTPServer::RunHandler(const TCommandEntry& entry, TCommandContext& context) {
  try {
    entry.Handler(context);
  } catch (const std::exception& e) {
    context.Reply["success"] = false;
    context.Reply["errorMessage"] = ErrorText(e);
    context.Reply["errorCode"] = kTrappedErrorCode;
  } catch (...) {
    context.Reply["success"] = false;
    context.Reply["errorMessage"] = "Unknown error";
    context.Reply["errorCode"] = kTrappedErrorCode;
  }
}

void TQlHTTPServer::WriteReply(TCommandContext& context) {
  AddCorsHeaders(context.Request, context.Response, false);
  WriteCommandReply(context, MimeTypeOf(context.RawMode ? "file.txt" : "file.js"));
}

void TQlHTTPServer::HandleOtherCommand(TConnectionContext& connection, TRequest& request,
                                       TResponse& response) {
  THTTPServerBase::HandleOtherCommand(connection, request, response);
  if (request.Method != "OPTIONS") return;
  // A page that may not use the component learns nothing that would let its
  // browser send the real request.
  if (OriginAllowedNow(request)) AddCorsHeaders(request, response, true);
  response.ResponseNo = 204;
  response.ResponseText = "No Content";
  response.WriteContent();
}

void TQlHTTPServer::HandleMissingFile(TConnectionContext& connection, TRequest& request,
                                      bool& handled, const std::string& fileName,
                                      TResponse& response) {
  // The documents in memory are the component's; the client script stays open.
  if (IsMemoryItemName(FilesDir(), fileName) && !OriginAllowedNow(request)) {
    handled = true;
    response.ResponseNo = 403;
    response.WriteContent();
    return;
  }
  HandleMissingFileImpl(*this, request, handled, fileName, response);
}

bool TQlHTTPServer::HandsOnAtOnce(const std::string& document) const {
  // A command is queued for the component thread (or its page's consent
  // asked for) without waiting; the upload reads a body and stays off.
  return FindCommand(document) != nullptr;
}

bool TQlHTTPServer::OpenToOtherAccounts(const std::string& document) const {
  return !FilesUrl().empty() && SameText(document, FilesUrl() + "QLSIGN.JS");
}

bool TQlHTTPServer::MissingFileAtOnce(const std::string& fileName) const {
  // The script is made from text the program carries; memory items are
  // shared buffers the connection writes from without waiting for anything.
  return IsClientScriptName(fileName) || IsMemoryItemName(FilesDir(), fileName);
}

bool TQlHTTPServer::IsHiddenFile(std::string_view fileName) const { return IsUploadPartFile(fileName); }
