// bench_upload: the upload client of bench/run. POSTs one file as a
// multipart form (a plain field, then the file part) over plain HTTP: the
// part head from memory, the file with sendfile, then the closing delimiter,
// so the client never bounds the figure (curl -F sends in 64 KiB pieces and
// tops out near 500 MB/s here). Over HTTPS the file's mapped pages are sealed
// into records 1 MiB at a time while another thread sends the records sealed
// before. Prints "<status> <seconds> <MB/s>" and the reply body
// on a second line; the time runs from connect to the end of the reply.
// With --put the file is the whole body of a PUT to the URL followed by NAME
// (a WebDAV server's upload), sent the same way.
//
//   bench_upload [--put] FILE NAME http[s]://127.0.0.1:PORT/upload
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The connection's writes and reads, through TLS when `ssl` is set.
struct TLink {
  int Fd = -1;
  SSL* Ssl = nullptr;

  void Send(const char* data, std::size_t size) const {
    for (std::size_t done = 0; done < size;) {
      const long n = Ssl ? SSL_write(Ssl, data + done, int(std::min<std::size_t>(size - done, 1 << 30)))
                         : ::send(Fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += std::size_t(n);
    }
  }
  void Send(const std::string& s) const { Send(s.data(), s.size()); }
  long Receive(char* into, std::size_t size) const {
    return Ssl ? SSL_read(Ssl, into, int(size)) : ::recv(Fd, into, size, 0);
  }
};

// The file's bytes sealed into TLS records on this thread while another
// thread sends the records sealed before, so that encrypting and sending
// overlap and many records go out per send.
void SendSealed(const TLink& link, const char* data, std::size_t size) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench records");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_write_ex(m, [](BIO* b, const char* d, std::size_t n, std::size_t* written) {
      static_cast<std::string*>(BIO_get_data(b))->append(d, n);
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> blocks;
  bool done = false, failed = false;
  std::thread sender([&] {
    for (;;) {
      std::string block;
      {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return !blocks.empty() || done; });
        if (blocks.empty()) return;
        block = std::move(blocks.front());
        blocks.pop_front();
      }
      changed.notify_all();
      for (std::size_t sent = 0; sent < block.size();) {
        const ssize_t n = ::send(link.Fd, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          std::lock_guard hold(lock);
          failed = done = true;
          changed.notify_all();
          return;
        }
        sent += std::size_t(n);
      }
    }
  });
  BIO* socketSide = SSL_get_wbio(link.Ssl);
  BIO_up_ref(socketSide);
  BIO* records = BIO_new(method);
  SSL_set0_wbio(link.Ssl, records);
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < size && !failed;) {
    const std::size_t piece = std::min(kPiece, size - at);
    std::string block;
    block.reserve(piece + piece / 64 + 1024);
    BIO_set_data(records, &block);
    for (std::size_t end = at + piece; at < end;) {
      const int n = SSL_write(link.Ssl, data + at, int(end - at));
      if (n <= 0) throw std::runtime_error("TLS write failed");
      at += std::size_t(n);
    }
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return blocks.size() < 4 || done; });
    blocks.push_back(std::move(block));
    changed.notify_all();
  }
  {
    std::lock_guard hold(lock);
    done = true;
  }
  changed.notify_all();
  sender.join();
  SSL_set0_wbio(link.Ssl, socketSide);  // frees the records' BIO
  if (failed) throw std::runtime_error("send failed");
}

int Run(const std::string& file, const std::string& name, const std::string& url, bool put) {
  const bool tls = url.rfind("https://127.0.0.1:", 0) == 0;
  if (!tls && url.rfind("http://127.0.0.1:", 0) != 0)
    throw std::runtime_error("URL must be http[s]://127.0.0.1:PORT/path");
  const std::string rest = url.substr(url.find("127.0.0.1:") + 10);
  const int port = std::stoi(rest);
  const std::string path = rest.substr(rest.find('/'));

  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) throw std::runtime_error("cannot open " + file);
  // Over TLS the records are sealed straight from the file's pages, mapped
  // before the clock starts.
  const char* mapped = nullptr;
  if (tls && st.st_size > 0) {
    void* m = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    if (m == MAP_FAILED) throw std::runtime_error("cannot map " + file);
    mapped = static_cast<const char*>(m);
  }
  const std::string boundary = "----bench-upload-7f3a9c2e";
  const std::string head = put ? std::string()
                               : "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbench\r\n--" +
                                     boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = put ? std::string() : "\r\n--" + boundary + "--\r\n";
  const uint64_t length = head.size() + uint64_t(st.st_size) + tail.size();
  const std::string type = put ? "application/octet-stream" : "multipart/form-data; boundary=" + boundary;
  const std::string request = (put ? "PUT " + path + name : "POST " + path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";

  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  TLink link{fd};
  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    link.Ssl = SSL_new(ctx);
    SSL_set_fd(link.Ssl, fd);
    if (SSL_connect(link.Ssl) != 1) throw std::runtime_error("TLS handshake failed");
  }
  link.Send(request + head);
  if (tls) {
    SendSealed(link, mapped, std::size_t(st.st_size));
  } else {
    off_t offset = 0;
    while (offset < st.st_size) {
      const ssize_t n = ::sendfile(fd, in, &offset, std::size_t(st.st_size - offset));
      if (n <= 0) throw std::runtime_error("sendfile failed (the server may have answered early)");
    }
  }
  if (!tail.empty()) link.Send(tail);
  std::string reply;
  char buf[65536];
  for (long n; (n = link.Receive(buf, sizeof buf)) > 0;) reply.append(buf, std::size_t(n));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (link.Ssl) SSL_free(link.Ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  if (mapped) ::munmap(const_cast<char*>(mapped), std::size_t(st.st_size));
  ::close(in);
  int status = 0;
  std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &status);
  const auto body = reply.find("\r\n\r\n");
  std::printf("%d %.6f %.1f\n%s\n", status, seconds, double(st.st_size) / 1e6 / seconds,
              body == std::string::npos ? "" : reply.c_str() + body + 4);
  return status >= 200 && status < 300 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool put = argc > 1 && std::string(argv[1]) == "--put";
  if (argc != 4 + int(put)) {
    std::fprintf(stderr, "usage: bench_upload [--put] FILE NAME http[s]://127.0.0.1:PORT/upload\n");
    return 2;
  }
  try {
    return Run(argv[1 + put], argv[2 + put], argv[3 + put], put);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_upload: %s\n", e.what());
    return 1;
  }
}
