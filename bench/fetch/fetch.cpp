// bench_fetch: the download client of bench/run. GETs one URL over N parallel
// connections (HTTP or HTTPS), reads with large buffers and compares every
// body byte with an expected file as it arrives, so checking costs a memcmp
// instead of a pipe into a hash program. Prints "<bytes> <seconds> <MB/s>"
// for all bodies together; exits 1 on any wrong status, length or byte.
//
//   bench_fetch [--parallel N] [--expect FILE] http[s]://127.0.0.1:PORT/path
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TUrl {
  bool Tls = false;
  std::string Host;
  int Port = 80;
  std::string Path;
};

TUrl ParseUrl(const std::string& url) {
  TUrl u;
  std::string rest;
  if (url.rfind("https://", 0) == 0) u.Tls = true, rest = url.substr(8);
  else if (url.rfind("http://", 0) == 0) rest = url.substr(7);
  else throw std::runtime_error("not an http(s) URL: " + url);
  const auto slash = rest.find('/');
  // Without a slash, find returns npos, so the whole rest is the authority and the path becomes
  // "/".
  const std::string authority = rest.substr(0, slash);
  u.Path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  u.Host = authority.substr(0, colon);
  u.Port = colon == std::string::npos ? (u.Tls ? 443 : 80) : std::stoi(authority.substr(colon + 1));
  return u;
}

// The expected body, mapped read-only; empty when nothing is to be compared.
struct TExpected {
  const unsigned char* Data = nullptr;
  std::size_t Size = 0;
  // Tells an empty expected file from no file at all: when set with Size 0, a single body byte is
  // an error.
  bool Given = false;
};

TExpected MapExpected(const std::string& path) {
  TExpected e;
  if (path.empty()) return e;
  e.Given = true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + path);
  e.Size = std::size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps Data null.
  if (e.Size > 0) {
    // MAP_POPULATE reads the file in now, before the clock starts, rather than by page faults
    // during the comparison. The mapping outlives the descriptor and stays until the process ends.
    void* p = ::mmap(nullptr, e.Size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    e.Data = static_cast<const unsigned char*>(p);
  }
  ::close(fd);
  return e;
}

// One connection: a socket, optionally wrapped in TLS, read in large pieces.
class TConnection {
 public:
  // A null ctx means plain HTTP.
  TConnection(const TUrl& url, SSL_CTX* ctx) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(url.Port));
    if (::inet_pton(AF_INET, url.Host.c_str(), &a.sin_addr) != 1)
      throw std::runtime_error("host must be an IPv4 address: " + url.Host);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(url.Port));
    // Sends the small request at once instead of letting the kernel hold it back to merge with
    // later data.
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ctx) {
      FSsl = SSL_new(ctx);
      SSL_set_fd(FSsl, FFd);
      if (SSL_connect(FSsl) != 1) throw std::runtime_error("TLS handshake failed");
    }
  }
  ~TConnection() {
    // SSL_set_fd leaves the socket with its caller, so SSL_free does not close it and the close
    // below is still needed.
    if (FSsl) SSL_free(FSsl);
    ::close(FFd);
  }
  void Send(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      // Either call may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a
      // connection closed by the server into an error return instead of a SIGPIPE that ends the
      // process.
      const long n = FSsl ? SSL_write(FSsl, s.data() + done, int(s.size() - done))
                          : ::send(FFd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += std::size_t(n);
    }
  }
  // Bytes read, 0 at the end of the stream.
  std::size_t Receive(char* buf, std::size_t size) {
    if (FSsl) {
      // SSL_read takes an int length, so the request is capped at 1 GiB.
      const int n = SSL_read(FSsl, buf, int(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return std::size_t(n);
      const int err = SSL_get_error(FSsl, n);
      // A connection dropped without a TLS goodbye counts as the end of the stream too;
      // ReadExactly throws if bytes are still owed.
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) return 0;
      throw std::runtime_error("TLS read failed");
    }
    for (;;) {
      const ssize_t n = ::recv(FFd, buf, size, 0);
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) throw std::runtime_error("receive failed");
    }
  }

 private:
  int FFd = -1;
  SSL* FSsl = nullptr;
};

// Reads one response and checks its body; returns the body's length.
class TResponseReader {
 public:
  // The connection and the expected body are held by reference and must outlive the reader. The
  // buffer is 1 MiB.
  TResponseReader(TConnection& c, const TExpected& e) : FConn(c), FExpected(e), FBuf(1 << 20) {}

