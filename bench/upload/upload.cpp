// bench_upload: the upload client of bench/run. POSTs one file as a
// multipart form (a plain field, then the file part) over plain HTTP: the
// part head from memory, the file with sendfile, then the closing delimiter,
// so the client never bounds the figure (curl -F sends in 64 KiB pieces and
// tops out near 500 MB/s here). Prints "<status> <seconds> <MB/s>" and the
// reply body on a second line; the time runs from connect to the end of the
// reply.
//
//   bench_upload FILE NAME http://127.0.0.1:PORT/upload
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void SendAll(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += std::size_t(n);
  }
}

int Run(const std::string& file, const std::string& name, const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("URL must be http://127.0.0.1:PORT/path");
  const std::string rest = url.substr(prefix.size());
  const int port = std::stoi(rest);
  const std::string path = rest.substr(rest.find('/'));

  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) throw std::runtime_error("cannot open " + file);
  const std::string boundary = "----bench-upload-7f3a9c2e";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbench\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const uint64_t length = head.size() + uint64_t(st.st_size) + tail.size();
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";

  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  SendAll(fd, request + head);
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t n = ::sendfile(fd, in, &offset, std::size_t(st.st_size - offset));
    if (n <= 0) throw std::runtime_error("sendfile failed (the server may have answered early)");
  }
  SendAll(fd, tail);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  ::close(in);
  int status = 0;
  std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &status);
  const auto body = reply.find("\r\n\r\n");
  std::printf("%d %.6f %.1f\n%s\n", status, seconds, double(st.st_size) / 1e6 / seconds,
              body == std::string::npos ? "" : reply.c_str() + body + 4);
  return status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_upload FILE NAME http://127.0.0.1:PORT/upload\n");
    return 2;
  }
  try {
    return Run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_upload: %s\n", e.what());
    return 1;
  }
}
