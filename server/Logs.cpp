#include "server/HTTPServerBase.h"

void THTTPServerBase::SessionLog(THTTPSessionBase* session, const std::string& text) {}

void THTTPServerBase::LocalLog(const std::string& text) {}

void THTTPServerBase::WriteRequestLog(const TRequest& request) {}
