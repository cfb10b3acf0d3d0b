// The built-in component's HTTP side against a small POCO server on
// 127.0.0.1: documents fetched from URLs, and uploads as a multipart form,
// a PUT, a SOAP request and zipped, checked byte for byte on the receiving end.
#include <gtest/gtest.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>
#include <mutex>
#include <sstream>

#include "common/Encoding.h"
#include "component/BuiltinComponent.h"
#include "component/ErrorCodes.h"
#include "component/HttpClient.h"
#include "support/BuiltinServerFixture.h"
#include "support/TestCertificates.h"
#include "support/TestHttp.h"

namespace {

// B and S convert by iterators, not C strings, so NUL bytes inside the data survive both ways.
TqlxBytes B(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }
std::string S(const TqlxBytes& b) { return std::string(b.begin(), b.end()); }

// Bytes that trip careless encoders: NUL, line ends, a boundary-like line.
const std::string kDocument = std::string("%PDF-1.7\0\r\n--\r\n\xE9\xFF end", 21);

// One recorded upload. SoapAction is empty both when the header is missing and when it is sent
// empty.
struct TReceived {
  std::string Method, Uri, ContentType, SoapAction, Body;
};

// A loopback server: GET /doc.pdf answers kDocument, /moved redirects there,
// any other GET answers 404; PUT and POST are recorded and answered with
// `Status` and `Answer`.
class TReceiver {
 public:
  // The server takes ownership of the factory and the parameters. It is started in the body, when
  // all members exist, because handler threads reach them through the factory's reference.
  TReceiver() : FServer(new TFactory(*this), MakeSocket(), new Poco::Net::HTTPServerParams) {
    FServer.start();
  }
  // Over TLS with the given server certificate.
  explicit TReceiver(const TTestCertificate& cert)
      : FServer(new TFactory(*this), MakeSecureSocket(cert), new Poco::Net::HTTPServerParams) {
    FServer.start();
  }
  // Passing true also closes connections still open, so a client that keeps one alive does not
  // hold up the end of a test. After this no handler should touch the members about to be
  // destroyed.
  ~TReceiver() { FServer.stopAll(true); }
  int Port() const { return FServer.port(); }
  // The scheme is fixed to http, so tests that use the TLS constructor put their https URLs
  // together themselves.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // Returns a copy made under the lock, so a test can go through it while server threads add more.
  std::vector<TReceived> Received() {
    std::lock_guard<std::mutex> g(Lock);
    return Items;
  }
  // Sets what later PUT and POST requests are answered with. GET answers depend on the path alone
  // and ignore it.
  void Answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> g(Lock);
    Status = status;
    Text = body;
  }

 private:
  class THandler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit THandler(TReceiver& r) : R(r) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
      std::ostringstream body;
      // The body is read to its end before any answer goes out, so the client is not cut off while
      // still sending.
      Poco::StreamCopier::copyStream(req.stream(), body);
      if (req.getMethod() == "GET") {
        if (req.getURI() == "/doc.pdf") {
          resp.setContentType("application/pdf");
          resp.sendBuffer(kDocument.data(), kDocument.size());
        } else if (req.getURI() == "/moved") {
          resp.redirect("/doc.pdf", Poco::Net::HTTPResponse::HTTP_FOUND);
        } else {
          resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
          resp.send() << "no such file";
        }
        // Leaves before the recording below, so Received() lists uploads and no fetches.
        return;
      }
      // The request is stored before the answer is sent. A client that has its answer can
      // therefore count on finding its request in Received(), without waiting.
      std::lock_guard<std::mutex> g(R.Lock);
      R.Items.push_back({req.getMethod(), req.getURI(), req.getContentType(),
                         req.get("SOAPAction", ""), body.str()});
      // The cast lets through numbers the enum has no name for, such as the 399 used in the status
      // test.
      resp.setStatus(Poco::Net::HTTPResponse::HTTPStatus(R.Status));
      resp.setContentType("text/plain");
      resp.sendBuffer(R.Text.data(), R.Text.size());
    }

   private:
    TReceiver& R;
  };
  class TFactory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit TFactory(TReceiver& r) : R(r) {}
    // The server deletes the handler after the request, so each request gets a new one.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new THandler(R);
    }

   private:
    TReceiver& R;
  };
  static Poco::Net::ServerSocket MakeSocket() {
    Poco::Net::ServerSocket s;
    // Port 0 lets the system pick a free port, which Port() then reports, so tests running side by
    // side do not collide.
    s.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    s.listen();
    return s;
  }

  static Poco::Net::ServerSocket MakeSecureSocket(const TTestCertificate& cert) {
    Poco::Net::Context::Params params;
    // The server asks the client for no certificate. Whether the client accepts the server's is
    // what the tests look at.
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    // d2i_X509 and d2i_AutoPrivateKey read DER and move the pointer they are given, so each gets a
    // local copy. The X509Certificate takes over the X509 object passed to it.
    const unsigned char* c = reinterpret_cast<const unsigned char*>(cert.Cert.data());
    ctx->useCertificate(Poco::Crypto::X509Certificate(d2i_X509(nullptr, &c, long(cert.Cert.size()))));
    const unsigned char* k = reinterpret_cast<const unsigned char*>(cert.Key.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, long(cert.Key.size()));
    ctx->usePrivateKey(Poco::Crypto::EVPPKey(key));
    // EVPPKey keeps its own duplicate of the key, so the one decoded here is still ours to free.
    EVP_PKEY_free(key);
    Poco::Net::SecureServerSocket s(ctx);
    s.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    s.listen();
    return s;
  }

  std::mutex Lock;  // guards Items, Status and Text
  std::vector<TReceived> Items;
  int Status = 200;
  std::string Text = "stored";
  // Declared last, so it is built after the lock and the data its handlers use, and destroyed
  // before them.
  Poco::Net::HTTPServer FServer;
};

