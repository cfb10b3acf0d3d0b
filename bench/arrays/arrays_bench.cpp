// Byte-array replies: "/readdocumentarray" for a 16 MiB document, from the
// bridge server over loopback, beside the same server sending the identical
// JSON text as a static file. Prints MB/s of JSON text for both and the
// server's extra memory (peak resident size during the replies less the
// resident size before them) against the document size.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "component/BuiltinComponent.h"
#include "../ProcessMemory.h"

namespace {

constexpr std::size_t kDocumentSize = 16 * 1024 * 1024;
constexpr int kRounds = 8;

// Fetches the target and discards the body; returns the body's size.
std::size_t Fetch(int port, const std::string& target) {
  Poco::Net::HTTPClientSession session("127.0.0.1", Poco::UInt16(port));
  Poco::Net::HTTPRequest request("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  static char buffer[256 * 1024];
  std::size_t total = 0;
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) total += std::size_t(in.gcount());
  return total;
}

// MB/s over kRounds fetches of the target; `size` gets the body size.
double MeasureMBs(int port, const std::string& target, std::size_t& size) {
  size = Fetch(port, target);  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) Fetch(port, target);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(size) * kRounds / seconds / 1e6;
}

}  // namespace

int main() {
  const std::string root = NormalizeFolder(GetTempFolder()) + "ql-bench-arrays-" + std::to_string(::getpid()) + "/";
  ForceFolders(root + "files");
  std::ofstream(root + "Setting.ini") << "[HTTPSERVER]\r\nDefaultPort=0\r\nKeepAlive=1\r\n";

  TBuiltinOptions options;
  options.ProgramFolder = root;
  options.DataFolder = root + "data/";
  TQLComManager components(CreateBuiltinComponentFactory(options));
  TqlxBytes document(kDocumentSize);
  std::mt19937 random(1);
  for (auto& b : document) b = uint8_t(random());
  components.QlxCore()->Memory()->LoadDocumentFromBuffer(document);
  document = TqlxBytes();  // the component holds its own copy

  TQlHTTPServer server(root, root + "sessions/");
  server.LoadConfig("Setting.ini");
  server.SetComManager(&components);
  server.SetActive(true);
  const int port = server.BoundPorts().at(0);

  Fetch(port, "/readdocumentarray");
  const long before = StatusKb("VmRSS");
  ResetPeak();
  std::size_t jsonSize = 0;
  const double arrayMBs = MeasureMBs(port, "/readdocumentarray", jsonSize);
  const long peak = StatusKb("VmHWM");

  // The anchor: the same bytes as a static file of the same server.
  {
    Poco::Net::HTTPClientSession session("127.0.0.1", Poco::UInt16(port));
    Poco::Net::HTTPRequest request("GET", "/readdocumentarray", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::ofstream(root + "files/array.js", std::ios::binary) << session.receiveResponse(response).rdbuf();
  }
  std::size_t fileSize = 0;
  const double fileMBs = MeasureMBs(port, "/files/array.js", fileSize);
  server.SetActive(false);
  std::remove((root + "files/array.js").c_str());

  const double extraMiB = double(peak - before) / 1024.0;
  const double documentMiB = double(kDocumentSize) / (1024.0 * 1024.0);
  std::printf("%-44s %10s\n", "what", "MB/s");
  std::printf("%-44s %10.0f\n", "/readdocumentarray, 16 MiB document", arrayMBs);
  std::printf("%-44s %10.0f\n", "same JSON text as a static file (anchor)", fileMBs);
  std::printf("JSON text: %zu bytes (file %zu); ratio to the static file: %.2f; goal: 300 MB/s or more\n",
              jsonSize, fileSize, arrayMBs / fileMBs);
  std::printf("server extra memory during the replies: %.1f MiB = %.2f x the document; goal: below 3 x\n",
              extraMiB, extraMiB / documentMiB);
  std::printf("[bench] arrays_mbps=%.0f static_mbps=%.0f extra_memory_x=%.2f\n", arrayMBs, fileMBs,
              extraMiB / documentMiB);
  return 0;
}
