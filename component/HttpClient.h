#pragma once
// TBuiltinHttpClient: uploads a buffer to a web server, as a multipart form
// (POST), as the body of a PUT, or inside a SOAP request, and answers the
// HTTP status. The SOAP request text may hold the placeholders "<%FILE%>"
// (the bytes in Base64) and "<%FILENAME%>" (the file name, XML-escaped).
//
// Threads: callable from any thread; LastMessage belongs to the latest upload
// that finished.
#include <mutex>
#include <string>

#include "Imports/qlx_TLB.h"

// How much of a server's answer LastMessage keeps.
inline constexpr std::size_t kMaxUploadAnswer = 64 * 1024;

class TBuiltinHttpClient : public IqlxHttpClient {
 public:
  // A transport failure (no connection, TLS refused, timeout) throws
  // EOleException; only an answer from the server gives a status.
  int UploadBuffer2(std::span<const std::uint8_t> ABuffer, const std::string& AUploadUrl,
                    const std::string& AUploadFilename, const std::string& AUploadPostFieldName,
                    const std::string& AUploadSoapRequest, const std::string& AUploadSoapAction,
                    const std::string& AUploadSoapContentType, int AUploadMethod,
                    bool AUploadZipped) override;
  int UploadBuffer(std::span<const std::uint8_t> ABuffer, const std::string& AUploadUrl,
                   const std::string& AUploadFilename, const std::string& AUploadPostFieldName,
                   const std::string& AUploadSoapRequest, const std::string& AUploadSoapAction,
                   const std::string& AUploadSoapContentType, int AUploadMethod) override;
  std::string LastMessage() override;

 private:
  void SetLastMessage(const std::string& text);

  std::mutex FLock;  // guards FLastMessage
  std::string FLastMessage;
};

// The content type the upload gives a file of that name.
std::string UploadContentType(const std::string& fileName);
