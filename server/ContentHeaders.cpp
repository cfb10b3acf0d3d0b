/*
 * Picks response headers by media type, first cut to its bare lower-case form: foreign content is
 * matched loosely, by a family name anywhere in the type, and the server's own pages exactly, as
 * HTML or XHTML.
 */
#include "server/ContentHeaders.h"

#include <string>

namespace {

// The type without its parameters, lower case.
std::string Essence(std::string_view type) {
  // Without a ';' the whole type is kept. "Text/HTML ; charset=utf-8" gives "text/html " here, and
  // the loop below removes the space.
  std::string essence = LowerCase(std::string(type.substr(0, type.find(';'))));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  return essence;
}

bool HtmlType(const std::string& essence) {
  return essence == "text/html" || essence == "application/xhtml+xml";
}

}  // namespace

bool ScriptableType(std::string_view type) {
  const std::string essence = Essence(type);
  // Named by family rather than listed one by one: "text/xml", "+xml" types
  // of every kind, "text/xsl", "application/ecmascript", "text/jscript", ...
  for (const char* family : {"html", "xml", "xsl", "script", "svg"})
    if (essence.find(family) != std::string::npos) return true;
  return false;
}

void AddForeignContentHeaders(TResponse& response, std::string_view type) {
  auto& headers = response.CustomHeaders;
  // A value the caller has already set is left alone, and the header isn't sent twice.
  if (!headers.Has("X-Content-Type-Options")) headers.Add("X-Content-Type-Options", "nosniff");
  headers.Add("Content-Security-Policy", "sandbox; default-src 'none'");
  if (ScriptableType(type)) response.ContentDisposition = "attachment";
}

void AddOwnPageHeaders(TResponse& response, std::string_view type) {
  if (!HtmlType(Essence(type))) return;
  response.CustomHeaders.Add("Content-Security-Policy", "frame-ancestors 'none'");
  response.CustomHeaders.Add("X-Frame-Options", "DENY");
}
