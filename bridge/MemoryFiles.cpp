#include "bridge/MemoryFiles.h"

void HandleMissingFileImpl(TQlHTTPServer& server, TRequest& request, bool& handled,
                           const std::string& fileName, TResponse& response) {
  (void)server;
  (void)request;
  (void)fileName;
  (void)response;
  handled = false;
}
