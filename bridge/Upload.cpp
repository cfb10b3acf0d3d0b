#include "bridge/Upload.h"

void HandleUpload(TQlHTTPServer& server, TRequest& request, TResponse& response) {
  (void)server;
  (void)request;
  response.ContentText = "{\"success\":false}";
  response.CustomHeaders.Add("Access-Control-Allow-Origin", "*");
  response.WriteContent();
}
