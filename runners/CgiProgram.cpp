// The command line and the environment block a CGI program of TidCGIRunner
// is started with.
#include "runners/idCGIRunner.h"

#include <cstdlib>
#include <stdexcept>

#include "common/Paths.h"
#include "runners/RunnerUtils.h"

using namespace qlrun;

namespace {

// Single quotes for /bin/sh, so that the file name is one word and nothing in
// it is expanded or run.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string EnvOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<std::string> TidCGIRunner::BuildEnvironment(const std::string& scriptFile,
                                                        const TRequest& request,
                                                        const std::string& documentRoot,
                                                        const std::string& action) const {
  std::vector<std::string> env;
  auto add = [&](const char* name, const std::string& value) { env.push_back(std::string(name) + "=" + value); };
  auto header = [&](const char* name) { return HeaderValue(request, name); };
  const std::string& doc = request.Document;
  const std::string url = UpToExtension(doc, ".EXE");

  if (!ServerSoftware.empty()) add("SERVER_SOFTWARE", ServerSoftware);
  add("HTTP_CONTENT_TYPE", header("Content-Type"));
  add("CONTENT_TYPE", header("Content-Type"));
  add("URL", url);
  if (PHPSupport) {
    add("PHPRC", PHPIniPath);
    add("REDIRECT_STATUS", "200");
    add("HTTP_REDIRECT_STATUS", "200");
    add("REDIRECT_URL", doc);
  }
  add("CONTENT_LENGTH", header("Content-Length"));
  add("HTTP_CONTENT_LENGTH", header("Content-Length"));
  add("SERVER_NAME", header("Host"));
  add("SERVER_PROTOCOL", request.Version);
  add("SERVER_PORT", std::to_string(request.Connection.LocalPort));
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("REQUEST_METHOD", request.Method);
  add("SCRIPT_NAME", url);
  if (request.Method != "POST") add("QUERY_STRING", UnparsedParams(request));
  add("REMOTE_ADDR", request.Connection.RemoteAddr);
  add("REMOTE_HOST", ReverseLookup(request.Connection.RemoteAddr));
  for (const char* name : {"SystemRoot", "COMSPEC", "WINDIR"})
    if (std::getenv(name)) add(name, EnvOf(name));
  add("PATH", EnvOf("PATH"));
  add("PATH_INFO", action.empty() ? doc : action);
  add("REQUEST_URI", doc);
  // The physical file of the request. The document still carries the URL
  // prefix that documentRoot stands for, so root + document names no file,
  // and php-cgi (which trusts PATH_TRANSLATED beside REDIRECT_URL) would fail.
  add("PATH_TRANSLATED", ExpandFileName(action.empty() ? scriptFile : documentRoot + action));
  add("SCRIPT_FILENAME", scriptFile);
  add("HTTP_DATE", header("Date"));
  add("HTTP_CACHE_CONTROL", header("CACHE_CONTROL"));
  static const char* const kHeaders[][2] = {
      {"HTTP_ACCEPT", "Accept"},
      {"HTTP_FROM", "From"},
      {"HTTP_HOST", "Host"},
      {"HTTP_IF_MODIFIED_SINCE", "If-Modified-Since"},
      {"HTTP_REFERER", "Referer"},
      {"HTTP_CONTENT_ENCODING", "Content-Encoding"},
      {"HTTP_CONTENT_VERSION", "Content-Version"},
      {"HTTP_DERIVED_FROM", "Derived-From"},
      {"HTTP_EXPIRES", "Expires"},
      {"HTTP_TITLE", "Title"},
      {"HTTP_CONNECTION", "Connection"},
      {"HTTP_AUTHORIZATION", "Authorization"},
      {"HTTP_ACCEPT_LANGUAGE", "Accept-Language"},
      {"HTTP_ACCEPT_ENCODING", "Accept-Encoding"},
      {"HTTP_USER_AGENT", "User-Agent"},
      {"HTTP_COOKIE", "Cookie"},
  };
  for (const auto& [var, name] : kHeaders) add(var, header(name));
  add("SERVER_ADDR", request.Connection.LocalAddr);
  add("DOCUMENT_ROOT", documentRoot);
  add("SERVER_ADMIN", ServerAdmin);
  return env;
}

std::vector<std::string> TidCGIRunner::BuildCommandLine(const std::string& scriptFile) const {
  const TMapApplication* app = FindApplicationByExt(ExtractFileExt(scriptFile));
  if (!app) return {"/bin/sh", "-c", ShellQuote(scriptFile)};
  std::vector<std::string> args = SplitCommandLine(app->Application);
  args.push_back(scriptFile);
  return args;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("Unclosed quote in \"" + line + "\"");
      word += line.substr(i + 1, close - i - 1);
      i = close;
      inWord = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string("\"\\$`").find(line[j + 1]) != std::string::npos)
          ++j;
        word += line[j];
      }
      if (j >= line.size()) throw std::invalid_argument("Unclosed quote in \"" + line + "\"");
      i = j;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}
