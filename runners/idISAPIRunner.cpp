#include "runners/idISAPIRunner.h"

TidISAPIRunner::TidISAPIRunner() = default;
TidISAPIRunner::~TidISAPIRunner() = default;

void TidISAPIRunner::Execute(const std::string& moduleFile, TRequest& request, TResponse& response,
                             const std::string& documentRoot, bool unloadAfterCall,
                             const std::string& pathInfo, const std::string& fullPath) {
  response.ResponseNo = 501;
  response.ContentText = "ISAPI is not available";
}
