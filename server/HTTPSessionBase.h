#pragma once
// THTTPSessionBase: one HTTP session of the engine (id, client address, time of
// last use, name=value pairs) with a data module made on demand.
// Threads: created and ended on connection threads or the session cleaner;
// DM creates the data module on the thread that first asks for it.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/HttpTypes.h"

class THTTPSessionBase {
 public:
  explicit THTTPSessionBase(std::string id, std::string remoteHost = {})
      : FSessionID(std::move(id)), FRemoteHost(std::move(remoteHost)) {}
  virtual ~THTTPSessionBase() = default;

  const std::string& SessionID() const { return FSessionID; }
  const std::string& RemoteHost() const { return FRemoteHost; }
  TNameValueList& Content() { return FContent; }

 private:
  const std::string FSessionID;
  const std::string FRemoteHost;
  TNameValueList FContent;
};
