#include "common/HttpTypes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Paths.h"
#include "common/UploadMark.h"

namespace {
// Independent of the locale: bytes outside A-Z, UTF-8 ones included, pass unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Copies a stream to the body in large blocks: static files and memory
// documents can be far larger than memory.
void CopyStream(std::istream& in, std::ostream& out) {
  static constexpr std::size_t kCopyBlock = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  while (in && out) {
    in.read(buf.get(), kCopyBlock);
    // The last, short read sets eof and fail on the stream, yet its bytes still count here and are
    // written before the loop ends.
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    out.write(buf.get(), n);
  }
}

// Copies `length` bytes (fewer when the file is shorter), in a buffer no
// larger than they need.
void CopyFile(int fd, int64_t length, std::ostream& out) {
  static constexpr std::size_t kCopyBlock = 256 * 1024;
  static constexpr std::size_t kStackBlock = 8192;  // a small file needs no heap
  // A length of 5000 gives a 5000-byte block on the stack, 20000 a heap block of that size, and 10
  // MB is capped at 262144. The lower bound of 1 keeps the conversion to an unsigned size valid.
  const std::size_t block = std::size_t(std::clamp<int64_t>(length, 1, kCopyBlock));
  char small[kStackBlock];
  std::unique_ptr<char[]> large(block > kStackBlock ? new char[block] : nullptr);
  char* buf = large ? large.get() : small;
  off_t offset = 0;  // the descriptor may be shared: its own position is left alone
  while (out && length > 0) {
    const ssize_t n = ::pread(fd, buf, std::size_t(std::min<int64_t>(length, int64_t(block))), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.write(buf, n);
    length -= n;
    offset += n;
  }
}

// Counts from the current read position, which is restored: a 100-byte stream already read to 40
// gives 60. A stream that cannot tell its position gives -1.
int64_t StreamSize(std::istream& s) {
  auto here = s.tellg();
  if (here < 0) return -1;
  s.seekg(0, std::ios::end);
  auto end = s.tellg();
  s.seekg(here);
  return end < 0 ? -1 : int64_t(end - here);
}
}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsText(std::string_view prefix, std::string_view text) {
  // The size test comes first because SameText needs equal lengths; an empty prefix matches any
  // text.
  return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

void TNameValueList::Add(std::string name, std::string value) {
  FItems.emplace_back(std::move(name), std::move(value));
}

void TNameValueList::Set(std::string_view name, std::string value) {
  // The entry keeps its place and the spelling of its name; later duplicates keep their old
  // values.
  for (auto& it : FItems)
    if (SameText(it.first, name)) {
      it.second = std::move(value);
      return;
    }
  Add(std::string(name), std::move(value));
}

void TNameValueList::Remove(std::string_view name) {
  // Unlike Set, this takes out every entry of the name; the others stay in order.
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(),
                              [&](const Item& it) { return SameText(it.first, name); }),
               FItems.end());
}

bool TNameValueList::Has(std::string_view name) const { return Find(name) != nullptr; }

std::string TNameValueList::Get(std::string_view name, const std::string& def) const {
  const std::string* value = Find(name);
  return value ? *value : def;
}

const std::string* TNameValueList::Find(std::string_view name) const {
  for (const auto& it : FItems)
    if (SameText(it.first, name)) return &it.second;
  return nullptr;
}

std::string TRequest::RawHeaders() const {
  std::string out;
  for (const auto& [n, v] : Headers.Items()) out += n + ": " + v + "\r\n";
  return out;
}

std::string TResponse::StandardReason(int status) {
  // The registered codes and their phrases.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes outside the table, such as 299, still get a phrase, so the reason is never empty.
    default: return "Unknown";
  }
}

std::string TResponse::DefaultBody(int status, const std::string& reason) {
  return "<HTML><BODY><B>" + std::to_string(status) + " " + reason + "</B></BODY></HTML>";
}

std::string TResponse::WireContentType() const {
  std::string type = ContentType;
  if (type.empty()) {
    // The file name decides first. The HTML default needs a text, a stream or held bytes, so a
    // reply without a body keeps an empty type.
    if (!ServeFileName.empty() && MimeTypeOf) type = MimeTypeOf(ServeFileName);
    else if (!ContentText.empty() || ContentStream || ContentHeld.Owner) type = "text/html";
  }
  // "text/html" becomes "text/html; charset=ISO-8859-1", while "text/css; Charset=utf-8" stays as
  // it is: the search runs on a lower-case copy because find is case-sensitive.
  if (!TypeAsGiven && StartsText("text/", type) && LowerCase(type).find("charset=") == std::string::npos)
    type += "; charset=ISO-8859-1";
  return type;
}

