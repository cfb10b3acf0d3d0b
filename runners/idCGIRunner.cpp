#include "runners/idCGIRunner.h"

TidCGIRunner::TidCGIRunner() = default;
TidCGIRunner::~TidCGIRunner() = default;

void TidCGIRunner::AddApplication(const std::string& extension, const std::string& interpreter) {
  FApplications.push_back({extension, interpreter});
}

const TMapApplication* TidCGIRunner::FindApplicationByExt(const std::string& extension) const {
  for (const auto& a : FApplications)
    if (a.Extension == extension) return &a;
  return nullptr;
}

int TidCGIRunner::Execute(const std::string& scriptFile, TRequest& request, TResponse& response,
                          const std::string& documentRoot, const std::string& action) {
  response.ResponseNo = 501;
  response.ContentText = "CGI is not available";
  return 0;
}
