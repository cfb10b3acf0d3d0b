#pragma once
// Masking of secrets in what the server logs: the parameter `p` of the commands
// that carry a password or a PIN never reaches a log. A non-empty secret value
// is replaced by kSecretMask as a whole (its length stays unknown); every other
// byte is kept as received.
//
// A name that the request's charset could read as "p" counts as "p": besides
// "p" and "P" in any escaped form, every name holding anything other than
// ASCII letters, digits, ".", "_" and "-" once its escapes are undone has its
// value masked in these commands.
//
// Threads: the functions are stateless; one TTrafficMasker belongs to one
// connection and is fed by its thread only.
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* kSecretMask = "*****";

// True for the documents (paths, compared ignoring case) whose `p` is secret.
bool IsSecretDocument(const std::string& document);
// True when the value of the parameter with this raw (still escaped) name is
// masked in a secret request.
bool IsSecretParamName(const std::string& rawName);
// The url-encoded text (a query or a form body) with the secret values masked.
std::string MaskSecretParams(const std::string& text);
// MaskSecretParams when the document is secret, otherwise the text unchanged.
std::string MaskRequestParams(const std::string& document, const std::string& text);

// Masks url-encoded text handed over byte by byte, so a value split across
// blocks is still found.
class TParamMasker {
 public:
  void Reset();
  // Appends what the log shows for this byte to `out`.
  void Put(char c, std::string& out);

 private:
  enum class TState { Name, Value, Secret };
  TState FState = TState::Name;
  std::string FName;  // raw name so far, up to kMaxName bytes
  bool FNameTooLong = false;
  bool FMaskWritten = false;
};

// Follows the HTTP requests a client sends on one connection (request line,
// headers, bodies framed by the engine's rules of RequestHead.h) and masks the
// secret values of the query and of an url-encoded form body of secret
// requests, however the bytes are split into blocks. It reads more loosely
// than the engine, so a request the engine refuses is still masked where it
// can be; input it cannot follow any more goes on unchanged.
class TTrafficMasker {
 public:
  // What the log shows for the next block received.
  std::string Feed(const char* data, std::size_t size);

 private:
  enum class TState {
    LineStart, Method, BeforeTarget, Path, Query, RestOfLine, Header, Fixed,
    ChunkSize, ChunkData, Trailer, UntilClose, Passthrough
  };
  void Step(char c, std::string& out);
  void EndOfPath();
  void EndOfHeaderLine();
  void StartBody();
  void EndOfChunkSize();
  void BodyByte(char c, std::string& out);
  void NextRequest();

  TState FState = TState::LineStart;
  std::string FMethod;
  std::string FPath;   // the target up to "?" or its end
  bool FPathDone = false;
  bool FSecret = false;  // the current request's document is secret
  TParamMasker FParams;
  std::string FLine;   // the header or chunk-size line being read
  std::string* FLastValue = nullptr;  // where a folded header line continues
  std::string FContentType, FContentLength, FTransferEncoding;
  bool FHaveContentType = false, FHaveContentLength = false, FHaveTransferEncoding = false;
  bool FMaskBody = false;
  int64_t FRemaining = 0;
};
