/*
 * Words the origin of a command's request for the user, taking the request's scheme from the
 * memory base URL.
 */
#include "bridge/CallerText.h"

#include "bridge/CommandContext.h"
#include "bridge/OriginConsent.h"

std::string CallerText(const TCommandContext& context) {
  // The memory base URL begins with the scheme the request came in by.
  const std::string& base = context.MemoryBaseUrl();
  const std::size_t colon = base.find("://");
  const TPageOrigin page =
      PageOriginOf(context.Request, colon == std::string::npos ? std::string("http") : base.substr(0, colon));
  switch (page.Kind) {
    case TPageOrigin::Page: return page.Origin;
    case TPageOrigin::Own: return "this server's own page";
    case TPageOrigin::LocalProgram: return "a program on this computer";
    case TPageOrigin::Unknowable: break;
  }
  // Unknowable breaks out to here, so that case still gets a text.
  return "a web page that does not tell its address";
}
