#pragma once
// The hand-off of one request: from its head to the handler on the request
// pool (or in place on the I/O thread), the session it holds, a handler
// that defers and finishes later, the guard that turns an escaped exception
// into 500 while nothing has left, and the connection's next request.
//
// Threads: made on the thread that dispatches the request; the handler's
// thread and a deferred rest's thread, the last to finish ends it.
#include <atomic>
#include <functional>
#include <istream>
#include <memory>

#include "server/BodyReader.h"
#include "server/Connection.h"
#include "server/HTTPServerBase.h"
#include "server/ReplyWriter.h"
#include "server/SessionList.h"

namespace qlengine {

// One request from its head to the end of its reply. Usually it runs on one
// request thread; a handler that defers it gives that thread back, and the
// rest of the work comes later on another.
class TRequestRun : public std::enable_shared_from_this<TRequestRun> {
 public:
  explicit TRequestRun(std::shared_ptr<TConnection> c);

  // Request thread: the handler, and the end of the request unless deferred.
  void Start();

 private:
  // The continuation a deferring handler gets: the rest runs on a request
  // thread; the request ends when both the handler and the rest are done.
  std::function<void(std::function<void()>)> Defer();

  void Arrive() {
    if (--FParties == 0) Complete();
  }

  // What is left after the handler (and a deferred rest): the reply, the
  // hooks, then the connection reads its next request or closes.
  void Complete();

  // The error guard: whatever the exception type, the client gets an answer
  // with its text, as long as nothing of the reply has left yet.
  template <class F>
  void Guard(F&& f) {
    if (!FConnectionOk) return;
    try {
      f();
    } catch (const EConnectionLost&) {
      FConnectionOk = false;
    } catch (const std::exception& e) {
      FFailed = true;
      // A broken head is the fault of whoever filled it: worth a line for
      // whoever runs the server, since the client sees only the 500.
      if (dynamic_cast<const EBadReplyHead*>(&e)) std::fprintf(stderr, "QuilloraHttp: %s\n", e.what());
      try {
        const bool bad = dynamic_cast<const EBadRequest*>(&e) != nullptr;
        Fail(FResponse, bad ? 400 : 500, ErrorTextOf(e));
      } catch (...) {
        FConnectionOk = false;
      }
    }
  }

  std::shared_ptr<TConnection> FConn;
  THTTPEngine::TImpl& FEngine;
  TReplyBuffer FReply;
  TEngineChannel FChannel;
  TBodyBuffer FBodyBuffer;
  std::istream FBody;
  TResponse FResponse;
  TRequest FRequest;
  TConnectionContext FContext;
  TSessionList::TLease FSession;
  bool FConnectionOk = true;
  bool FFailed = false;
  bool FDeferred = false;
  bool FStartedAtOnce = false;  // the handler ran on the I/O thread
  // The handler, and a deferred rest: the last to finish ends the request.
  std::atomic<int> FParties{1};
};

}  // namespace qlengine
