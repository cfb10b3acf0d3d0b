#pragma once
// THTTPServerBase: the reusable HTTP/HTTPS server. It reads its configuration
// from an INI file, builds a fresh engine with its listeners at every
// activation, routes each request to a static file, an extension runner or the
// overridable operations, and tears everything down at deactivation.
//
// Threads: construction, LoadConfig, Active, the setters and destruction run on
// one controlling thread. Requests run on the engine's request threads, many
// at once; the router and the overridable operations must be reentrant and only
// read the configuration while the server is active.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/HttpTypes.h"
#include "common/IniFile.h"

class THTTPSessionBase;
class TidISAPIRunner;
class TidCGIRunner;
class TMimeTable;
class THttpTrafficLog;
class THTTPEngine;
class TSessionList;
struct TTlsCredentials;

// A listening socket could not be bound (port taken, address not available).
class EIdCouldNotBindSocket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings are wrong (a port out of range, a file that cannot be read):
// the start cannot go on until someone changes them.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lines "name=value" as kept for the CGI, ISAPI and MIME sections.
using TStringList = std::vector<std::string>;
std::string ListName(const std::string& line);
std::string ListValue(const std::string& line);

// The connection a request arrived on; the router does not use it.
struct TConnectionContext {
  TConnectionInfo Info;
};

class TOpenFileCache;
class THTTPServerBase {
 public:
  using TOnErrorEvent = std::function<void(THTTPServerBase* sender, const std::exception& e)>;
  using TOnISAPILoadedEvent = std::function<void(void* sender, void* moduleHandle)>;
  static constexpr int kDefaultSendTimeOut = 60000;
  static constexpr int kDefaultKeepAliveTimeOut = 15000;
  static constexpr int kDefaultLogHttpMaxMB = 64;
  static constexpr int kDefaultOtherUserConnections = 4;

  explicit THTTPServerBase(const std::string& mainRoot);
  virtual ~THTTPServerBase();
  // Deleting a server (of any subclass) stops it first, while the whole
  // object with its overrides still exists: a request in flight never calls
  // into a half-destroyed one. A server destroyed otherwise (on the stack, as
  // a member) stops in its destructors: see Stop.
  void operator delete(THTTPServerBase* server, std::destroying_delete_t);
  // Stops serving and waits for the requests in flight (SetActive(false)).
  // Every class derived from this one calls it first in its destructor, while
  // its overrides and members still exist. A server still active when the
  // destructor of a class less derived than the one it was activated as
  // reaches Stop (or this class's destructor) would call into destroyed
  // overrides: that programming error ends the program with a message.
  void Stop();
  THTTPServerBase(const THTTPServerBase&) = delete;
  THTTPServerBase& operator=(const THTTPServerBase&) = delete;

  // Reads the settings file (resolved against MainRoot) into the properties.
  // A missing file gives every default (SettingsFileMissing tells); one that
  // exists but cannot be read, or a port outside 0 to 65535, throws
  // ESettingsError naming the file.
  virtual void LoadConfig(const std::string& fileName);
  // A text key of section HTTPSERVER of IniFile, read afresh; empty when missing.
  std::string GetConfig(const std::string& key) const;
  // Writes one key of section HTTPSERVER, keeping the rest of the file as it
  // was: into the user's settings file when there is one (its folder made).
  void SetConfig(const std::string& key, const std::string& value);
  // Before LoadConfig: the user's own settings, read over IniFile and the one
  // SetConfig writes (the administrator's file stays as it is).
  void SetUserIniFile(const std::string& fileName) { FUserIniFile = fileName; }
  const std::string& UserIniFile() const { return FUserIniFile; }
  // The settings as every reader should see them: the user's file over
  // IniFile. `loaded`: read once now (see TIniFile::Loaded).
  TIniFile Settings(bool loaded = false) const;
  // LoadConfig found no settings file.
  bool SettingsFileMissing() const { return FSettingsFileMissing; }

  // True only while the engine exists and its listeners are open. Setting it
  // activates or deactivates; a bind failure throws EIdCouldNotBindSocket.
  bool Active() const;
  void SetActive(bool value);

  void InitDefaultPort(int port) { FDefaultPort = port; }
  void InitDefaultPortHTTP(int port) { FDefaultPortHTTP = port; }
  void InitDefaultPortHTTPS(int port) { FDefaultPortHTTPS = port; }

