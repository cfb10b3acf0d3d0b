/*
 * Turns a byte buffer and a set of upload options into one HTTP request, sends it and hands back
 * the status code. UploadBuffer2 does the work: it checks the header values, settles the file
 * name, zips when asked, lets BuildRequest lay out method, headers and body, then opens a session,
 * writes the body and reads the answer. UploadBuffer takes the same path without zipping. The
 * answer's text or the failure message is stored under the lock, to be read through LastMessage
 * once the upload has returned or thrown.
 */
#include "component/HttpClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <random>

#include "common/Encoding.h"
#include "common/Paths.h"
#include "component/HttpTransport.h"
#include "component/Zip.h"

namespace {
// Used when the caller gives no name; it looks at the leading bytes of the buffer as passed in,
// before any zipping.
std::string DefaultFileName(std::span<const std::uint8_t> bytes) {
  auto startsWith = [&](const char* magic) {
    const std::string m(magic);
    // The size is compared first, so a buffer shorter than the mark, even an empty one, is never
    // read past its end and falls through to "upload.bin".
    return bytes.size() >= m.size() && std::equal(m.begin(), m.end(), bytes.begin());
  };
  if (startsWith("%PDF")) return "document.pdf";
  if (startsWith("PK\x03\x04")) return "specimens.zip";
  return "upload.bin";
}

// A header parameter value as browsers write it: quotes escaped, no line ends.
std::string QuotedParameter(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// At most 15 + 20 + 20 = 55 characters, below the 70 that MIME allows. The data is not searched
// for the boundary; the two random 64-bit numbers are what keep it from turning up there. Each
// thread has its own generator, so no lock is needed.
std::string NewBoundary() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "----QlxBoundary" + std::to_string(random()) + std::to_string(random());
}

struct TUploadRequest {
  std::string Method;
  std::string ContentType;
  std::string Body;
  std::string SoapAction;
};

TUploadRequest BuildRequest(std::span<const std::uint8_t> bytes, const std::string& fileName,
                            const std::string& fieldName, const std::string& soapRequest,
                            const std::string& soapAction, const std::string& soapContentType,
                            int method) {
  TUploadRequest r;
  const std::string data(bytes.begin(), bytes.end());
  // A SOAP text decides the form alone: with one present, the method argument is ignored and the
  // request is a POST, even for umPut.
  if (!soapRequest.empty()) {
    r.Method = Poco::Net::HTTPRequest::HTTP_POST;
    r.ContentType = soapContentType.empty() ? "text/xml; charset=utf-8" : soapContentType;
    r.SoapAction = soapAction;
    // The order is harmless to the content: Base64 has no '<', so the second replacement cannot
    // match inside the encoded file. The Base64 text needs no XML escaping for the same reason.
    r.Body = Poco::replace(soapRequest, std::string("<%FILE%>"), EncodeBase64(data));
    r.Body = Poco::replace(r.Body, std::string("<%FILENAME%>"), XmlEscape(fileName));
  } else if (method == umPut) {
    r.Method = Poco::Net::HTTPRequest::HTTP_PUT;
    r.ContentType = UploadContentType(fileName);
    r.Body = data;
  } else {
    const std::string boundary = NewBoundary();
    r.Method = Poco::Net::HTTPRequest::HTTP_POST;
    r.ContentType = "multipart/form-data; boundary=" + boundary;
    // The part's headers end at the blank line, and the data follows byte for byte. The line break
    // after the data belongs to the closing delimiter, so the receiver does not count it as part
    // of the file.
    r.Body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
             QuotedParameter(fieldName.empty() ? "file" : fieldName) + "\"; filename=\"" +
             QuotedParameter(fileName) + "\"\r\nContent-Type: " + UploadContentType(fileName) +
             "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  }
  return r;
}
}  // namespace

std::string UploadContentType(const std::string& fileName) {
  // Lower-cased first, so "SCAN.PDF" gives application/pdf. An unknown or absent extension gives
  // the general binary type.
  const std::string ext = Poco::toLower(ExtractFileExt(fileName));
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".zip") return "application/zip";
  if (ext == ".xml") return "application/xml";
  return "application/octet-stream";
}

