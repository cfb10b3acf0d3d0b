#pragma once
// THTTPSessionBase: one HTTP session (id, client address, name=value pairs)
// with a data module made on demand. Subclasses override CreateDataModule.
// Threads: created and ended on connection threads, the session cleaner or the
// controlling thread at deactivation; several requests of one client may use it
// at once, so each piece of state below names the lock that guards it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/HttpTypes.h"

// The object a session keeps for its client; subclasses derive from it.
class TSessionDataModule {
 public:
  virtual ~TSessionDataModule() = default;
};

class THTTPSessionBase {
 public:
  // The characters of a session identifier.
  static constexpr std::string_view RandomSessionAlphabet =
      "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
  static constexpr int kSessionIdLength = 15;

  explicit THTTPSessionBase(std::string id, std::string remoteHost = {});
  // Frees the data module, if one was made.
  virtual ~THTTPSessionBase();
  THTTPSessionBase(const THTTPSessionBase&) = delete;
  THTTPSessionBase& operator=(const THTTPSessionBase&) = delete;

  // `count` characters drawn uniformly from RandomSessionAlphabet by the
  // system's cryptographic generator (an identifier is a bearer secret).
  // Throws std::system_error when the generator fails.
  static std::string GetRandomString(int count);

  const std::string& SessionID() const { return FSessionID; }
  // The client address the session belongs to ("127.0.0.1", "::1").
  const std::string& RemoteHost() const { return FRemoteHost; }

  // The session's name=value pairs; hold ContentLock() while using them.
  TNameValueList& Content() { return FContent; }
  std::mutex& ContentLock() { return FContentLock; }

  // The data module needs the component's threading set-up; kept for
  // subclasses, there is nothing to initialise per thread on this platform.
  bool UseActiveX() const { return FUseActiveX; }
  void SetUseActiveX(bool v) { FUseActiveX = v; }

  // The data module, made by CreateDataModule on the first call that finds
  // none (CreateDataModule may give none, and is then asked again next time).
  TSessionDataModule* DM();

 protected:
  virtual std::unique_ptr<TSessionDataModule> CreateDataModule() { return nullptr; }

 private:
  friend class THTTPServerBase;  // records the client address, locks the request log

  const std::string FSessionID;
  std::string FRemoteHost;  // set by the session factory before the session is shared
  bool FUseActiveX = false;

  std::mutex FContentLock;  // guards FContent
  TNameValueList FContent;
  std::mutex FDataModuleLock;  // guards FDataModule
  std::unique_ptr<TSessionDataModule> FDataModule;
  std::mutex FRequestLogLock;  // guards this session's request log file
};
