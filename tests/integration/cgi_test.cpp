// The CGI runner with real programs: a probe program that reports what it got
// (environment, arguments, standard input) or misbehaves on purpose, and
// Debian's php-cgi behind the server over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/Paths.h"
#include "integration/RunnerFixtures.h"
#include "runners/RunnerUtils.h"
#include "runners/idCGIRunner.h"
#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

using runnertest::ModulesDir;
using runnertest::TExchange;

namespace {

const std::string kProbe = ModulesDir() + "cgi_probe";
const char* const kPhp = "/usr/bin/php-cgi";

// Splits at line feeds and keeps empty lines and carriage returns. A final line feed adds no empty
// entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// True while a process of that id exists (zombies included).
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Text that does not begin with a number gives 0. Callers check for a positive value first,
// because kill with 0 addresses the caller's whole process group.
pid_t ReadPid(const std::string& file) { return pid_t(std::atoi(ReadFile(file).c_str())); }

// Sets an environment variable for one test and restores it afterwards.
class TScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
  // The old value is copied before setenv, which may invalidate what getenv returned.
  TScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value, 1);
  }
  ~TScopedEnv() {
    // The optional keeps "was unset" apart from "was empty", so an unset variable is removed again
    // instead of being left empty.
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

class CgiRunner : public ::testing::Test {
 protected:
  TTempDir Dir;
  TidCGIRunner Runner;
  std::atomic<int> Before{0}, After{0};  // raised on every calling thread

  void SetUp() override {
    Runner.ServerSoftware = "Test Server";
    Runner.AddApplication(".cgi", kProbe);
    // Both hooks count into fixture members through `this`; the counters are atomic because
    // CallsRunSideBySide executes the same runner from several threads.
    Runner.BeforeExecute = [this](TidCGIRunner*) { ++Before; };
    Runner.AfterExecute = [this](TidCGIRunner*) { ++After; };
  }
  // Ends with a slash, so script paths are made by appending the relative name, and DOCUMENT_ROOT
  // is expected in this form too.
  std::string Root() const { return Dir.Path() + "files/"; }
  // Writes a probe script under files/ and runs it for the exchange.
  std::string Run(TExchange& x, const std::string& relative, const std::string& script,
                  const std::string& action = "") {
    // The runner gets the file path explicitly, while the URL variables come from the exchange's
    // target. A test can therefore let the two differ.
    const std::string file = Dir.Write("files/" + relative, script);
    Runner.Execute(file, x.Request, x.Response, Root(), action);
    return x.Send();
  }
  // The environment the probe reported, in block order.
  static std::vector<std::string> Environment(const std::string& body) {
    auto lines = Lines(body);
    // The probe prints its arguments first, then a line "--", then its environment. Without that
    // line the result is empty and the comparison fails.
    auto sep = std::find(lines.begin(), lines.end(), "--");
    return {sep == lines.end() ? lines.end() : sep + 1, lines.end()};
  }
  static std::map<std::string, std::string> EnvMap(const std::string& body) {
    std::map<std::string, std::string> m;
    // Cuts at the first equals sign only, so "QUERY_STRING=a=1&b=2" keeps "a=1&b=2" as its value.
    // If a name came twice, the later value would win.
    for (const auto& e : Environment(body)) m[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return m;
  }
};

TEST_F(CgiRunner, EnvironmentIsExactlyTheBlock) {
  TScopedEnv windir("WINDIR", "/windows");
  // Set in the test's own environment but absent from the expected list, so plain inheritance of
  // the parent's variables would fail the test.
  TScopedEnv secret("QL_NOT_FOR_PROGRAMS", "leak");
  TExchange x("GET", "/files/dir/t.cgi?a=1&b=%20");
  auto& h = x.Request.Headers;
  h.Add("User-Agent", "ua");
  h.Add("Cookie", "c=1");
  h.Add("Cache-Control", "max-age=0");
  h.Add("Accept", "*/*");
  h.Add("X-Other", "not passed");
  const std::string body = Run(x, "dir/t.cgi", "env\n");
  const std::string script = Root() + "dir/t.cgi";
  // The whole vector is compared, so order, missing entries and extra entries all matter. Headers
  // that were not sent still appear, with an empty value, and X-Other does not appear.
  const std::vector<std::string> expected = {
      "SERVER_SOFTWARE=Test Server",
      "HTTP_CONTENT_TYPE=",
      "CONTENT_TYPE=",
      "URL=/files/dir/t.cgi",
      "PHPRC=",
      "REDIRECT_STATUS=200",
      "HTTP_REDIRECT_STATUS=200",
      "REDIRECT_URL=/files/dir/t.cgi",
      "CONTENT_LENGTH=",
      "HTTP_CONTENT_LENGTH=",
      "SERVER_NAME=127.0.0.1:8080",
      "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_PORT=8080",
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=GET",
      "SCRIPT_NAME=/files/dir/t.cgi",
      "QUERY_STRING=a=1&b=%20",
      "REMOTE_ADDR=127.0.0.1",
      "REMOTE_HOST=" + qlrun::ReverseLookup("127.0.0.1"),
      "WINDIR=/windows",
      std::string("PATH=") + std::getenv("PATH"),
      "PATH_INFO=/files/dir/t.cgi",
      "REQUEST_URI=/files/dir/t.cgi",
      "PATH_TRANSLATED=" + script,
      "SCRIPT_FILENAME=" + script,
      "HTTP_DATE=",
      "HTTP_CACHE_CONTROL=max-age=0",
      "HTTP_ACCEPT=*/*",
      "HTTP_FROM=",
      "HTTP_HOST=127.0.0.1:8080",
      "HTTP_IF_MODIFIED_SINCE=",
      "HTTP_REFERER=",
      "HTTP_CONTENT_ENCODING=",
      "HTTP_CONTENT_VERSION=",
      "HTTP_DERIVED_FROM=",
      "HTTP_EXPIRES=",
      "HTTP_TITLE=",
      "HTTP_CONNECTION=",
      "HTTP_AUTHORIZATION=",
      "HTTP_ACCEPT_LANGUAGE=",
      "HTTP_ACCEPT_ENCODING=",
      "HTTP_USER_AGENT=ua",
      "HTTP_COOKIE=c=1",
      "SERVER_ADDR=127.0.0.1",
      "DOCUMENT_ROOT=" + Root(),
      "SERVER_ADMIN=webmaster@localhost",
  };
  EXPECT_EQ(Environment(body), expected);
  EXPECT_EQ(Lines(body).at(0), "ARG=" + script);
  EXPECT_EQ(x.Channel.Status, 200);
  EXPECT_EQ(x.Channel.ContentType, "text/plain");
}

TEST_F(CgiRunner, EnvironmentFollowsMethodSettingsAndAction) {
  struct Case {
    const char* name;
    const char* method;
    // Runs before Execute and may change the runner, the exchange or both.
    std::function<void(TidCGIRunner&, TExchange&)> setup;
    const char* document;
    const char* action;
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"form post", "POST",
       [](TidCGIRunner&, TExchange& x) { x.SetForm("x=1"); },
       "/files/p.cgi", "",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
       {"QUERY_STRING"}},
      {"no php variables", "GET",
       [](TidCGIRunner& r, TExchange&) { r.PHPSupport = false; },
       "/files/p.cgi", "", {{"QUERY_STRING", "q=1"}},
       {"PHPRC", "REDIRECT_STATUS", "HTTP_REDIRECT_STATUS", "REDIRECT_URL"}},
      {"ini path and admin", "GET",
       [](TidCGIRunner& r, TExchange&) {
         // The ini path is expected back as PHPRC. Clearing ServerSoftware must drop
         // SERVER_SOFTWARE from the block altogether, not pass it empty.
         r.PHPIniPath = "/etc/php-test";
         r.ServerAdmin = "admin@example.test";
         r.ServerSoftware.clear();
       },
       "/files/p.cgi", "", {{"PHPRC", "/etc/php-test"}, {"SERVER_ADMIN", "admin@example.test"}},
       {"SERVER_SOFTWARE"}},
      {"action and program path", "GET",
       [](TidCGIRunner&, TExchange& x) { x.Request.Headers.Add("CACHE_CONTROL", "under"); },
       "/files/bin/App.Exe/p.cgi", "/act",
       {{"PATH_INFO", "/act"}, {"PATH_TRANSLATED", Root() + "act"}, {"URL", "/files/bin/App.Exe"}, {"SCRIPT_NAME", "/files/bin/App.Exe"},
        {"REQUEST_URI", "/files/bin/App.Exe/p.cgi"}, {"HTTP_CACHE_CONTROL", "under"}},
       {}},
  };
  for (const auto& c : cases) {
    // A new runner for each case keeps changes such as PHPSupport = false from reaching the next
    // one.
    TidCGIRunner runner;
    runner.AddApplication(".cgi", kProbe);
    TExchange x(c.method, std::string(c.document) + "?q=1");
    c.setup(runner, x);
    // The same file is run in every case; only the URL follows c.document. That is how
    // "/files/bin/App.Exe/p.cgi" can be tested without such a folder: URL and SCRIPT_NAME stop
    // after "App.Exe", and REQUEST_URI keeps the full path.
    const std::string file = Dir.Write("files/p.cgi", "env\n");
    runner.Execute(file, x.Request, x.Response, Root(), c.action);
    const auto env = EnvMap(x.Send());
    for (const auto& [k, v] : c.present) {
      // Fatal on purpose: at() in the next line would throw for an absent name and hide which
      // variable was missing.
      ASSERT_TRUE(env.count(k)) << c.name << ": " << k;
      EXPECT_EQ(env.at(k), v) << c.name << ": " << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(env.count(k)) << c.name << ": " << k;
  }
}

TEST_F(CgiRunner, MappedProgramLineIsSplitAndScriptIsOneArgument) {
  // SetUp has already mapped .cgi to the plain probe, so that entry is cleared before the line
  // with arguments is added.
  Runner.ApplicationsMapping.clear();
  Runner.AddApplication(".cgi", kProbe + " -x 'two words'");
  TExchange x("GET", "/files/dir with space/t.cgi");
  const std::string body = Run(x, "dir with space/t.cgi", "env\n");
  const auto lines = Lines(body);
  ASSERT_GE(lines.size(), 3u);
  // Quotes group words in the mapped line, so 'two words' stays one argument. The script path is
  // added after the splitting, and its spaces do not break it apart.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"ARG=-x", "ARG=two words", "ARG=" + Root() + "dir with space/t.cgi"}));
}

TEST_F(CgiRunner, StandardInputCarriesParametersOrTheBody) {
  // The body contains a zero byte and 0xff. The length of 2 is given explicitly because a plain
  // literal would end at the zero.
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                                std::string("\0\xff", 2) + "\r\n--b--\r\n";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::function<void(TExchange&)> body;
    // A GET passes its query as input, a form has the query appended after "&" ("x=1&y=2" with
    // "q=3" gives "x=1&y=2&q=3"), and a multipart body goes through unchanged without the query.
    std::string input;
  } cases[] = {
      {"query", "GET", "/files/s.cgi?a=1", [](TExchange&) {}, "a=1"},
      {"nothing", "GET", "/files/s.cgi", [](TExchange&) {}, ""},
      {"form and query", "POST", "/files/s.cgi?q=3", [](TExchange& x) { x.SetForm("x=1&y=2"); }, "x=1&y=2&q=3"},
      {"multipart body", "POST", "/files/s.cgi?q=3",
       [&](TExchange& x) { x.SetBody(multipart, "multipart/form-data; boundary=b"); }, multipart},
  };
  for (const auto& c : cases) {
    TExchange x(c.method, c.target);
    c.body(x);
    // The probe reads to the end of its input: it only answers once the pipe is closed.
    EXPECT_EQ(Run(x, "s.cgi", "stdin\n"), c.input) << c.name;
    EXPECT_EQ(x.Channel.Status, 200) << c.name;
  }
}

TEST_F(CgiRunner, MisbehavingProgramsGive500) {
  struct Case {
    const char* name;
    const char* script;
    const char* mapping;  // null: the probe
    // A program that hangs, dies from a signal or cannot be started gives the time-out text. One
    // that exits with an error code and no output gives the general error text.
    std::string body;
  } cases[] = {
      {"hangs", "hang\n", nullptr, TidCGIRunner::kDefaultTimeOutMsg},
      {"crashes", "kill -SEGV $$\n", "/bin/sh", TidCGIRunner::kDefaultTimeOutMsg},
      {"fails silently", "exit3\n", nullptr, TidCGIRunner::kDefaultErrorMsg},
      {"cannot start", "env\n", "/nonexistent/program", TidCGIRunner::kDefaultTimeOutMsg},
  };
  for (const auto& c : cases) {
    TidCGIRunner runner;
    // Kept short so that the hanging case ends soon.
    runner.TimeOut = 300;
    runner.AddApplication(".cgi", c.mapping ? c.mapping : kProbe);
    int after = 0;
    // The hook has to run exactly once on failures too, even when the program could not be
    // started.
    runner.AfterExecute = [&](TidCGIRunner*) { ++after; };
    TExchange x("GET", "/files/bad.cgi");
    // The file carries the case's name, which is why the process id of the hanging probe is later
    // found in "hangs.cgi.pid".
    const std::string file = Dir.Write(std::string("files/") + c.name + ".cgi", c.script);
    runner.Execute(file, x.Request, x.Response, Root(), "");
    EXPECT_EQ(x.Send(), c.body) << c.name;
    EXPECT_EQ(x.Channel.Status, 500) << c.name;
    EXPECT_EQ(x.Channel.Length, int64_t(c.body.size())) << c.name;
    EXPECT_EQ(after, 1) << c.name;
  }
  // The hanging program was killed and reaped, not left behind.
  const pid_t hung = ReadPid(Dir.Path() + "files/hangs.cgi.pid");
  ASSERT_GT(hung, 0);
  // ProcessExists also counts zombies, so false means the process was waited for and not merely
  // killed.
  EXPECT_FALSE(ProcessExists(hung));
}

TEST_F(CgiRunner, ProgramsThatIgnoreOrFloodThePipesStillAnswer) {
  TExchange ignoring("POST", "/files/i.cgi");
  // 4 MiB is far more than a pipe holds, so a writer that insisted on delivering the whole body
  // would block on a program that does not read it.
  ignoring.SetBody(std::string(4 * 1024 * 1024, 'b'), "application/octet-stream");
  EXPECT_EQ(Run(ignoring, "i.cgi", "ignore-stdin\n"), "not listening");

  TExchange big("GET", "/files/big.cgi");
  // This output is also larger than a pipe, so the program can finish only if its output is read
  // while it runs.
  EXPECT_EQ(Run(big, "big.cgi", "big\n"), std::string(300000, 'x'));

  TExchange plain("GET", "/files/plain.cgi");
  // Output without a header block is taken whole as the body, and the type falls back to
  // text/html.
  EXPECT_EQ(Run(plain, "plain.cgi", "raw\nno header block"), "no header block");
  EXPECT_EQ(plain.Channel.ContentType, "text/html");

  TExchange status("GET", "/files/st.cgi");
  // The Status line becomes the reply's status, and an unknown header such as X-A is passed on.
  EXPECT_EQ(Run(status, "st.cgi", "raw\nStatus: 404 Not Found\r\nContent-type: text/plain\r\nX-A: 1\r\n\r\ngone"),
            "gone");
  EXPECT_EQ(status.Channel.Status, 404);
  EXPECT_EQ(status.Channel.ContentType, "text/plain");
  EXPECT_EQ(status.Channel.Headers.Get("X-A"), "1");
  // One call each for the four runs above, including the one whose input was not read.
  EXPECT_EQ(Before, 4);
  EXPECT_EQ(After, 4);
}

// Sends what this process writes to its standard error to a file while it lives.
class TStderrCapture {
 public:
  explicit TStderrCapture(const std::string& file) : FFile(file) {
    // Flushed first, so text buffered before the capture still goes to the old destination.
    // Descriptor 2 belongs to the whole process, so output of other threads is captured as well.
    std::fflush(stderr);
    FSaved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~TStderrCapture() { Restore(); }
  // Ends the capture before reading the file; what is written to standard error afterwards goes to
  // the original destination again.
  std::string Text() {
    Restore();
    return ReadFile(FFile);
  }

 private:
  void Restore() {
    if (FSaved < 0) return;
    ::dup2(FSaved, 2);
    ::close(FSaved);
    // Marks the descriptor as restored, so the destructor does nothing after Text and does not
    // close a number that may have been reused.
    FSaved = -1;
  }
  std::string FFile;
  int FSaved = -1;
};

TEST_F(CgiRunner, StandardErrorHeaderEndsFailuresAndSplitHeaders) {
  Runner.AddApplication(".sh", "/bin/sh");
  struct Case {
    const char* name;
    const char* script;
    int status;
    // Text printed before a failing exit is kept as the body of the 500 reply. If the program
    // wrote just to standard error, the client gets the general error text instead.
    std::string body;
    const char* header;  // a header the program's answer carries, "" for none
  } cases[] = {
      {"complaints", "echo 'Content-Type: text/plain'; echo; echo 'warning in /srv/x' >&2; printf body\n", 200,
       "body", ""},
      {"lf-only", "printf 'Status: 404 Not Found\\nX-A: 1\\n\\ngone'\n", 404, "gone", "X-A"},
      {"fails-with-text", "echo oops; exit 1\n", 500, "oops\n", ""},
      {"fails-with-complaint", "echo 'secret path /srv/x' >&2; exit 1\n", 500, TidCGIRunner::kDefaultErrorMsg, ""},
      {"splits", "printf 'Content-Type: text/plain\\r\\nX-A: a\\rSet-Cookie: injected=1\\r\\n\\r\\nbody'\n", 500,
       TidCGIRunner::kDefaultErrorMsg, ""},
  };
  TStderrCapture captured(Dir.Path() + "stderr.txt");
  for (const auto& c : cases) {
    TExchange x("GET", "/files/t.sh");
    EXPECT_EQ(Run(x, std::string(c.name) + ".sh", c.script), c.body) << c.name;
    EXPECT_EQ(x.Channel.Status, c.status) << c.name;
    if (*c.header) {
      EXPECT_TRUE(x.Channel.Headers.Has(c.header)) << c.name;
    }
    // In the "splits" case a bare carriage return inside X-A would start a second header for some
    // readers. The whole answer is refused with 500, and no such header may reach the reply.
    EXPECT_FALSE(x.Channel.Headers.Has("Set-Cookie")) << c.name;
  }
  const std::string complaints = captured.Text();
  // What programs write to standard error must arrive on this process's standard error, while the
  // bodies compared above show that the client does not get it.
  EXPECT_NE(complaints.find("warning in /srv/x"), std::string::npos) << complaints;
  EXPECT_NE(complaints.find("secret path /srv/x"), std::string::npos) << complaints;
}

TEST_F(CgiRunner, ChildLeftHoldingTheOutputDoesNotHoldTheAnswer) {
  Runner.TimeOut = 500;
  TExchange x("GET", "/files/l.cgi");
  // A child of the program still holds the output pipe open, so waiting for the end of the pipe
  // alone would not finish; the answer has to come with status 200 all the same.
  EXPECT_EQ(Run(x, "l.cgi", "linger\n"), "done early");
  EXPECT_EQ(x.Channel.Status, 200);
  const pid_t child = ReadPid(Root() + "l.cgi.pid");
  // Guards the kill that follows: with 0 it would hit the test's own process group. The child is
  // not ended by the runner here, so the test does it.
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
}

TEST_F(CgiRunner, CallsRunSideBySide) {
  constexpr int kThreads = 6;
  // Written once before the threads start. The Run helper is not used in them because it would
  // rewrite the script under the other calls.
  Dir.Write("files/par.cgi", "stdin\n");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own exchange and shares the runner. The distinct n makes a mixed-up
      // answer visible: thread 3 must get back exactly "n=3".
      TExchange x("GET", "/files/par.cgi?n=" + std::to_string(i));
      Runner.Execute(Root() + "par.cgi", x.Request, x.Response, Root(), "");
      if (x.Send() == "n=" + std::to_string(i)) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads);
}

// php-cgi and the probe behind the server, routed from /files/.
class CgiOverHttp : public ::testing::Test {
 protected:
  TTempDir Dir;
  // Declared after Dir and so destroyed first, which ends the server before the folder object it
  // works in.
  std::unique_ptr<THTTPServerBase> Server;
  int Port = 0;

  void SetUp() override {
    // Each line of the [CGI] section maps a file extension to the program that runs it. Port 0
    // asks the system for a free port.
    Dir.Write("Setting.ini", std::string("[HTTPSERVER]\r\nDefaultPort=0\r\n[CGI]\r\n.php=") + kPhp +
                                 "\r\n.cgi=" + kProbe + "\r\n.sh=/bin/sh\r\n");
    Dir.Write("files/info.php",
              "<?php echo 'QS=', getenv('QUERY_STRING'), \"\\n\", 'IN=', file_get_contents('php://stdin'), \"\\n\",\n"
              "'A=', $_GET['a'] ?? '', \"\\n\", 'SF=', $_SERVER['SCRIPT_FILENAME'];\n");
    Dir.Write("files/dir with space/s.php", "<?php echo 'SF=', $_SERVER['SCRIPT_FILENAME'];");
    // Prints "none" when QUERY_STRING is not in the environment at all, which an empty value would
    // not show.
    Dir.Write("files/form.php", "<?php echo 'X=', $_POST['x'] ?? '-', ' Y=', $_POST['y'] ?? '-', "
                                "' QS=', getenv('QUERY_STRING') === false ? 'none' : 'set';");
    Dir.Write("files/upload.php",
              "<?php $f = $_FILES['f']; echo $f['name'], ' ', $f['size'], ' ', file_get_contents($f['tmp_name']);");
    Dir.Write("files/missing.php",
              "<?php header('Status: 404 Not Found'); header('Content-Type: text/plain'); echo 'nothing here';");
    Dir.Write("files/move.php", "<?php header('Location: /files/info.php'); echo 'moved';");
    // Leaves its process id beside the script before sleeping, so the test can check later that
    // the process is gone.
    Dir.Write("files/slow.php",
              "<?php file_put_contents(__DIR__ . '/slow.pid', getmypid()); sleep(30); echo 'too late';");
    Dir.Write("files/crash.cgi", "crash\n");
    Server = std::make_unique<THTTPServerBase>(Dir.Path());
    Server->LoadConfig("Setting.ini");
    Server->SetDefaultPort(0);
    Server->SetActive(true);
    // The port is known only once the server is active, so this has to stay after SetActive.
    Port = Server->BoundPorts().at(0);
  }
  std::string FilesDir() const { return Dir.Path() + "files/"; }
};

TEST_F(CgiOverHttp, PhpSeesQueryInputAndScriptName) {
  THttpReply r = HttpGet(Port, "/files/info.php?a=1");
  EXPECT_EQ(r.Status, 200);
  // The query arrives twice, in QUERY_STRING and on standard input, and PHP still fills $_GET from
  // it.
  EXPECT_EQ(r.Body, "QS=a=1\nIN=a=1\nA=1\nSF=" + FilesDir() + "info.php");

  THttpReply spaced = HttpGet(Port, "/files/dir%20with%20space/s.php");
  EXPECT_EQ(spaced.Status, 200);
  EXPECT_EQ(spaced.Body, "SF=" + FilesDir() + "dir with space/s.php");
}

TEST_F(CgiOverHttp, PhpReceivesFormsAndFiles) {
  THttpCall form;
  form.Method = "POST";
  form.Target = "/files/form.php?y=query";
  form.ContentType = "application/x-www-form-urlencoded";
  form.Body = "x=posted&y=field";
  // For the field y, present in both places, the posted value wins over the one in the query.
  // QUERY_STRING is not set for a POST, hence "none".
  EXPECT_EQ(HttpRequest(Port, form).Body, "X=posted Y=field QS=none");

  THttpCall upload;
  upload.Method = "POST";
  upload.Target = "/files/upload.php";
  upload.ContentType = "multipart/form-data; boundary=qlb";
  upload.Body = "--qlb\r\nContent-Disposition: form-data; name=\"f\"; filename=\"note.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nfile body\r\n--qlb--\r\n";
  THttpReply r = HttpRequest(Port, upload);
  EXPECT_EQ(r.Status, 200);
  // 9 is the length of "file body": the line break before the closing boundary belongs to the
  // multipart format and not to the file.
  EXPECT_EQ(r.Body, "note.txt 9 file body");
}

TEST_F(CgiOverHttp, PhpHeadersSetStatusTypeAndLocation) {
  THttpReply missing = HttpGet(Port, "/files/missing.php");
  EXPECT_EQ(missing.Status, 404);
  // Only the beginning is compared because PHP adds a charset to text types.
  EXPECT_TRUE(StartsText("text/plain;", missing.Headers.Get("Content-Type"))) << missing.Headers.Get("Content-Type");
  EXPECT_EQ(missing.Body, "nothing here");
  // Status is an instruction to the server. It must show up in the status line and not be passed
  // on as a header; the search ignores case.
  EXPECT_EQ(missing.Headers.Items().end(),
            std::find_if(missing.Headers.Items().begin(), missing.Headers.Items().end(),
                         [](const auto& h) { return SameText(h.first, "Status"); }));

  THttpReply moved = HttpGet(Port, "/files/move.php");
  // The script sets just Location; the redirect status has to follow from it.
  EXPECT_EQ(moved.Status, 302);
  EXPECT_EQ(moved.Headers.Get("Location"), "/files/info.php");
}

TEST_F(CgiOverHttp, SlowOrCrashingProgramsDoNotTakeTheServerDown) {
  THttpReply slow = HttpGet(Port, "/files/slow.php");
  EXPECT_EQ(slow.Status, 500);
  // The script had sent nothing when its time ran out, so a complete error reply was still
  // possible.
  EXPECT_EQ(slow.Body, TidCGIRunner::kDefaultTimeOutMsg);
  const pid_t pid = ReadPid(FilesDir() + "slow.pid");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessExists(pid));

  // A crash after the answer began cuts the reply: no last chunk says it is whole.
  const std::string crash = RawExchange(Port, "GET /files/crash.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20000);
  // The 200 had already gone out when the program crashed and cannot be taken back, so the missing
  // last chunk is the client's sign of the failure.
  EXPECT_TRUE(StartsText("HTTP/1.1 200", crash)) << crash;
  EXPECT_NE(crash.find("half"), std::string::npos) << crash;
  EXPECT_EQ(crash.find("\r\n0\r\n\r\n"), std::string::npos) << crash;

  // A normal request afterwards shows that the server survived both failures.
  EXPECT_EQ(HttpGet(Port, "/files/info.php?a=2").Status, 200);
}

// A loopback client that reads a reply as it comes.
class TRawClient {
 public:
  explicit TRawClient(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~TRawClient() { ::close(FFd); }
  // The assertion macro needs a function returning void. A failure ends this function but not the
  // calling test.
  void Send(const std::string& bytes) { ASSERT_EQ(::send(FFd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Reads until `text` has arrived or the connection ends; true when it came.
  bool ReadUntil(const std::string& text, int timeoutMs = 30000) {
    // The deadline is fixed once for the whole call, so data that trickles in does not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Received is kept between calls, so text that came with an earlier read is found at once
    // without waiting.
    while (Received.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{FFd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      // Zero means that the server closed the connection and a negative value means an error; in
      // both cases the text can no longer arrive.
      if (n <= 0) return false;
      Received.append(buf, std::size_t(n));
    }
    return true;
  }
  std::string Received;

 private:
  int FFd = -1;
};

TEST_F(CgiOverHttp, StatusLinesCarryTheRegisteredReasonPhrases) {
  // The script turns its query into the Status line, so one file serves all the codes below.
  Dir.Write("files/status.sh", "printf 'Status: %s\\r\\n\\r\\n' \"$QUERY_STRING\"\n");
  const std::pair<int, const char*> cases[] = {
      {410, "Gone"}, {422, "Unprocessable Content"}, {429, "Too Many Requests"}, {308, "Permanent Redirect"},
      {451, "Unavailable For Legal Reasons"}, {504, "Gateway Timeout"}, {299, "Unknown"},
  };
  for (const auto& [code, reason] : cases) {
    const std::string reply = RawExchange(
        Port, "GET /files/status.sh?" + std::to_string(code) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 20000);
    // Compares the complete first line, including the version, which follows the HTTP/1.0 of the
    // request. For the unregistered 299 the reason is "Unknown".
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 " + std::to_string(code) + " " + reason);
  }
}

TEST_F(CgiOverHttp, OutputIsSentAsItArrivesAndTheTimeOutStillEndsIt) {
  Dir.Write("files/stream.sh",
            "printf 'Content-Type: text/plain\\n\\nfirst'\n"
            "while [ ! -e \"$0.go\" ]; do sleep 0.05; done\n"
            "printf second\n");
  TRawClient streamed(Port);
  streamed.Send("GET /files/stream.sh HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The program waits for the test, so "first" can only have come while it runs.
  ASSERT_TRUE(streamed.ReadUntil("first")) << streamed.Received;
  // The length is not known while the program is still running, so the reply has to be chunked.
  EXPECT_NE(streamed.Received.find("Transfer-Encoding: chunked"), std::string::npos) << streamed.Received;
  // Creating this file ends the script's waiting loop and lets it print the second part.
  Dir.Write("files/stream.sh.go", "");
  EXPECT_TRUE(streamed.ReadUntil("second")) << streamed.Received;
  EXPECT_TRUE(streamed.ReadUntil("\r\n0\r\n\r\n")) << streamed.Received;

  // exec replaces the shell by sleep under the same process id, so the number in the file is that
  // of the process the time-out has to end.
  Dir.Write("files/stall.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nfirst'\necho $$ > \"$0.pid\"\nexec sleep 60\n");
  TRawClient stalled(Port);
  stalled.Send("GET /files/stall.sh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(stalled.ReadUntil("first")) << stalled.Received;
  // Past the time-out the reply is cut without its last chunk, and the program is gone.
  EXPECT_FALSE(stalled.ReadUntil("\r\n0\r\n\r\n")) << stalled.Received;
  // Read only now, when "first" has arrived and the reply has ended, so the script has had time to
  // write its id.
  const pid_t pid = ReadPid(FilesDir() + "stall.sh.pid");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessExists(pid));
}

// A body larger than the pipes hold goes to the program while its answer,
// as large, comes back: neither side waits for the other.
TEST_F(CgiOverHttp, LargeBodyInAndLargeAnswerOutTogether) {
  Dir.Write("files/echo.cgi", "stdin\n");
  std::string body(4 * 1024 * 1024, '\0');
  // The alphabet repeats every 26 bytes, which does not divide usual buffer sizes: losing a block
  // of 4096 shifts the letters by 14, so a lost or swapped block shows in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  THttpCall call;
  call.Method = "POST";
  call.Target = "/files/echo.cgi";
  call.ContentType = "application/octet-stream";
  call.Body = body;
  const THttpReply r = HttpRequest(Port, call);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), body.size());
  // A plain equality check on the strings would print megabytes on a mismatch.
  EXPECT_TRUE(r.Body == body);
}

// A stop ends the programs still running instead of waiting for them.
TEST_F(CgiOverHttp, AStopEndsTheProgramsStillRunning) {
  // The ".ended" file appears only if the script gets past its sleep, so its absence shows that
  // the stop did not wait for the program.
  Dir.Write("files/long.sh", "echo $$ > \"$0.pid\"\nsleep 60\ntouch \"$0.ended\"\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlate'\n");
  TRawClient client(Port);
  client.Send("GET /files/long.sh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Waits up to 3000 times 10 ms, about thirty seconds, for the script to write its id. Stopping
  // earlier could hit a program that has not started.
  for (int i = 0; i < 3000 && ReadPid(FilesDir() + "long.sh.pid") <= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t pid = ReadPid(FilesDir() + "long.sh.pid");
  ASSERT_GT(pid, 0);
  // The checks follow at once, so the program must already be ended and reaped when SetActive
  // returns.
  Server->SetActive(false);
  EXPECT_FALSE(FileExists(FilesDir() + "long.sh.ended"));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_FALSE(client.ReadUntil("late", 2000)) << client.Received;
}

// Programs that take their time hold no thread while they run: with a
// request pool of 8 threads, 50 of them run at once and all answer.
TEST(CgiThreads, SlowProgramsRunSideBySideWithoutAThreadEach) {
  constexpr int kPrograms = 50;
  constexpr int kPoolThreads = 8;
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nMaxThreads=" + std::to_string(kPoolThreads) +
                               "\r\n[CGI]\r\n.sh=/bin/sh\r\n");
  // Each program marks its start, waits until the test lets it go (or a
  // minute passes), marks its end and answers; no timing is involved.
  dir.Write("files/slow.sh",
            "touch \"$0.started.$QUERY_STRING\"\nn=0\n"
            "while [ \"$QUERY_STRING\" != warm ] && [ ! -e \"$0.go\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
            "touch \"$0.ended.$QUERY_STRING\"\n"
            "printf 'Content-Type: text/plain\\r\\n\\r\\nanswer %s' \"$QUERY_STRING\"\n");
  THTTPServerBase server(dir.Path());
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  const int port = server.BoundPorts().at(0);
  // The pool's ready threads and the I/O threads are there before the count.
  EXPECT_EQ(HttpGet(port, "/files/slow.sh?warm").Body, "answer warm");
  // Taken after the warm-up request, whose query "warm" skips the script's waiting loop, so
  // threads made at the first use are not counted as growth.
  const int before = ThreadCount();

  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < kPrograms; ++i) {
    clients.push_back(std::make_unique<TRawClient>(port));
    // Sends without reading the reply, so the fifty requests are under way at the same time from a
    // single test thread.
    clients.back()->Send("GET /files/slow.sh?" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // Counts the marker files of one kind, such as "slow.sh.started.7"; FileExists adds 1 for a file
  // that is there.
  auto count = [&](const char* what) {
    int n = 0;
    for (int i = 0; i < kPrograms; ++i) n += FileExists(dir.Path() + "files/slow.sh." + what + "." + std::to_string(i));
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Gives up after a minute, so a server that starts too few programs fails the assertion below
  // instead of hanging the test.
  while (count("started") < kPrograms && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The thread count and the end markers are taken before the programs are released, while they
  // should all be waiting. After the release both numbers would say nothing about running side by
  // side.
  const int during = ThreadCount();
  const int ended = count("ended");
  ASSERT_EQ(count("started"), kPrograms);
  // Every program started while all of them still ran: none waited for a thread.
  EXPECT_EQ(ended, 0);
  // Releases the fifty scripts at once. A script would also give up by itself after 600 waits of
  // 0.1 s, about a minute.
  dir.Write("files/slow.sh.go", "");
  // The pool may have grown to its bound; nothing grew per program.
  EXPECT_LE(during, before + kPoolThreads + 2) << "before " << before << ", during " << during;
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(i);
    // Waiting for the last chunk proves that the reply is complete and was not cut off by a
    // time-out.
    EXPECT_TRUE(clients[std::size_t(i)]->ReadUntil("\r\n0\r\n\r\n")) << clients[std::size_t(i)]->Received;
    EXPECT_NE(clients[std::size_t(i)]->Received.find("answer " + std::to_string(i)), std::string::npos);
  }
}

}  // namespace