int TBuiltinHttpClient::UploadBuffer2(std::span<const std::uint8_t> ABuffer, const std::string& AUploadUrl,
                                      const std::string& AUploadFilename,
                                      const std::string& AUploadPostFieldName,
                                      const std::string& AUploadSoapRequest,
                                      const std::string& AUploadSoapAction,
                                      const std::string& AUploadSoapContentType,
                                      int AUploadMethod, bool AUploadZipped) {
  // A line break in a value that goes into a header would let the page add
  // headers or a request of its own.
  for (const std::string* v : {&AUploadFilename, &AUploadPostFieldName, &AUploadSoapAction, &AUploadSoapContentType})
    if (v->find_first_of("\r\n") != std::string::npos) {
      // Stored before the throw, so LastMessage describes this refusal and not an earlier upload.
      SetLastMessage("An upload header value holds a line break");
      throw EOleException("An upload header value holds a line break");
    }
  std::string fileName = AUploadFilename.empty() ? DefaultFileName(ABuffer) : AUploadFilename;
  TqlxBytes bytes;
  if (AUploadZipped) {
    // The entry keeps the original name without its folders; only the outer name changes below.
    bytes = ZipEntries({{ExtractFileName(fileName), TqlxBytes(ABuffer.begin(), ABuffer.end())}});
    const std::string ext = ExtractFileExt(fileName);
    // Swaps the extension: "scan.pdf" has 8 characters, less 4 leaves "scan", which becomes
    // "scan.zip". BuildRequest then derives the content type from this new name.
    fileName = fileName.substr(0, fileName.size() - ext.size()) + ".zip";
  }
  // A view only: it points into the local archive or the caller's buffer, and BuildRequest copies
  // the bytes into the body.
  const std::span<const std::uint8_t> payload = AUploadZipped ? std::span<const std::uint8_t>(bytes) : ABuffer;
  const TUploadRequest r = BuildRequest(payload, fileName, AUploadPostFieldName, AUploadSoapRequest,
                                        AUploadSoapAction, AUploadSoapContentType, AUploadMethod);
  // Stands in for the URL until it has been parsed, since Poco::URI throws on a malformed one and
  // the message below still needs a name for it.
  std::string shownUrl = "the upload URL";
  try {
    const Poco::URI uri(AUploadUrl);
    shownUrl = UrlForMessage(uri);
    auto session = OpenSession(uri);
    Poco::Net::HTTPRequest request(r.Method, RequestTarget(uri), Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType(r.ContentType);
    // The exact size, set before sending, tells the server where the body ends.
    request.setContentLength(std::streamsize(r.Body.size()));
    if (!r.SoapAction.empty()) request.set("SOAPAction", r.SoapAction);
    session->sendRequest(request).write(r.Body.data(), std::streamsize(r.Body.size()));
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    // Reads up to kMaxUploadAnswer bytes and then trims to what arrived; a longer answer is cut
    // there without an error.
    std::string answer(kMaxUploadAnswer, '\0');
    in.read(answer.data(), std::streamsize(answer.size()));
    answer.resize(std::size_t(in.gcount()));
    // An answer without a body still leaves something to show, such as "204 No Content".
    if (answer.empty())
      answer = std::to_string(int(response.getStatus())) + " " + response.getReason();
    SetLastMessage(answer);
    // An error status such as 404 or 500 is returned like a success and does not throw, so the
    // caller has to judge it.
    return int(response.getStatus());
  } catch (const EOleException& e) {
    SetLastMessage(e.what());
    throw;
  } catch (const Poco::Exception& e) {
    const std::string message = "Upload to " + shownUrl + " failed: " + e.displayText();
    SetLastMessage(message);
    throw EOleException(message);
  }
}

int TBuiltinHttpClient::UploadBuffer(std::span<const std::uint8_t> ABuffer, const std::string& AUploadUrl,
                                     const std::string& AUploadFilename,
                                     const std::string& AUploadPostFieldName,
                                     const std::string& AUploadSoapRequest,
                                     const std::string& AUploadSoapAction,
                                     const std::string& AUploadSoapContentType,
                                     int AUploadMethod) {
  return UploadBuffer2(ABuffer, AUploadUrl, AUploadFilename, AUploadPostFieldName,
                       AUploadSoapRequest, AUploadSoapAction, AUploadSoapContentType,
                       AUploadMethod, false);
}

std::string TBuiltinHttpClient::LastMessage() {
  std::lock_guard<std::mutex> guard(FLock);
  return FLastMessage;
}

void TBuiltinHttpClient::SetLastMessage(const std::string& text) {
  // Held just for the assignment and never during network traffic, so a slow upload does not block
  // LastMessage in another thread.
  std::lock_guard<std::mutex> guard(FLock);
  FLastMessage = text;
}