// A port on 127.0.0.1 that nobody listens on.
int ClosedPort() {
  // Binds to port 0 to be given a number that is free, then closes without ever listening, so a
  // connection to it is refused.
  Poco::Net::ServerSocket s;
  s.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
  const int port = s.address().port();
  s.close();
  return port;
}

struct TFormPart {
  std::string Disposition, Name, FileName, ContentType, Bytes;
};

// The parts of a multipart/form-data body, decoded with POCO's reader.
std::vector<TFormPart> FormParts(const TReceived& r) {
  // Takes the boundary from the Content-Type header, as a real receiver would:
  // "multipart/form-data; boundary=X" splits into the type and a parameter named boundary. The
  // type is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string type;
  Poco::Net::NameValueCollection params;
  Poco::Net::MessageHeader::splitParameters(r.ContentType, type, params);
  EXPECT_EQ(type, "multipart/form-data");
  std::istringstream in(r.Body);
  Poco::Net::MultipartReader reader(in, params.get("boundary", ""));
  std::vector<TFormPart> parts;
  while (reader.hasNextPart()) {
    Poco::Net::MessageHeader header;
    reader.nextPart(header);
    TFormPart p;
    Poco::Net::NameValueCollection disposition;
    // A header like form-data; name="pdf"; filename="out.pdf" gives "form-data" as the disposition
    // and the other two as parameters. A missing one becomes an empty string.
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), p.Disposition,
                                              disposition);
    p.Name = disposition.get("name", "");
    p.FileName = disposition.get("filename", "");
    p.ContentType = header.get("Content-Type", "");
    std::ostringstream bytes;
    // The part must be read to its end: that is how the reader reaches the next boundary and
    // learns whether it was the closing one, which hasNextPart relies on.
    Poco::StreamCopier::copyStream(reader.stream(), bytes);
    p.Bytes = bytes.str();
    parts.push_back(p);
  }
  return parts;
}

// name -> bytes of every entry of a ZIP archive.
std::map<std::string, std::string> ZipContent(const std::string& zip) {
  std::istringstream in(zip);
  Poco::Zip::ZipArchive archive(in);
  std::map<std::string, std::string> out;
  for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
    // Reading the archive's directory has used up the first stream, so each entry is unpacked from
    // a fresh one over the same bytes.
    std::istringstream again(zip);
    Poco::Zip::ZipInputStream entry(again, it->second);
    out[it->first] = std::string(std::istreambuf_iterator<char>(entry), {});
  }
  return out;
}

// ------------------------------------------------------------------ fetching

