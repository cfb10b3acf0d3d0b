/*
 * Writes the server's text logs and ties each session's log file to the life of its session.
 * SessionLog and WriteRequestLog append to one file per session under that session's
 * FRequestLogLock, while LocalLog has its own file and FLocalLogLock. AppendLogLines relies on its
 * callers for this locking. DoSessionEnd removes the session's file under the same lock.
 */
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/Paths.h"
#include "common/SystemError.h"
#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "server/HttpTrafficLog.h"
#include "server/LogText.h"
#include "server/SecretMask.h"

namespace {
std::string Line(const std::string& message, bool insertTime) {
  std::string line = insertTime ? LineTimePrefix(std::chrono::system_clock::now()) : std::string();
  return line + message + "\r\n";
}
}  // namespace

void THTTPServerBase::Log(const std::string& message) {
  if (FLog) FLog->Write(message);
}

// FPathLog is joined as it stands, so it must end with a separator: "logs/" and ID "ab12" give
// "logs/ab12.log".
std::string THTTPServerBase::SessionLogFileName(const THTTPSessionBase& session) const {
  return FPathLog + session.SessionID() + ".log";
}

void THTTPServerBase::SessionLog(THTTPSessionBase* session, const std::string& message,
                                 bool insertTime) {
  // The null test comes first because the lock and the file name both come from the session.
  if (!session || !RequestLogEffective()) return;
  std::lock_guard lock(session->FRequestLogLock);
  AppendLogLines(SessionLogFileName(*session), Line(message, insertTime));
}

void THTTPServerBase::LocalLog(const std::string& message, bool insertTime) {
  std::lock_guard lock(FLocalLogLock);
  if (!DirectoryExists(FPathLog)) ForceFolders(FPathLog);
  AppendLogLines(LocalLogFileName(), Line(message, insertTime));
}

// Unlike SessionLog, does not ask RequestLogEffective; a request without a session leaves no
// record.
void THTTPServerBase::WriteRequestLog(const TRequest& request) {
  THTTPSessionBase* session = request.Session;
  if (!session) return;
  // One append for the four lines, so requests of one session never interleave.
  const std::string lines =
      RequestTimeStamp(std::chrono::system_clock::now()) + "\r\n" +
      "ACTION : " + request.Document + "\r\n" +
      "GET    : " + MaskSecretParams(request.QueryString) + "\r\n" +
      "POST   : " + MaskSecretParams(request.FormParams) + "\r\n";
  std::lock_guard lock(session->FRequestLogLock);
  AppendLogLines(SessionLogFileName(*session), lines);
}

std::unique_ptr<THTTPSessionBase> THTTPServerBase::CreateSession(const std::string& remoteHost) {
  std::unique_ptr<THTTPSessionBase> session =
      SessionClass(THTTPSessionBase::GetRandomString(THTTPSessionBase::kSessionIdLength));
  // An empty pointer must stop here, before the next line dereferences it.
  if (!session) throw std::logic_error("SessionClass made no session");
  session->FRemoteHost = remoteHost;
  return session;
}

void THTTPServerBase::DoSessionEnd(THTTPSessionBase& session) {
  // Runs before the removal, so lines SessionEnd logs for this session go with the file.
  SessionEnd(&session);
  if (!RequestLogEffective()) return;
  const std::string fileName = SessionLogFileName(session);
  std::lock_guard lock(session.FRequestLogLock);
  // ENOENT is no failure: a session that logged nothing has no file.
  if (std::remove(fileName.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("Cannot delete log file \"" + fileName + "\": " + SystemErrorText(errno));
}
