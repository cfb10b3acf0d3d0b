/*
 * Draws random session identifiers from the kernel's generator and creates a session's data module
 * on first use.
 */
#include "server/HTTPSessionBase.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace {
// The largest multiple of the alphabet size that fits a byte: bytes at or above
// it are drawn again, so every character is equally likely.
constexpr unsigned kAcceptBelow =
    256 / THTTPSessionBase::RandomSessionAlphabet.size() * THTTPSessionBase::RandomSessionAlphabet.size();

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until the buffer is full.
void FillRandom(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += std::size_t(n);
  }
}
}  // namespace

THTTPSessionBase::THTTPSessionBase(std::string id, std::string remoteHost)
    : FSessionID(std::move(id)), FRemoteHost(std::move(remoteHost)) {}

THTTPSessionBase::~THTTPSessionBase() = default;

std::string THTTPSessionBase::GetRandomString(int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(std::size_t(count));
  unsigned char buffer[64];
  while (out.size() < std::size_t(count)) {
    FillRandom(buffer, sizeof buffer);
    for (unsigned char b : buffer) {
      // With 62 characters the limit is 248. Keeping bytes 248 to 255 would give the first eight
      // characters five chances in 256 and the others four.
      if (b >= kAcceptBelow) continue;
      out += RandomSessionAlphabet[b % RandomSessionAlphabet.size()];
      if (out.size() == std::size_t(count)) break;
    }
  }
  return out;
}

TSessionDataModule* THTTPSessionBase::DM() {
  // Held during creation so that two requests cannot both make a module. The mutex is not
  // recursive: CreateDataModule must not call DM() itself. The session keeps ownership of the
  // returned pointer.
  std::lock_guard lock(FDataModuleLock);
  if (!FDataModule) FDataModule = CreateDataModule();
  return FDataModule.get();
}