TEST(ComponentHttp, DocumentsLoadFromUrls) {
  TReceiver server;
  TTempDir dir;
  TBuiltinOptions o;
  o.ProgramFolder = dir.Path();
  o.DataFolder = dir.Path() + "data/";
  auto memory = CreateBuiltinComponentFactory(o)->CreateCore()->Memory();
  // InMessage is a piece the message must contain. An empty one is found in any text, so the
  // successful cases check nothing there.
  const struct {
    std::string Url;
    bool Ok;
    const char* InMessage;
  } cases[] = {
      {server.Url("/doc.pdf"), true, ""},
      {server.Url("/moved"), true, ""},
      {server.Url("/gone.pdf?token=abc"), false, "404"},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/doc.pdf", false, "Cannot fetch"},
      {"HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/doc.pdf", true, ""},
  };
  for (const auto& c : cases) {
    // Reset in each round, so that a document left by an earlier successful case cannot be
    // mistaken for the result of this one.
    memory->LoadDocumentFromBuffer(B("previous"));
    std::string message;
    EXPECT_EQ(memory->LoadDocumentFromFile(c.Url, -1, message), c.Ok) << c.Url;
    EXPECT_NE(message.find(c.InMessage), std::string::npos) << c.Url << ": " << message;
    // A failed load keeps what was held.
    EXPECT_EQ(S(memory->GetDocumentBuffer()), c.Ok ? kDocument : "previous") << c.Url;
  }
  // The query of a URL (which may carry a token) stays out of messages.
  std::string message;
  // The same 404 as in the table, now checked for what the message must leave out.
  memory->LoadDocumentFromFile(server.Url("/gone.pdf?token=abc"), -1, message);
  EXPECT_EQ(message.find("token=abc"), std::string::npos) << message;
}

TEST(ComponentHttp, HttpsServerWithoutTrustedCertificateIsRefused) {
  // The certificate names the very address used in the URL, so the refusal comes from the missing
  // trust and not from a name mismatch.
  TReceiver server(MakeSelfSigned("127.0.0.1", "IP:127.0.0.1"));
  TTempDir dir;
  TBuiltinOptions o;
  o.ProgramFolder = dir.Path();
  o.DataFolder = dir.Path() + "data/";
  auto memory = CreateBuiltinComponentFactory(o)->CreateCore()->Memory();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/doc.pdf";
  std::string message;
  EXPECT_FALSE(memory->LoadDocumentFromFile(url, -1, message));
  EXPECT_NE(message.find("Cannot fetch"), std::string::npos) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_FALSE(memory->DocumentExists());

  TBuiltinHttpClient client;
  // Fetch and upload report the refusal differently: the load returns false with a message, while
  // the upload throws because there is no HTTP status to return.
  EXPECT_THROW(client.UploadBuffer(B("x"), url, "x.pdf", "", "", "", "", umPost), EOleException);
  // The upload broke off in the TLS handshake, so no request, and no document byte, came through
  // to the handler.
  EXPECT_TRUE(server.Received().empty());
}

// This program's own HTTPS server (split layout, its local set made at the
// start) is reached by the component at each loopback name, with no system
// store holding its CA: the document fetched over HTTPS is signed and the
// result uploaded to the same server's https /upload.
class OwnHttps : public TBuiltinServerTest {
 protected:
  int TlsPort = 0;
  void SetUp() override {
    const int plain = FreeLoopbackPort();
    // The settings need two different ports, so the second search is given the first one's result.
    TlsPort = FreeLoopbackPort(plain);
    // Has to land below files/, from where the server hands it out as /files/doc.pdf.
    Dir.Write("files/doc.pdf", kDocument);
    StartServer(R"({"simulatedSigner": {}})", "SSLEnabled=1\r\nDefaultPortHTTP=" + std::to_string(plain) +
                                                  "\r\nDefaultPortHTTPS=" + std::to_string(TlsPort) + "\r\n");
    // The test's own commands go over plain HTTP. TLS is then used just by the component, for the
    // URLs passed inside those commands.
    Port = plain;  // the commands
  }
  std::string Https(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(TlsPort) + path;
  }
};

