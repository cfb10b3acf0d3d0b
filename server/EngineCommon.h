#pragma once
// What the files of the HTTP engine share, inside the engine only: its
// limits and time-outs, the pieces of a write, the engine's two errors and a
// few helpers. The files, in the order a request meets them: Listeners
// (sockets, loops, accept, the peer check, stopping), Connection (one
// connection's life: state, time-outs, heads, dispatch, closing),
// ConnectionIo (the byte paths under a connection: plain, TLS, sendfile,
// queued writes), RequestRun (the hand-off of a request to the pool and back,
// the guard that answers 500), BodyReader (request bodies), ReplyWriter
// (reply heads and bodies).
//
// Threads: constants and stateless helpers, callable from any thread.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace qlengine {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Time-outs of a connection: for the first request and each block of a body,
// for an idle keep-alive connection, and for the last bytes a closing
// connection still reads. Replies use the settings' SendTimeOut.
constexpr auto kRequestTimeout = 60s;
constexpr auto kLingerTimeout = 2s;
// How long accepting rests when the process has no descriptor left.
constexpr auto kAcceptPause = 100ms;
// Connections one listener takes in a row before the others get their turn.
constexpr int kAcceptBatch = 64;
// A burst of at least this many connections gives its memory back to the
// system once all but an eighth of it have closed.
constexpr std::size_t kTrimAfterConnections = 512;
// Largest url-encoded form body read into the parameters; larger bodies are
// refused rather than held in memory.
constexpr std::size_t kMaxFormBody = 16 * 1024 * 1024;
// After a reply, at most this much of a body the handler left unread is read
// and dropped to keep the connection; a longer rest closes it.
constexpr std::size_t kMaxDiscardedBody = 256 * 1024;
// A chunked body's framing is checked this far before its request runs.
constexpr std::size_t kChunkCheckBound = 256 * 1024;
// A large read of a body wakes for at most this much at a time.
constexpr std::size_t kBodyLowWater = 256 * 1024;
constexpr std::size_t kReadBlock = 16 * 1024;
// Room a connection keeps for the next request head it waits for, at least;
// a longer head is taken on from the loop thread's block.
constexpr std::size_t kIdleReadRoom = 256;
constexpr std::size_t kReplyBuffer = 64 * 1024;
constexpr std::size_t kSmallReply = 4096;
// At most this many pieces go into one write of queued reply bytes.
constexpr std::size_t kMaxWritePieces = 16;
// Largest piece one sendfile call is asked for.
constexpr std::size_t kSendFileBlock = std::size_t(1) << 30;
// TLS records sealed before they are sent, at most: a send carries many.
constexpr std::size_t kTlsSendBlock = 256 * 1024;
// Room for the TLS records of `bytes` (their overhead is under 1%), at most
// one block, so a small reply does not take a large block.
constexpr std::size_t TlsRecordRoom(std::size_t bytes) { return std::min(kTlsSendBlock, bytes + bytes / 64); }

// The pieces of one write, without a heap allocation: a reply's head and body
// and their framing, or the queued pieces of a drain.
class TBuffers {
 public:
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  static constexpr std::size_t kCapacity = kMaxWritePieces;

  TBuffers() = default;
  TBuffers(std::initializer_list<asio::const_buffer> pieces) {
    for (const auto& b : pieces) push_back(b);
  }
  void push_back(const asio::const_buffer& b) { FItems[FCount++] = b; }
  const_iterator begin() const { return FItems; }
  const_iterator end() const { return FItems + FCount; }
  std::size_t size() const { return FCount; }
  bool empty() const { return FCount == 0; }

 private:
  asio::const_buffer FItems[kCapacity];
  std::size_t FCount = 0;
};

// A request the engine cannot take: answered 400.
class EBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection failed under a request: nothing more can be sent on it.
class EConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of an error, POCO's own with its details.
std::string ErrorTextOf(const std::exception& e);

// The decoded path of a request target, with the query string, when asked for,
// beside it; a target the engine cannot decode is a bad request.
std::string DocumentOf(const std::string& uri, std::string* query);

// The HTTP date of `when`, as a view valid until the thread's next call for
// a different second. Each thread keeps the last two seconds it formatted
// (a reply's Date and a file's Last-Modified), so a busy thread formats a
// date about once a second instead of twice per reply.
std::string_view HttpDate(std::chrono::system_clock::time_point when);

class TConnection;

}  // namespace qlengine