  // Properties. The setters of listener-shaping values and of the folders and
  // URLs the router maps restart a running server when the value changes.
  const std::string& PathLog() const { return FPathLog; }
  void SetPathLog(const std::string& v);
  int MaxThreads() const { return FMaxThreads; }
  void SetMaxThreads(int v);
  int PoolSize() const { return FPoolSize; }
  void SetPoolSize(int v);
  bool LogHttpActive() const { return FLogHttpActive; }
  void SetLogHttpActive(bool v);
  bool LogRequestActive() const { return FLogRequestActive; }
  void SetLogRequestActive(bool v);
  int DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(int v);
  int DefaultPortHTTP() const { return FDefaultPortHTTP; }
  void SetDefaultPortHTTP(int v);
  int DefaultPortHTTPS() const { return FDefaultPortHTTPS; }
  void SetDefaultPortHTTPS(int v);
  int SessionTimeOut() const { return FSessionTimeOut; }
  void SetSessionTimeOut(int v);
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool v);
  bool CacheActive() const { return FCacheActive; }
  void SetCacheActive(bool v);
  bool SessionState() const { return FSessionState; }
  void SetSessionState(bool v);
  bool SSLEnabled() const { return FSSLEnabled; }
  void SetSSLEnabled(bool v);
  const std::string& SSLCertFile() const { return FSSLCertFile; }
  void SetSSLCertFile(const std::string& v);
  const std::string& SSLCertKeyFile() const { return FSSLCertKeyFile; }
  void SetSSLCertKeyFile(const std::string& v);
  // Loopback only unless this is on (setting "ListenAllInterfaces" = "1").
  bool ListenAllInterfaces() const { return FListenAllInterfaces; }
  void SetListenAllInterfaces(bool v);
  // Loopback connections of other accounts are served only when this is on
  // (setting "AllowOtherUsers" = "1").
  bool AllowOtherUsers() const { return FAllowOtherUsers; }
  void SetAllowOtherUsers(bool v);
  // Connections of one other account held at once while they send their
  // request (setting "OtherUserConnections"); more are refused at once.
  // 0: none held; less: the default of 4.
  int OtherUserConnections() const { return FOtherUserConnections; }
  void SetOtherUserConnections(int v);
  // The external DNS name pages may address the server by (setting
  // "ExternalDNSName"), besides localhost, 127.0.0.1 and [::1].
  const std::string& ExternalDNSName() const { return FExternalDNSName; }
  void SetExternalDNSName(const std::string& v);
  // Milliseconds a reply may make no progress before its connection is
  // closed (setting "SendTimeOut"); 0 or less: the default of 60000.
  int SendTimeOut() const { return FSendTimeOut; }
  void SetSendTimeOut(int v);
  // Milliseconds a kept connection may wait idle for its next request before
  // it is closed (setting "KeepAliveTimeOut"); 0 or less: the default of 15000.
  int KeepAliveTimeOut() const { return FKeepAliveTimeOut; }
  void SetKeepAliveTimeOut(int v);
  // Size cap of http.log in MiB (setting "LogHttpMaxMB"); reaching it moves
  // the file to http.log.1. 0: no cap; less: the default of 64.
  int LogHttpMaxMB() const { return FLogHttpMaxMB; }
  void SetLogHttpMaxMB(int v);
  const std::string& FilesDir() const { return FFilesDir; }
  void SetFilesDir(const std::string& v);
  const std::string& FilesUrl() const { return FFilesUrl; }
  void SetFilesUrl(const std::string& v);
  const std::string& IsapiDir() const { return FIsapiDir; }
  void SetIsapiDir(const std::string& v);
  const std::string& IsapiUrl() const { return FIsapiUrl; }
  void SetIsapiUrl(const std::string& v);

  const std::string& MainRoot() const { return FMainRoot; }
  const std::string& IniFile() const { return FIniFile; }
  bool HTTPTunnelingMode() const;
  bool OldActive() const { return FOldActive; }

  const TStringList& CGIApplications() const { return FCGIApplications; }
  const TStringList& ISAPIFilters() const { return FISAPIFilters; }
  const TStringList& MIMETypes() const { return FMIMETypes; }
  const TStringList& DefaultMIMETypes() const { return FDefaultMIMETypes; }
  // DefaultMIMETypes less the entries the MIME section overrides, then the section.
  TStringList GetMimeTypes() const;
  // The MIME type of a file name from the table built at activation (or from
  // the merged list while inactive); "application/octet-stream" when unknown.
  std::string MimeTypeOf(const std::string& fileName) const;

  // The ports actually bound while active, in binding order (tests bind port 0).
  std::vector<int> BoundPorts() const;

  TOnErrorEvent OnError;
  TOnISAPILoadedEvent OnISAPILoaded;

  // Routing helpers.
  bool IsIsapiRequest(const std::string& document, std::string& modulePath,
                      std::string& pathInfo) const;
  bool FindIsapiFilter(const std::string& ext, std::string& moduleFile) const;

  // The router: one GET, HEAD or POST request. Public so the engine adapter and
  // tests without sockets can drive it.
  void DoCommandGet(TConnectionContext& context, TRequest& request, TResponse& response);
  // Whether the router answers a GET or HEAD of `document` without waiting on
  // anything (a small static file, a name outside FilesDir, a virtual file
  // the subclass vouches for, a request the subclass hands on at once): the
  // engine then runs it on its I/O thread. The file of a static file's name,
  // opened to find that out, is put in `opened` for the request to use;
  // `files`, when given, keeps it open for the next requests of its thread.
  bool AnswersAtOnce(const std::string& document, std::shared_ptr<const TOpenFile>* opened = nullptr,
                     TOpenFileCache* files = nullptr) const;
  // Largest static file answered that way; larger ones go to a request thread.
  static constexpr int64_t kAtOnceFileLimit = 256 * 1024;
  // Every other method.
  void DoCommandOther(TConnectionContext& context, TRequest& request, TResponse& response);

  // Logs, in the folder PathLog. Lines end with CR LF; with `insertTime` a line
  // begins with "[hh:nn:ss:zzz] ". Errors of the files propagate.
  // Appends the message as one line to the traffic log while it is open (from
  // the controlling thread or a connection thread); otherwise does nothing.
  void Log(const std::string& message);
  // One line in the session's request log, when request logging is effective
  // and a session is given.
  void SessionLog(THTTPSessionBase* session, const std::string& message, bool insertTime = true);
  // One line in the application log; creates PathLog when missing.
  void LocalLog(const std::string& message, bool insertTime = true);
  std::string LogFileName() const { return FPathLog + "http.log"; }
  std::string SessionLogFileName(const THTTPSessionBase& session) const;
  std::string LocalLogFileName(const std::string& name = "Application") const { return FPathLog + name + ".log"; }

  THTTPEngine* HTTPServer() const { return FHTTPServer.get(); }

  // For subclasses: the stream, or else the named file when it exists, becomes
  // the response's content with its length and the file name's MIME type.
  // Sends nothing.
  static void ContentFile(TResponse& response, const std::string& fileName,
                          std::unique_ptr<std::istream> stream);

  // Overridable operations, in declaration order. The engine calls the first
  // two around the request body: before it is read and when it is no longer needed.
  virtual void CreatePostStream(TConnectionContext& context, TRequest& request) {}
  virtual void DoneWithPostStream(TConnectionContext& context, TRequest& request, bool& freeStream) {}

 protected:
  virtual void HandleRequest(TConnectionContext& context, TRequest& request, TResponse& response) {}
  virtual void HandleOtherCommand(TConnectionContext& context, TRequest& request, TResponse& response) {}
  virtual void HandleMissingFile(TConnectionContext& context, TRequest& request, bool& handled,
                                 const std::string& fileName, TResponse& response) {}
 public:
  virtual void SessionEnd(THTTPSessionBase* session) {}
  virtual void SessionStart(THTTPSessionBase* session) {}
 protected:
  virtual void RequestDone(THTTPSessionBase* session) {}
  // Fills the two streams with the DER certificate and key; false to use the files.
  virtual bool GetServerCertificate(std::ostream& cert, std::ostream& key) { return false; }
  virtual bool CanLogRequest(const TRequest& request) { return true; }
  virtual bool MapDocument(const TRequest& request, std::string& fileName, bool& inlineFile,
                           std::unique_ptr<std::istream>& stream) { return false; }
  virtual bool IsInlineFile(const std::string& fileName) { return true; }
  // Whether a name below FilesDir is a working file of the server that no
  // request may see: answered 404 without the file system being asked.
  virtual bool IsHiddenFile(std::string_view fileName) const { return false; }
  // Whether the virtual file the router would ask HandleMissingFile for is
  // produced without waiting on anything.
  virtual bool MissingFileAtOnce(const std::string& fileName) const { return false; }
  // Whether a GET or HEAD of `document` without a body is routed for a
  // connection of another account (TConnectionInfo::OtherAccount, with its
  // uid in PeerUid); every other request of such a connection is answered
  // 403 by the engine. None by default. Called on an I/O thread: it may only
  // look at the document and the configuration.
 public:
  virtual bool OpenToOtherAccounts(const std::string& document) const { return false; }
 protected:
  // Whether HandleRequest, for a GET or HEAD of `document` without a body,
  // only hands the request on (deferring it) without waiting on anything.
  virtual bool HandsOnAtOnce(const std::string& document) const { return false; }
 public:
  // Creates the session object for a new session (the factory's class).
  virtual std::unique_ptr<THTTPSessionBase> SessionClass(const std::string& id);

  // Whether the traffic log is in effect for this activation (decided at activation).
  bool HttpLogEffective() const;
  // Whether request logs are written now: LogRequestActive and PathLog exists.
  bool RequestLogEffective() const;

 private:
  friend class THTTPEngine;
  void Activate();
  void Deactivate();
  // Deactivates, applies the change, and restores OldActive.
  void Restart(const std::function<void()>& change);
  // Ends the program when a destructor reaches an active server whose more
  // derived parts are gone already.
  void CheckStoppedBeyond(const std::type_info& level) const;
  // The certificate and key of an HTTPS activation: GetServerCertificate's,
  // or else the files SSLCertFile and SSLCertKeyFile. Throws when unreadable.
  TTlsCredentials LoadTlsCredentials();
  // The file "mimetypes.txt" of MainRoot, or the built-in list without it.
  static TStringList LoadDefaultMimeTypes(const std::string& mainRoot);
  void ServeStaticFile(const std::shared_ptr<const TOpenFile>& file, bool inlineFile, TRequest& request,
                       TResponse& response);
  void RouteRequest(TConnectionContext& context, TRequest& request, TResponse& response);
  // The request's lines in its session's request log.
  void WriteRequestLog(const TRequest& request);
  // The session factory: a new session of SessionClass with a fresh id, made for
  // the client at `remoteHost`.
  std::unique_ptr<THTTPSessionBase> CreateSession(const std::string& remoteHost);
  // A session has ended: SessionEnd, then its request log goes.
  void DoSessionEnd(THTTPSessionBase& session);

  // Configuration. Written on the controlling thread while inactive (or through
  // a restart), read by connection threads while active.
  std::string FMainRoot;
  std::string FIniFile;
  std::string FUserIniFile;
  bool FSettingsFileMissing = false;
  std::string FPathLog;
  int FMaxThreads = 0;
  int FPoolSize = 0;
  bool FLogHttpActive = false;
  bool FLogRequestActive = false;
  int FDefaultPort = 80;
  int FDefaultPortHTTP = 0;
  int FDefaultPortHTTPS = 0;
  int FSessionTimeOut = 10000;
  bool FKeepAlive = false;
  bool FCacheActive = true;
  bool FSessionState = false;
  bool FSSLEnabled = false;
  bool FListenAllInterfaces = false;
  bool FAllowOtherUsers = false;
  int FOtherUserConnections = kDefaultOtherUserConnections;
  std::string FExternalDNSName;
  int FSendTimeOut = kDefaultSendTimeOut;
  int FKeepAliveTimeOut = kDefaultKeepAliveTimeOut;
  int FLogHttpMaxMB = kDefaultLogHttpMaxMB;
  std::string FSSLCertFile;
  std::string FSSLCertKeyFile;
  std::string FFilesDir;
  std::string FFilesUrl = "/files/";
  std::string FIsapiDir;
  std::string FIsapiUrl = "/isapi/";
  bool FOldActive = false;
  TStringList FCGIApplications;
  TStringList FISAPIFilters;
  TStringList FMIMETypes;
  TStringList FDefaultMIMETypes;

  // Built at activation, freed at deactivation (controlling thread only).
  std::unique_ptr<THttpTrafficLog> FLog;
  std::unique_ptr<TidISAPIRunner> FISAPIRunner;
  std::unique_ptr<TidCGIRunner> FCGIRunner;
  std::unique_ptr<TMimeTable> FMimeTable;
  std::unique_ptr<THTTPEngine> FHTTPServer;
  // The class the server was last activated as (its most derived one).
  const std::type_info* FActivatedAs = nullptr;
  bool FHttpLogEffective = false;

  // One lock per log file: guards appends to the application log.
  mutable std::mutex FLocalLogLock;
};