TEST_F(OwnHttps, TheComponentFetchesFromAndUploadsToItsOwnServerAtEachLoopbackName) {
  int n = 0;
  // The IPv6 address carries brackets, because in a URL the colons would otherwise run into the
  // port.
  for (const std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const TJson signedReply = Command("/sign?a=0&f=" + Https(host, "/files/doc.pdf"));
    EXPECT_EQ(signedReply["success"], true) << signedReply.dump();
    // With an empty simulatedSigner the result is expected to be the input itself, so equal bytes
    // here prove that the HTTPS fetch was exact.
    EXPECT_EQ(Memory("signeddocument.pdf"), kDocument);
    // A new name per host (up1.pdf, up2.pdf, up3.pdf) keeps a file uploaded in an earlier round
    // from passing for this one's.
    const std::string name = "up" + std::to_string(++n) + ".pdf";
    const TJson uploaded =
        Command("/uploadsigneddocumentfrommemory?u=" + Https(host, "/upload") + "&uf=" + name);
    EXPECT_EQ(uploaded["success"], true) << uploaded.dump();
    EXPECT_EQ(ReadFile(Dir.Path() + "files/" + name), kDocument);
  }
}

TEST_F(OwnHttps, AnotherServerPresentingTheSameCertificateIsNotTrusted) {
  // Trust goes with this program's own ports, not with the certificate alone.
  std::ostringstream cert, key;
  // Copies the running server's certificate and key, so that the second server differs from it by
  // nothing but the port.
  Server->Certificates().WriteServerCertificate(cert, key);
  TReceiver other(TTestCertificate{cert.str(), key.str()});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string url = "https://" + host + ":" + std::to_string(other.Port()) + "/doc.pdf";
    const TJson loaded = Command("/loaddocumentinmemory?f=" + url);
    EXPECT_EQ(loaded["success"], false) << loaded.dump();
    // Asking for this word tells a refused certificate from a server that simply could not be
    // reached.
    EXPECT_NE(loaded["errorMessage"].get<std::string>().find("certificate"), std::string::npos) << loaded.dump();
  }
  EXPECT_TRUE(other.Received().empty());
}

// ------------------------------------------------------------------ uploads

TEST(ComponentHttp, MultipartUploadCarriesFieldAndFileName) {
  TReceiver server;
  server.Answer(201, "created #7");
  TBuiltinHttpClient client;
  // The arguments after the URL are file name, form field, SOAP request, SOAP action, content
  // type, method and whether to zip. An empty SOAP request leaves this an ordinary form upload.
  const int status = client.UploadBuffer2(B(kDocument), server.Url("/in?case=1"), "signed \"final\".pdf",
                                          "document", "", "", "", umPost, false);
  EXPECT_EQ(status, 201);
  // When the server sends a body, that text becomes the last message; the status is the return
  // value.
  EXPECT_EQ(client.LastMessage(), "created #7");
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Method, "POST");
  EXPECT_EQ(received[0].Uri, "/in?case=1");
  const auto parts = FormParts(received[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Disposition, "form-data");
  EXPECT_EQ(parts[0].Name, "document");
  // A quote inside the name would end the quoted filename parameter, so it is sent as %22.
  EXPECT_EQ(parts[0].FileName, "signed %22final%22.pdf");
  EXPECT_EQ(parts[0].ContentType, "application/pdf");
  EXPECT_EQ(parts[0].Bytes, kDocument);
}

TEST(ComponentHttp, MultipartUploadDefaults) {
  TReceiver server;
  TBuiltinHttpClient client;
  // With no file name given, the first bytes choose it: %PDF makes document.pdf, the ZIP signature
  // PK 03 04 makes specimens.zip, and anything else upload.bin. An empty field name becomes
  // "file".
  const struct {
    std::string Bytes, FileName;
  } cases[] = {{"%PDF-1.4 x", "document.pdf"}, {"PK\x03\x04zip", "specimens.zip"}, {"raw", "upload.bin"}};
  for (const auto& c : cases) client.UploadBuffer(B(c.Bytes), server.Url("/in"), "", "", "", "", "", umPost);
  const auto received = server.Received();
  // The uploads ran one after another, so entry i belongs to case i. The count has to match before
  // the loop uses i on both lists.
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto parts = FormParts(received[i]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].Name, "file");
    EXPECT_EQ(parts[0].FileName, cases[i].FileName);
    EXPECT_EQ(parts[0].Bytes, cases[i].Bytes);
  }
}

