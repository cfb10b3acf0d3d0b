#pragma once
// What flows through a CGI program of TidCGIRunner: the request's body or
// parameters into its standard input, and its standard output into the reply,
// header block first. Nothing here knows of processes or pipes.
//
// Threads: each object belongs to one run; its steps come one at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/HttpTypes.h"

namespace qlrun {

// The next piece of what the program's standard input carries: the unparsed
// parameters in one piece, or the raw body block by block. Empty at the end.
// Runs where blocking is allowed: the body may still be on its way.
class TInputSource {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  explicit TInputSource(TRequest& request);
  std::string Next();

 private:
  TRequest& FRequest;
  const bool FRaw;  // a body other than an url-encoded form, passed on as it arrives
  bool FDone = false;
  int64_t FLeft;  // -1: until the stream ends
};

// Takes the program's standard output as it arrives: holds it until the
// header block is complete and the request has been read, then sends the
// header and passes the body on as it comes, so that no output is held whole.
// Threads: Take and Open may block on the client; the run calls them one at a
// time, each as a step of its own, and reads the state between steps.
class TOutputForwarder {
 public:
  enum TState { Holding, Sending, Refused, Lost };
  // Output beyond this without an empty line has no header block.
  static constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

  explicit TOutputForwarder(TResponse& response) : FResponse(response) {}

  void Take(std::string_view bytes);
  // The connection is free for the answer.
  void Open();
  TState State() const { return FState; }
  std::string TakeHeld() { return std::move(FHeld); }

 private:
  void Advance();
  void Send(std::string_view bytes);

  TResponse& FResponse;
  std::string FHeld;
  bool FOpen = false;
  TState FState = Holding;
};

}  // namespace qlrun
