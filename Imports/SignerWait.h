#pragma once
// Whether the component waits for the signer in a window of its own (the
// signature pad), beside the component's own interface: the component marks
// it for as long as it waits (TqlxSignerWaitScope), and the bridge then
// answers other commands at once instead of queueing them behind the signer
// (QlxSignerWaiting), running only the quick queries beside the waiting
// command. A component marks only a wait during which it holds nothing those
// queries read.
//
// Threads: process-wide; any thread may read it.
#include <atomic>

namespace qlxscope {
inline std::atomic<int> gSignerWaits{0};
}  // namespace qlxscope

// True while a command waits for the signer.
inline bool QlxSignerWaiting() { return qlxscope::gSignerWaits.load() > 0; }

class TqlxSignerWaitScope {
 public:
  TqlxSignerWaitScope() { ++qlxscope::gSignerWaits; }
  ~TqlxSignerWaitScope() { --qlxscope::gSignerWaits; }
  TqlxSignerWaitScope(const TqlxSignerWaitScope&) = delete;
  TqlxSignerWaitScope& operator=(const TqlxSignerWaitScope&) = delete;
};