TEST(ComponentHttp, PutSendsTheBytesAsTheBody) {
  TReceiver server;
  TBuiltinHttpClient client;
  // A form field name has no place in a PUT, where the document is the whole body, so the one
  // given here must not show up.
  EXPECT_EQ(client.UploadBuffer(B(kDocument), server.Url("/put/here.pdf"), "here.pdf", "ignored",
                                "", "", "", umPut),
            200);
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Method, "PUT");
  EXPECT_EQ(received[0].Uri, "/put/here.pdf");
  EXPECT_EQ(received[0].ContentType, "application/pdf");
  EXPECT_EQ(received[0].Body, kDocument);
}

TEST(ComponentHttp, RequestLineCarriesTheUrlEncoded) {
  TReceiver server;
  TBuiltinHttpClient client;
  // Suffix is what follows the host and port, Target what must appear in the request line. Spaces
  // and non-ASCII bytes are escaped (ü is C3 BC, so %C3%BC), while %41 and + stay as they are, so
  // nothing is encoded twice. The fragment is dropped and an empty path becomes "/".
  const struct {
    std::string Suffix, Target;
  } cases[] = {
      {"/up load/x y.pdf?a b=c d&e=%41+1", "/up%20load/x%20y.pdf?a%20b=c%20d&e=%41+1"},
      {"/q?n=\"Gr\xC3\xBC\xC3\x9F\"&x=<1>|{}^`\\", "/q?n=%22Gr%C3%BC%C3%9F%22&x=%3C1%3E%7C%7B%7D%5E%60%5C"},
      {"/frag?k=v#part two", "/frag?k=v"},
      {"", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client.UploadBuffer(B("x"), server.Url(c.Suffix), "x.pdf", "", "", "", "", umPut), 200)
        << c.Suffix;
  const auto received = server.Received();
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].Uri, cases[i].Target);
}

TEST(ComponentHttp, SoapRequestCarriesActionTypeAndTheDocument) {
  TReceiver server;
  TBuiltinHttpClient client;
  // The client fills in two placeholders: <%FILENAME%> gets the name escaped for XML, so a&b.pdf
  // becomes a&amp;b.pdf, and <%FILE%> gets the document in Base64, since raw bytes such as NUL are
  // not allowed in XML.
  const std::string request =
      "<Envelope><Body><Store name=\"<%FILENAME%>\"><%FILE%></Store></Body></Envelope>";
  EXPECT_EQ(client.UploadBuffer2(B(kDocument), server.Url("/soap"), "a&b.pdf", "", request,
                                 "\"urn:store\"", "application/soap+xml; charset=utf-8", umPut, false),
            200);
  // With action and type left empty the defaults apply, and a request without placeholders is sent
  // as it stands, so the document "x" does not appear in it.
  client.UploadBuffer(B("x"), server.Url("/soap"), "", "", "<e/>", "", "", umPost);
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Method, "POST");  // a SOAP request is always posted
  // The action is passed on as given, including its quotes.
  EXPECT_EQ(received[0].SoapAction, "\"urn:store\"");
  EXPECT_EQ(received[0].ContentType, "application/soap+xml; charset=utf-8");
  EXPECT_EQ(received[0].Body, "<Envelope><Body><Store name=\"a&amp;b.pdf\">" +
                                  EncodeBase64(kDocument) + "</Store></Body></Envelope>");
  EXPECT_EQ(received[1].ContentType, "text/xml; charset=utf-8");
  EXPECT_EQ(received[1].SoapAction, "");
  EXPECT_EQ(received[1].Body, "<e/>");
}

TEST(ComponentHttp, ZippedUploadHoldsTheFileInAnArchive) {
  TReceiver server;
  TBuiltinHttpClient client;
  // Zipping replaces the extension of the name sent, signed.pdf to signed.zip, while the entry
  // inside keeps the original name. For the PUT the archive itself is the body.
  client.UploadBuffer2(B(kDocument), server.Url("/in"), "signed.pdf", "doc", "", "", "", umPost, true);
  client.UploadBuffer2(B(kDocument), server.Url("/in"), "flat.pdf", "", "", "", "", umPut, true);
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  const auto parts = FormParts(received[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].FileName, "signed.zip");
  EXPECT_EQ(parts[0].ContentType, "application/zip");
  // The archive is unpacked, and comparing whole maps also rules out additional entries.
  EXPECT_EQ(ZipContent(parts[0].Bytes), (std::map<std::string, std::string>{{"signed.pdf", kDocument}}));
  EXPECT_EQ(received[1].ContentType, "application/zip");
  EXPECT_EQ(ZipContent(received[1].Body), (std::map<std::string, std::string>{{"flat.pdf", kDocument}}));
}

