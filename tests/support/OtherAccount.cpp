#include "support/OtherAccount.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/RunProgram.h"

namespace {

const std::vector<std::string> kSetpriv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};

const char kHolder[] = R"(
import fcntl, socket, sys, time
port, keep = 0, []
for step in sys.argv[1:]:
    kind, _, path = step.partition(':')
    if kind == 'listen':
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        s.listen(16)
        port = s.getsockname()[1]
        keep.append(s)
        continue
    f = open(path, 'r' if kind == 'hold' else 'a+')
    if kind == 'claim':
        f.seek(0)
        f.truncate()
        f.write('http=%d\r\nhttps=%d\r\n' % (port, port))
        f.flush()
    fcntl.flock(f, fcntl.LOCK_EX)
    keep.append(f)
print('ready', port, flush=True)
time.sleep(3600)
)";

}  // namespace

bool CanActAsNobody() { return ::geteuid() == 0; }

int RunAsNobody(const std::string& script) {
  std::vector<std::string> argv = kSetpriv;
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  return RunProgram(argv).ExitCode;
}

THttpReply GetAsNobody(int port, const std::string& target) {
  std::vector<std::string> argv = kSetpriv;
  argv.insert(argv.end(), {"/usr/bin/curl", "-s", "-g", "-m", "20", "-w", "\n%{http_code}",
                           "http://127.0.0.1:" + std::to_string(port) + target});
  const std::string out = RunProgram(argv).Out;
  THttpReply reply;
  const std::size_t last = out.rfind('\n');
  if (last == std::string::npos) return reply;
  reply.Status = std::atoi(out.c_str() + last + 1);
  reply.Body = out.substr(0, last);
  return reply;
}

std::unique_ptr<TProgramProcess> StartAs(uid_t uid, const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) {
  std::vector<std::string> argv{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                "--clear-groups", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<TProgramProcess>(kSetpriv[0], argv, env);
}

std::unique_ptr<TProgramProcess> StartAsNobody(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<std::string>& env) {
  return StartAs(kNobody, program, args, env);
}

TNobodyHolder::TNobodyHolder(const std::vector<std::string>& steps) {
  std::vector<std::string> args{"-c", kHolder};
  args.insert(args.end(), steps.begin(), steps.end());
  FProcess = StartAsNobody("/usr/bin/python3", args, {"PYTHONPATH=", "PYTHONHOME=", "PYTHONSTARTUP="});
  FReady = FProcess->WaitForOutput("ready ") && FProcess->WaitForOutput("\n");
  if (FReady) FPort = std::stoi(FProcess->Output().substr(FProcess->Output().find("ready ") + 6));
}
