#include "server/EngineCommon.h"

#include <ctime>

#include <Poco/Exception.h>

#include "server/RequestHead.h"

namespace qlengine {

std::string ErrorTextOf(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
  return e.what();
}

// The decoded path of a request target, with the query string, when asked for,
// beside it; a target the engine cannot decode is a bad request.
std::string DocumentOf(const std::string& uri, std::string* query) {
  std::string document;
  if (auto e = TargetDocument(uri, document, query)) throw EBadRequest(e.Text);
  return document;
}

// The HTTP date of `when`, as a view valid until the thread's next call for
// a different second. Each thread keeps the last two seconds it formatted
// (a reply's Date and a file's Last-Modified), so a busy thread formats a
// date about once a second instead of twice per reply.
std::string_view HttpDate(std::chrono::system_clock::time_point when) {
  struct TSlot {
    std::time_t Second = -1;
    char Text[64] = {};
    std::size_t Size = 0;
  };
  thread_local TSlot slots[2];
  thread_local unsigned older = 0;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  for (const TSlot& slot : slots)
    if (slot.Second == t) return {slot.Text, slot.Size};
  TSlot& slot = slots[older];
  older ^= 1;
  std::tm tm{};
  gmtime_r(&t, &tm);
  slot.Size = std::strftime(slot.Text, sizeof slot.Text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  slot.Second = t;
  return {slot.Text, slot.Size};
}

}  // namespace qlengine
