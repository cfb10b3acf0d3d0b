/*
 * Asks the PC/SC service in two steps: first for the reader names, which come as one packed list,
 * then for the card state of all of them in a single call.
 */
#include "component/PcscReaders.h"

#include <PCSC/winscard.h>

std::vector<TPcscReader> ListPcscReaders() {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return {};
  std::vector<TPcscReader> readers;
  DWORD size = 0;
  // SCARD_E_NO_READERS_AVAILABLE and a daemon going away alike give no readers.
  if (SCardListReaders(context, nullptr, nullptr, &size) == SCARD_S_SUCCESS && size > 0) {
    std::string names(size, '\0');
    if (SCardListReaders(context, nullptr, names.data(), &size) == SCARD_S_SUCCESS) {
      names.resize(size);
      // Names are packed end to end with a NUL after each and one more at the end: "A\0B\0\0"
      // gives A at 0 and B at 2, then stops at 4.
      for (std::size_t at = 0; at < names.size() && names[at] != '\0';) {
        const std::size_t end = names.find('\0', at);
        readers.push_back({names.substr(at, end - at), false});
        at = end == std::string::npos ? names.size() : end + 1;
      }
    }
  }
  if (!readers.empty()) {
    std::vector<SCARD_READERSTATE> states(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // These pointers borrow the names, so `readers` must not change until the status call
      // returns.
      states[i].szReader = readers[i].Name.c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    if (SCardGetStatusChange(context, 0, states.data(), DWORD(states.size())) == SCARD_S_SUCCESS)
      for (std::size_t i = 0; i < readers.size(); ++i)
        readers[i].CardPresent = states[i].dwEventState & SCARD_STATE_PRESENT;
  }
  SCardReleaseContext(context);
  return readers;
}