  std::size_t Run() {
    std::string head = ReadHead();
    const auto lineEnd = head.find("\r\n");
    const std::string status = head.substr(0, lineEnd);
    if (status.find(" 200") == std::string::npos) throw std::runtime_error("answer: " + status);
    // Header names are case-insensitive, so the search runs on a lowercase copy, and the leading
    // line break ties a match to the start of a line. The Content-Length value begins 17
    // characters into its match; stoull skips the space before it.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) ReadChunked();
    else if (const auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
      ReadExactly(std::stoull(lower.substr(p + 17)));
    else ReadToEnd();
    // Catches a body that ended too soon; Take has already stopped one that is too long.
    if (FExpected.Given && FBody != FExpected.Size)
      throw std::runtime_error("body has " + std::to_string(FBody) + " bytes, expected " +
                               std::to_string(FExpected.Size));
    return FBody;
  }

 private:
  // Refills the buffer when it is used up; false at the end of the stream.
  bool Fill() {
    // Unread bytes are used up before the next read, since Receive overwrites the buffer from its
    // start.
    if (FPos < FEnd) return true;
    FPos = 0;
    FEnd = FConn.Receive(FBuf.data(), FBuf.size());
    return FEnd > 0;
  }
  std::string ReadHead() {
    std::string head;
    // Taken byte by byte so that whatever follows the blank line stays in the buffer as the start
    // of the body.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) throw std::runtime_error("connection closed before the header ended");
      head.push_back(FBuf[FPos++]);
      if (head.size() > 65536) throw std::runtime_error("header too long");
    }
    return head;
  }
  std::string ReadLine() {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      if (!Fill()) throw std::runtime_error("connection closed inside a chunk header");
      line.push_back(FBuf[FPos++]);
    }
    return line.substr(0, line.size() - 2);
  }
  // Consumes n bytes from the buffer; callers pass no more than FEnd - FPos.
  void Take(std::size_t n) {
    if (FExpected.Given) {
      // Checked before the memcmp, which would otherwise read past the end of the mapped file.
      if (FBody + n > FExpected.Size)
        throw std::runtime_error("body is longer than the expected " + std::to_string(FExpected.Size) + " bytes");
      // The byte reported is where the compared piece starts, so the difference may lie up to a
      // buffer's length further on.
      if (std::memcmp(FBuf.data() + FPos, FExpected.Data + FBody, n) != 0)
        throw std::runtime_error("body differs from the expected file near byte " + std::to_string(FBody));
    }
    FBody += n;
    FPos += n;
  }
  void ReadExactly(unsigned long long length) {
    while (length > 0) {
      if (!Fill()) throw std::runtime_error("connection closed inside the body");
      // With 1,500,000 bytes owed and 1,048,576 in the buffer, this takes the full buffer and
      // leaves 451,424 for the next rounds.
      const std::size_t n = std::size_t(std::min<unsigned long long>(length, FEnd - FPos));
      Take(n);
      length -= n;
    }
  }
  void ReadChunked() {
    for (;;) {
      // The size is hexadecimal, and stoull stops at the first other character, so a chunk
      // extension is ignored: "1a;x" gives 26.
      const unsigned long long size = std::stoull(ReadLine(), nullptr, 16);
      if (size == 0) break;
      ReadExactly(size);
      // Steps over the line break that closes the chunk's data, or the next size would be read
      // from an empty line.
      ReadLine();
    }
    // After the chunk of size zero, trailer lines may follow up to an empty one.
    while (!ReadLine().empty()) {
    }
  }
  void ReadToEnd() {
    while (Fill()) Take(FEnd - FPos);
  }

  TConnection& FConn;
  const TExpected& FExpected;
  std::vector<char> FBuf;
  // Bytes from FPos up to FEnd are received but unread; FBody counts the body bytes taken so far
  // and is also the offset into the expected body.
  std::size_t FPos = 0, FEnd = 0, FBody = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int parallel = 1;
  std::string expectPath, url;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // atoi gives 0 for text that is not a number, which is raised to one connection.
    if (a == "--parallel" && i + 1 < argc) parallel = std::max(1, std::atoi(argv[++i]));
    else if (a == "--expect" && i + 1 < argc) expectPath = argv[++i];
    else url = a;
  }
  try {
    if (url.empty()) throw std::runtime_error("usage: bench_fetch [--parallel N] [--expect FILE] URL");
    const TUrl u = ParseUrl(url);
    const TExpected expected = MapExpected(expectPath);
    SSL_CTX* ctx = nullptr;
    if (u.Tls) {
      // The benchmark talks to its own servers on loopback with a certificate
      // made for this run: nothing to verify against.
      ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    // Asking the server to close lets ReadToEnd finish when the answer states no length.
    const std::string request = "GET " + u.Path + " HTTP/1.1\r\nHost: " + u.Host + ":" +
                                std::to_string(u.Port) + "\r\nConnection: close\r\n\r\n";
    const std::size_t count = std::size_t(parallel);
    // Both vectors get their full size before the threads start, and each thread writes only its
    // own slot, so no lock is needed; they are read after the joins.
    std::vector<std::size_t> bodies(count, 0);
    std::vector<std::string> errors(count);
    // The time covers connecting, TLS handshakes and comparing as well as the transfer.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i)
      threads.emplace_back([&, i] {
        // An exception leaving a thread would terminate the process, so its text is kept and
        // thrown again after the joins.
        try {
          TConnection c(u, ctx);
          c.Send(request);
          bodies[std::size_t(i)] = TResponseReader(c, expected).Run();
        } catch (const std::exception& e) {
          errors[std::size_t(i)] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One failed connection fails the run, and no figures are printed.
    for (const auto& e : errors)
      if (!e.empty()) throw std::runtime_error(e);
    std::size_t total = 0;
    for (auto b : bodies) total += b;
    // MB here means a million bytes: 200,000,000 bytes in 0.5 s print as 400.0.
    std::printf("%zu %.6f %.1f\n", total, seconds, double(total) / seconds / 1e6);
    if (ctx) SSL_CTX_free(ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
