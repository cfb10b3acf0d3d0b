#pragma once
// TECB: one call of an ISAPI module. It owns the extension control block handed
// to HttpExtensionProc and everything the block points to, and serves the
// module's callbacks (found again through ConnID) from the request and the
// response of the call.
//
// Threads: made and freed by the request thread. While the module has the
// request pending, its callbacks may come from a thread of the module; the
// request thread is then only waiting in WaitForDone. A stopping server
// abandons a pending call: the request ends without the module, the call is
// kept (by the runner) and every later callback on it fails.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/HttpTypes.h"
#include "common/ThreadSafety.h"
#include "runners/isapi.h"

class TidISAPIRunner;

// The callbacks the control block hands to the module (C calling convention).
// Nothing escapes them: every failure is FALSE with the error in errno.
extern "C" {
BOOL QlIsapiGetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
BOOL QlIsapiWriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
BOOL QlIsapiReadClient(HCONN conn, LPVOID buffer, LPDWORD size);
BOOL QlIsapiServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                  LPDWORD dataType);
}

class TECB {
 public:
  static constexpr DWORD kVersion = 0x20000;  // the interface version 2.0
  static constexpr const char* kLogData = "DEFAULT LOG DATA";

  TECB(TidISAPIRunner& runner, TRequest& request, TResponse& response,
       const std::string& documentRoot, const std::string& pathInfo, const std::string& fullPath);
  TECB(const TECB&) = delete;
  TECB& operator=(const TECB&) = delete;

  EXTENSION_CONTROL_BLOCK ECB{};
  bool KeepAlive = false;  // add "Connection: Keep-Alive" to the module's header
  TidISAPIRunner& Runner;
  const std::string DocumentRoot;
  const std::string ServerAdmin;
  TRequest& RequestInfo;
  TResponse& ResponseInfo;

  // WaitEvent, an auto-reset event: the module signals the end of a pending
  // request, the request thread waits for it (a stop abandons the wait).
  void SetDone();
  void WaitForDone();

  // Ends the wait of a pending call without the module; from then on its
  // callbacks fail. Waits for a callback in progress.
  void Abandon();
  bool Abandoned() const;

  // What a callback holds for its whole duration: the call a module's
  // connection handle stands for, null when it is none or abandoned.
  class TUse {
   public:
    // The lock lives in the object for the callback's whole duration, which
    // the analysis cannot follow beyond one function.
    explicit TUse(HCONN conn) NO_THREAD_SAFETY_ANALYSIS;
    TECB* get() const { return FCall; }

   private:
    TECB* FCall = nullptr;
    std::unique_lock<TMutex> FLock;
  };
  // The value of a server variable (name in upper case); `known` tells a name
  // of the table from a header looked up by name.
  std::string ServerVariable(const std::string& upperName, bool& known) const;
  // Takes a module's header block into the response: status from
  // dwHttpStatusCode, cookies, content type, location, pragma, the dates and
  // every other header. False, with the call's answer turned into a refusal,
  // when a line carries a CR of its own (response splitting).
  bool ApplyHeaders(std::string block, bool keepAlive);
  // Set once a header block was refused: the call answers 500 whatever follows.
  bool HeaderRefused = false;

 private:

  static constexpr uint32_t kMagic = 0x51454342;  // tells a live call from garbage
  uint32_t FMagic = kMagic;
  // The texts and the body the control block points to.
  std::string FMethod, FQueryString, FPathInfo, FPathTranslated, FContentType, FBody;
  mutable TMutex FUseLock;  // held by each callback
  bool FAbandoned GUARDED_BY(FUseLock) = false;
  TMutex FDoneLock;
  std::condition_variable FDoneSet;
  bool FDone GUARDED_BY(FDoneLock) = false;
};