namespace {

// RFC 9110's token characters.
bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Field values and the reason phrase: any byte but the control characters
// (a tab excepted), so that no value can end its line or start another.
bool IsFieldText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = uint8_t(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

void CheckHead(const TResponse& r) {
  const auto refuse = [](const std::string& what) { throw EBadReplyHead("The reply cannot be sent: " + what); };
  if (r.ResponseNo < 100 || r.ResponseNo > 599) refuse("status " + std::to_string(r.ResponseNo) + " is no HTTP status");
  if (!IsFieldText(r.ResponseText)) refuse("its reason phrase holds a control character");
  const std::pair<const char*, const std::string*> fixed[] = {
      {"Content-Type", &r.ContentType}, {"Content-Disposition", &r.ContentDisposition}, {"Location", &r.Location}};
  for (const auto& [name, value] : fixed)
    if (!IsFieldText(*value)) refuse(std::string("the value of ") + name + " holds a control character");
  for (const auto& [name, value] : r.CustomHeaders.Items()) {
    if (!IsToken(name)) refuse("a header name is no token");
    if (!IsFieldText(value)) refuse("the value of " + name + " holds a control character");
  }
}

}  // namespace

void TResponse::WriteHeader() {
  if (FBodyStream) throw std::logic_error("response header already written");
  if (!FChannel) throw std::logic_error("response has no connection");
  CheckHead(*this);
  if (ResponseText.empty()) ResponseText = StandardReason(ResponseNo);
  FBodyStream = &FChannel->SendHeaders(*this);
}

std::ostream& TResponse::Stream() {
  // The first use sends the header, so header fields changed afterwards come too late.
  if (!FBodyStream) WriteHeader();
  return *FBodyStream;
}

TOpenFile::TOpenFile(std::string name) : Name(std::move(name)) {
  Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (Fd >= 0 ? ::fstat(Fd, &st) != 0 : ::stat(Name.c_str(), &st) != 0) return;
  Take(st);
  if (!Regular && Fd >= 0) {
    ::close(Fd);
    Fd = -1;
  }
  Uploaded = Regular && IsMarkedUpload(Fd);
}

TOpenFile::TOpenFile(std::string name, std::shared_ptr<const TOpenFile> opened, const struct stat& now)
    : Name(std::move(name)), Fd(opened->Fd), Uploaded(opened->Uploaded), FOpened(std::move(opened)) {
  // The mark cannot have changed unnoticed: setting or removing it changes the inode's change time.
  Take(now);
}

void TOpenFile::Take(const struct stat& st) {
  Regular = S_ISREG(st.st_mode);
  Size = st.st_size;
  Modified = FileTimeOf(st);
  Device = st.st_dev;
  Inode = st.st_ino;
  Changed = st.st_ctim;
}

TOpenFile::~TOpenFile() {
  // A borrowed descriptor is closed by the object FOpened keeps alive; closing it here too would
  // pull it from under the other holders.
  if (Fd >= 0 && !FOpened) ::close(Fd);
}

void TResponse::WriteContent() {
  if (FContentWritten) return;
  std::shared_ptr<const TOpenFile> file;
  if (!ServeFileName.empty()) {
    file = ServeFile && ServeFile->Name == ServeFileName ? ServeFile : std::make_shared<TOpenFile>(ServeFileName);
    // Nothing has left yet: the caller may still answer with the error.
    if (file->Fd < 0) throw std::runtime_error("Cannot open file \"" + ServeFileName + "\"");
    if (!HeaderHasBeenWritten()) ContentLength = file->Size;
  }
  if (!HeaderHasBeenWritten()) {
    if (ContentHeld.Owner && !file) {
      ContentLength = int64_t(ContentHeld.Size);
    } else if (ContentStream && !file) {
      if (ContentLength < 0) ContentLength = StreamSize(*ContentStream);
    } else if (!file) {
      // A status without content still tells the client what happened.
      if (ContentText.empty() && ResponseNo >= 300 && ResponseNo != 304) {
        if (ResponseText.empty()) ResponseText = StandardReason(ResponseNo);
        ContentText = DefaultBody(ResponseNo, ResponseText);
        if (ContentType.empty()) ContentType = "text/html";
      }
      if (ResponseNo == 204 || ResponseNo == 304) ContentText.clear();
      ContentLength = int64_t(ContentText.size());
    }
    WriteHeader();
    FContentWritten = true;  // not before: a refused head leaves the reply to the error guard
  } else {
    FContentWritten = true;
  }
  if (!FChannel->BodyWanted()) return;
  std::ostream& out = *FBodyStream;
  if (file) {
    if (ContentLength >= 0 && FChannel->SendFile(file->Fd, ContentLength)) return;
    CopyFile(file->Fd, ContentLength >= 0 ? ContentLength : file->Size, out);
  } else if (ContentHeld.Owner) {
    if (FChannel->SendHeld(ContentHeld)) return;
    out.write(ContentHeld.Data, std::streamsize(ContentHeld.Size));
  } else if (ContentStream) {
    CopyStream(*ContentStream, out);
  } else {
    out.write(ContentText.data(), std::streamsize(ContentText.size()));
  }
  out.flush();
}
