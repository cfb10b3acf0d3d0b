#pragma once
// Card readers as the PC/SC daemon (pcscd) knows them. No daemon means no
// readers, not an error: a machine without card readers usually runs none.
//
// Threads: stateless; each call opens and releases its own PC/SC context.
#include <string>
#include <vector>

struct TPcscReader {
  std::string Name;
  bool CardPresent = false;
};

// The readers in the order pcscd gives them, each with whether a card sits
// in it now. Empty when no daemon answers or it lists no reader.
std::vector<TPcscReader> ListPcscReaders();