TEST(ComponentHttp, ServerStatusIsAnsweredAsItCame) {
  TReceiver server;
  TBuiltinHttpClient client;
  // Error statuses are returned like successful ones, without an exception; judging them is left
  // to the caller. Exceptions are for the case where no status came at all.
  for (int status : {200, 204, 399, 400, 404, 500}) {
    server.Answer(status, "");
    EXPECT_EQ(client.UploadBuffer(B("x"), server.Url("/in"), "x.pdf", "", "", "", "", umPost), status);
    // The answer has no body to show, so the message starts with the status number instead.
    EXPECT_EQ(client.LastMessage().substr(0, 3), std::to_string(status));
  }
}

TEST(ComponentHttp, TransportFailuresThrowInsteadOfAStatus) {
  TBuiltinHttpClient client;
  // Three ways to get no HTTP answer: nobody listening, a scheme the client does not speak, and
  // text that is no URL. All must end in the same exception type.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/in",
                                std::string("ftp://127.0.0.1/in"), std::string("not a url")}) {
    try {
      client.UploadBuffer(B("x"), url, "x.pdf", "", "", "", "", umPost);
      ADD_FAILURE() << "no failure for " << url;
    } catch (const EOleException& e) {
      // The reason has to be available from the client as well as from the exception, and must be
      // the same text in both.
      EXPECT_EQ(client.LastMessage(), e.what()) << url;
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

// ------------------------------------------------------------------ signing with upload

TEST(ComponentHttp, SimulatedSignerUploadsTheSignedDocument) {
  TReceiver server;
  TTempDir dir;
  // The simulated signer hands out this file as its result. Its bytes differ from those of
  // doc.pdf, so the checks below can tell whether the signed document or the input was uploaded.
  dir.Write("signed.pdf", kDocument);
  const std::string doc = dir.Write("doc.pdf", "%PDF to sign");
  dir.Write("component-profile.json", R"({"simulatedSigner": {"signedDocument": "signed.pdf"}})");
  TBuiltinOptions o;
  o.ProgramFolder = dir.Path();
  o.DataFolder = dir.Path() + "data/";
  auto core = CreateBuiltinComponentFactory(o)->CreateCore();

  std::string message;
  // No UploadFileName is given here, so the name comes from the last part of DownloadFileName:
  // /tmp/out.pdf is uploaded as out.pdf.
  ASSERT_TRUE(core->Execute(doc, 1, 1,
                            "UploadUrl=" + server.Url("/up") +
                                ";DownloadFileName=/tmp/out.pdf;UploadPostFieldName=pdf;",
                            message))
      << message;
  // UploadMethod is accepted in lower case and switches from the form POST, used when the option
  // is missing, to a PUT with the bare bytes.
  ASSERT_TRUE(core->Execute(doc, 1, 1,
                            "UploadUrl=" + server.Url("/put") + ";UploadFileName=x.pdf;UploadMethod=put;",
                            message))
      << message;
  auto received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  const auto parts = FormParts(received[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Name, "pdf");
  EXPECT_EQ(parts[0].FileName, "out.pdf");
  EXPECT_EQ(parts[0].Bytes, kDocument);
  EXPECT_EQ(received[1].Method, "PUT");
  EXPECT_EQ(received[1].Body, kDocument);

  // A refused upload makes the signing fail with the status, results kept.
  server.Answer(503, "busy");
  EXPECT_FALSE(core->Execute(doc, 1, 1, "UploadUrl=" + server.Url("/up") + ";", message));
  // The caller can tell from the code that the upload failed and not the signing, and from the
  // message which status the server gave.
  EXPECT_EQ(core->LastErrorCode(), qeUploadFailed);
  EXPECT_NE(message.find("503"), std::string::npos) << message;
  // The signed document stays in memory, so a failed upload does not cost the user the signature.
  EXPECT_TRUE(core->Memory()->SignedDocumentExists());
}

}  // namespace
