#pragma once
// TQlHTTPServer: the bridge server. Every request outside the files URL and
// the ISAPI URL arrives in HandleRequest: "/upload" goes to the upload
// endpoint, every other path is a command, queued for the process's component
// thread (CommandQueue()) and answered as "qlsigncallback(<json>);" (or as
// plain text in raw mode).
//
// Threads: configured on the controlling thread before activation (SessionId,
// SetComManager, SetShell); requests run on the engine's request threads, many
// at once; commands run one at a time, in arrival order, on the component
// thread, and their replies are written on a request thread afterwards.
#include <functional>
#include <memory>
#include <string>

#include "bridge/OriginConsent.h"
#include "certs/ServerCertificates.h"
#include "server/HTTPServerBase.h"

struct TCommandEntry;

class TQLComManager;
class IQlShell;
class TCommandContext;

class TQlHTTPServer : public THTTPServerBase {
 public:
  // `sessionFolder` is the folder of the session files (trailing "/" added).
  TQlHTTPServer(const std::string& mainRoot, const std::string& sessionFolder);
  ~TQlHTTPServer() override;

  const std::string& SessionId() const { return FSessionId; }
  void SetSessionId(const std::string& value) { FSessionId = value; }
  const std::string& INISessionPath() const { return FINISessionPath; }

  // The component holder the commands reach the component through (the
  // shell's "Tag"); not owned, must outlive the server's activity. Without
  // one every command request fails with status 500.
  void SetComManager(TQLComManager* manager) { FComManager = manager; }
  TQLComManager* ComManager() const { return FComManager; }

  // The shell's hooks; not owned. Null (the default): headless.
  void SetShell(IQlShell* shell) { FShell = shell; }
  IQlShell* Shell() const { return FShell; }

  // Also reads the page-origin rules: "OriginCheck" (on unless "0") and the
  // administrator's [ORIGINS] list.
  void LoadConfig(const std::string& fileName) override;
  bool OriginCheck() const { return FOriginCheck; }
  // File parts one "/upload" may store (setting "MaxUploadFiles", default
  // kDefaultMaxUploadFiles; a value below 1 gives the default).
  int MaxUploadFiles() const { return FMaxUploadFiles; }
  static constexpr int kDefaultMaxUploadFiles = 1000;
  // The consent rules in force (the user's store is read at LoadConfig).
  TOriginConsent* Consent() const { return FConsent.get(); }

  // The errorCode of a command refused because its page's origin is not allowed.
  static constexpr int kOriginRefusedCode = 1010;
  // The errorCode of a command whose page the user was asked about and did
  // not answer within the answer time-out; the question is closed then.
  static constexpr int kConsentTimedOutCode = 1011;
  // The errorCode of a command that arrived while the component waits for
  // the signer (the signature pad is open): answered at once instead of
  // waiting behind the signer. The quick read-only queries still answer.
  static constexpr int kSignerBusyCode = 1012;

  // The server certificate set (the six certificate items); read on the
  // controlling thread only.
  TServerCertificateSet& Certificates() { return FCertificates; }

  // Appends the cross-origin headers. Simple: "Access-Control-Allow-Origin: *".
  // Preflight: the request's Origin (or "*"), its requested method (or "*"),
  // credentials allowed, and private-network access when the request asks for
  // it with "true" in any letter case.
  static void AddCorsHeaders(const TRequest& request, TResponse& response, bool preflight);

 private:
  // The part of a command inside the component: the defaults and the matching
  // handler inside the error trap (a trapped error gives errorCode 1000 with
  // its text). Component thread.
  void ExecuteCommand(TCommandContext& context);
  // The reply before its handler runs: not raw, the four default members.
  static void BeginReply(TCommandContext& context);
  // The handler inside the error trap. Under the command lock.
  static void RunHandler(const TCommandEntry& entry, TCommandContext& context);
  // The rest: the cross-origin header and the reply. Request thread.
  void WriteReply(TCommandContext& context);
  // The memory base URL and the shell.
  void PrepareContext(TCommandContext& context) const;
  // Notes for the Sites page that a page's command is let through.
  void NoteUse(const TPageOrigin& page, const TRequest& request);
  // Obtains the component objects, then ExecuteCommand. Under the command lock.
  void InComponent(TCommandContext& context);
  // Runs an allowed quick command in place and writes its reply, when the
  // component promises quick queries and no other command runs or waits;
  // false, with nothing done, otherwise. Only the handler holds the command
  // lock: the context, its defaults and the reply text are made outside it.
  bool RunInPlace(TRequest& request, TResponse& response);
  // Queues an allowed command; `resume` is the deferred request's, or null.
  void QueueCommand(const std::shared_ptr<TCommandContext>& context,
                    std::function<void(std::function<void()>)> resume);
  // The reply of a command whose page may not use the component, or whose
  // question went unanswered (`timedOut`).
  void RefuseCommand(TCommandContext& context, bool timedOut = false);
  void RefuseCommand(TCommandContext& context, int code, const char* message);
  // Whether the request is a query that may run while a command waits for
  // the signer: /version, /getsupportedtablets, /tabletstatusbyid,
  // /isdocumentinmemory, with a component that promises quick queries.
  bool AnswersBesideSigner(const TRequest& request) const;
  // Whether an upload or memory file request may be served: allowed or own
  // pages only (no question is asked for these).
  bool OriginAllowedNow(const TRequest& request) const;
  // The page of a request, a referring uploaded file or memory item not
  // counting as ours.
  TPageOrigin PageOf(const TRequest& request) const;
  // Whether a document below FilesUrl is no page of ours: a memory item, a
  // file an upload stored, or no file at all.
  bool IsForeignDocument(const std::string& document) const;
  // What the page may do with the command it asks for.
  TOriginConsent::TAnswer CommandAnswer(const TPageOrigin& page, const TRequest& request) const;
  const char* SchemeOf(const TRequest& request) const;

 protected:
  void HandleRequest(TConnectionContext& context, TRequest& request, TResponse& response) override;
  void HandleOtherCommand(TConnectionContext& context, TRequest& request, TResponse& response) override;
  void HandleMissingFile(TConnectionContext& context, TRequest& request, bool& handled,
                         const std::string& fileName, TResponse& response) override;
  bool IsInlineFile(const std::string& fileName) override { return true; }
  bool MissingFileAtOnce(const std::string& fileName) const override;
  // The files of uploads in progress.
  bool IsHiddenFile(std::string_view fileName) const override;
  bool HandsOnAtOnce(const std::string& document) const override;
 public:
  // The client script, FilesUrl + "QLSIGN.JS" in any letter case: the one
  // thing another account's connection gets (its page's way to its own
  // instance). TConnectionInfo::PeerUid names that account.
  bool OpenToOtherAccounts(const std::string& document) const override;
 protected:
  // The pair that settings "ExternalDNS" and "NoLocalhost" choose; always true.
  bool GetServerCertificate(std::ostream& cert, std::ostream& key) override;

 private:
  // Set before activation, then only read.
  const std::string FINISessionPath;
  std::string FSessionId;
  TQLComManager* FComManager = nullptr;
  IQlShell* FShell = nullptr;
  TServerCertificateSet FCertificates;
  bool FOriginCheck = true;
  int FMaxUploadFiles = kDefaultMaxUploadFiles;
  std::unique_ptr<TOriginConsent> FConsent;
};
