#pragma once
// Masking of secrets in what the server logs and answers: the parameter `p`
// (a password or a PIN in the commands that take one) never reaches a log,
// whatever the path of the request and whatever form its body has (query,
// url-encoded form, multipart form, JSON). A non-empty secret value is
// replaced by kSecretMask as a whole (its length stays unknown); every other
// byte is kept as received.
//
// A name that the request's charset could read as "p" counts as "p": besides
// "p" and "P" in any escaped form, every name holding anything other than
// ASCII letters, digits, ".", "_" and "-" once its escapes are undone has its
// value masked.
//
// Threads: the functions are stateless; one TTrafficMasker belongs to one
// connection and is fed by its thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/RequestHead.h"

class TNameValueList;

inline constexpr const char* kSecretMask = "*****";

// True when the value of the parameter with this raw (still escaped) name is
// masked.
bool IsSecretParamName(const std::string& rawName);
// True when a form field of this (decoded) name has its value masked: "p" in
// either case, or a name with other than ASCII letters, digits, ".", "_", "-".
bool IsSecretFieldName(const std::string& name);
// The url-encoded text (a query or a form body) with the secret values masked.
std::string MaskSecretParams(const std::string& text);

// What a reply must not show: every non-empty value of the request's `p`
// (decoded parameters, any letter case) and the secrets a command adds. A
// secret that another parameter of the request carries as its whole value is
// Echoed: a message that quotes that parameter would show it.
struct TReplySecret {
  std::string Value;
  bool Echoed = false;
};
std::vector<TReplySecret> ReplySecrets(const TNameValueList& params, const std::vector<std::string>& added);
// Masks one text of a reply: a text that is a secret as a whole becomes
// kSecretMask; an echoed secret also where it stands inside the text as a
// word of its own (not inside a longer word: masking letters of other words
// would garble messages and show which letters the secret holds).
void MaskReplyText(std::string& text, const std::vector<TReplySecret>& secrets);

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

// Masks the content of the secret fields of a multipart body handed over
// byte by byte: the parts whose Content-Disposition names a secret field
// (IsSecretFieldName; a name it cannot read counts as one).
class TMultipartMasker {
 public:
  // A new body whose parts are separated by "--" + boundary.
  void Reset(const std::string& boundary);
  void Put(char c, std::string& out);

 private:
  enum class TPhase { Content, AfterDelimiter, Headers, Epilogue };
  void EndOfHeaderLine();
  std::string FDelimiter;  // CR LF "--" boundary
  TPhase FPhase = TPhase::Content;
  std::size_t FMatched = 0;  // bytes of FDelimiter just seen
  bool FSecret = false;      // the current part's content is masked
  bool FMaskWritten = false;
  std::string FLine;  // the header line being read
  bool FLineTooLong = false;
};

// Masks the values of the members named "p" (any letter case, escapes
// undone) of a JSON body handed over byte by byte, at any depth; a value is
// replaced by "*****" (quotes included) whatever its type.
class TJsonMasker {
 public:
  void Reset();
  void Put(char c, std::string& out);

 private:
  void Structural(char c);
  std::vector<char> FOpen;  // the containers open: '{' or '['
  bool FLost = false;       // nested too deep to follow: the rest goes on as it is
  bool FInString = false, FEscape = false;
  bool FStringIsKey = false, FExpectKey = false, FAfterKey = false, FKeySecret = false;
  std::string FKey;  // raw text of the key being read, bounded
  // A secret value: waiting for it, then swallowing it up to its end.
  bool FSecretAhead = false, FInSecret = false;
  int FSecretDepth = 0;
  bool FSecretInString = false, FSecretEscape = false;
};

// Follows the HTTP requests a client sends on one connection (request line,
// headers, bodies framed by the engine's rules of RequestHead.h) and masks the
// secret values of the query and of a body in one of the forms above, however
// the bytes are split into blocks. It reads more loosely than the engine, so a
// request the engine refuses is still masked where it can be; input it cannot
// follow any more goes on unchanged.
class TTrafficMasker {
 public:
  // What the log shows for the next block received.
  std::string Feed(const char* data, std::size_t size);

 private:
  enum class TState {
    LineStart, Method, BeforeTarget, Path, Query, RestOfLine, Header, Fixed,
    Chunked, UntilClose, Passthrough
  };
  enum class TBody { Plain, Form, Multipart, Json };
  void Step(char c, std::string& out);
  void EndOfHeaderLine(std::string& out);
  void StartBody(std::string& out);
  void ChunkedByte(char c, std::string& out);
  void BodyByte(char c, std::string& out);
  void ReleaseHead(std::string& out);
  void NextRequest();

  TState FState = TState::LineStart;
  std::string FMethod;
  TParamMasker FParams;
  TMultipartMasker FMultipart;
  TJsonMasker FJson;
  std::string FLine;   // the header or chunk-size line being read
  TChunkedFraming FChunks;  // a chunked body's framing, by the engine's own rules
  // The header lines, held until the head ends (up to a bound), so that a
  // masked body's length can be masked too.
  std::string FHeld;
  bool FHoldHead = true;
  bool FMaskLength = false;  // the head's Content-Length is shown as the mask
  std::string* FLastValue = nullptr;  // where a folded header line continues
  std::string FContentType, FContentLength, FTransferEncoding;
  bool FHaveContentType = false, FHaveContentLength = false, FHaveTransferEncoding = false;
  TBody FBody = TBody::Plain;
  int64_t FRemaining = 0;
};
