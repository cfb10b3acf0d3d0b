/*
 * Takes one request from its parsed head to the end of its reply. Start fills the request from the
 * connection, leases a session and runs the handler; a handler may take a continuation from Defer
 * and finish later. Start and the continuation each end in Arrive, which counts parties down, and
 * the last one runs Complete. Complete writes what is still unwritten, ends the reply, releases
 * the session and tells the connection whether to go on. Guard wraps the handler, the deferred
 * rest and the closing hooks, and skips them once the connection is lost.
 */
#include "server/RequestRun.h"

#include <cstdio>

#include "common/Text.h"
#include "server/Connection.h"
#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "server/Listeners.h"
#include "server/Params.h"

namespace qlengine {

namespace {

// The ids the request's session cookies name, in the order sent.
std::vector<std::string> SessionCookieIds(const TNameValueList& headers) {
  std::vector<std::string> ids;
  for (const auto& [name, value] : headers.Items()) {
    if (!SameText(name, "Cookie")) continue;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string item = value.substr(start, end - start);
      start = end + 1;
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      const std::string n = Trim(item.substr(0, eq));
      std::string v = Trim(item.substr(eq + 1));
      // The size test keeps a lone quote from being taken for both ends of a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (n == THTTPEngine::kSessionCookie) ids.push_back(v);
    }
  }
  return ids;
}

void Fill(TConnection& c, TRequest& r, TConnectionContext& context, THTTPServerBase& owner) {
  // The target and the fields are not needed on the connection any more.
  TRequestHead& head = c.Head();
  r.Method = head.Method;
  r.URI = std::move(head.Target);
  r.Version = head.Version;
  // DocumentOf reads r.URI, so the target must have been moved there by now.
  if (!c.TakeDocument(r.Document, r.QueryString)) r.Document = DocumentOf(r.URI, &r.QueryString);
  r.Headers = std::move(head.Headers);
  r.ContentType = r.Headers.Get("Content-Type");
  r.ContentLength = head.ContentLength;
  r.OpenedFile = c.TakeOpenedFile();
  context.Info = c.Info();
  r.Connection = context.Info;

  // Runs before the form is read, so a stream the hook puts into r.Body is the one read below.
  owner.CreatePostStream(context, r);
  const std::string charset = CharsetOf(r.ContentType);
  if (StartsText("application/x-www-form-urlencoded", r.ContentType)) {
    std::string body;
    char buf[8192];
    std::istream& in = *r.Body;
    while (in) {
      in.read(buf, sizeof buf);
      // The last read comes up short and ends the loop, but gcount still reports its bytes: a
      // 10000-byte body arrives as 8192 and then 1808.
      body.append(buf, std::size_t(in.gcount()));
      if (body.size() > kMaxFormBody) throw EBadRequest("Form body too large");
    }
    r.FormParams = body;
    DecodeParams(r.FormParams, charset, r.Params);
  }
  DecodeParams(r.QueryString, charset, r.Params);
}

}  // namespace

// Members are built in declaration order: FConn comes first because the engine, reply, channel and
// body buffer are all reached through it.
TRequestRun::TRequestRun(std::shared_ptr<TConnection> c) : FConn(std::move(c)),
        FEngine(FConn->Engine()),
        FReply(*FConn),
        FChannel(*FConn, FReply, FEngine, [this] { return Defer(); }),
        FBodyBuffer(*FConn, FConn->Head().ExpectContinue ? std::function<void()>([this] {
          // A client that waits before sending its body is told to go on,
          // unless the answer has begun already.
          if (!FReply.Started() && !FConn->HasBuffered()) FReply.SendRaw("HTTP/1.1 100 Continue\r\n\r\n");
        }) : nullptr),
        FBody(&FBodyBuffer),
        FResponse(&FChannel) {
  FBody.exceptions(std::ios::badbit);  // a broken body is an error, not a short one
  THTTPServerBase& owner = FEngine.Owner;
  FResponse.MimeTypeOf = [&owner](const std::string& f) { return owner.MimeTypeOf(f); };
}

void TRequestRun::Start() {
  FStartedAtOnce = FConn->AtOnce();
  if (FEngine.Stopping) return FConn->Finish(false);
  THTTPServerBase& owner = FEngine.Owner;
  Guard([&] {
    // Must precede Fill, which reads a form body through this pointer.
    FRequest.Body = &FBody;
    Fill(*FConn, FRequest, FContext, owner);
    if (FRequest.Method == "GET" || FRequest.Method == "HEAD" || FRequest.Method == "POST") {
      if (FEngine.Sessions) {
        bool created = false;
        // Held until the reply is written, so the session cannot time out under it.
        FSession = FEngine.Sessions->Acquire(SessionCookieIds(FRequest.Headers), FContext.Info.RemoteAddr, created);
        // Queued before the handler runs, so the cookie is in place when the handler writes the
        // reply itself.
        if (created)
          FChannel.Cookies.push_back(std::string(THTTPEngine::kSessionCookie) + "=" +
                                     FSession.get()->SessionID() + "; path=/; HttpOnly");
        FRequest.Session = FSession.get();
      }
      owner.DoCommandGet(FContext, FRequest, FResponse);
    } else {
      owner.DoCommandOther(FContext, FRequest, FResponse);
    }
  });
  // After a deferral this only drops the handler's share, unless the rest has already finished.
  Arrive();
}

std::function<void(std::function<void()>)> TRequestRun::Defer() {
  if (FDeferred) throw std::logic_error("request deferred twice");
  FDeferred = true;
  // Counted before the continuation is handed out, so the handler's own Arrive cannot end the
  // request: 1 becomes 2, then 1, then 0 after the rest. The continuation must therefore be called
  // exactly once.
  ++FParties;
  return [self = shared_from_this()](std::function<void()> rest) {
    // A request begun on the I/O thread that only writes a small reply
    // ends there too: no request thread in between.
    if (self->FStartedAtOnce && self->FResponse.RestIsSmall)
      return self->FConn->PostAtOnce([self, rest = std::move(rest)] {
        self->Guard(rest);
        self->Arrive();
      });
    self->FEngine.Pool->Post([self, rest = std::move(rest)] {
      self->Guard(rest);
      self->Arrive();
    });
  };
}

void TRequestRun::Complete() {
  Guard([&] {
    if (!FResponse.HasBeenWritten()) FResponse.WriteContent();
    if (!FFailed) {
      bool freeStream = true;
      FEngine.Owner.DoneWithPostStream(FContext, FRequest, freeStream);
    }
  });
  if (FConnectionOk) {
    try {
      // Outside Guard, because an error at this point can no longer become an error reply; it only
      // rules out reusing the connection.
      FReply.End();
    } catch (...) {
      FConnectionOk = false;
    }
  }
  FSession = TSessionList::TLease();
  // Discard stands last so that an unread body is drained only when everything else allows another
  // request.
  const bool keep = FConnectionOk && FChannel.KeepAlive() && FReply.Framed() && !FEngine.Stopping &&
                    FBodyBuffer.Discard(kMaxDiscardedBody);
  FConn->Finish(keep);
}

void TConnection::RunRequest() { std::make_shared<TRequestRun>(shared_from_this())->Start(); }

}  // namespace qlengine
