#pragma once
// TCommandQueue: the component thread. Commands run on it one at a time, in
// the order they were queued; this is the bridge's command lock. A queued
// command is a closure, not a waiting thread, so many waiting commands cost
// little. Jobs never write to the network: a command's reply is written after
// it has left the component thread.
//
// Threads: Post and Run from any thread except the component thread itself;
// the thread starts with the first job and is joined by the destructor.
#include <functional>

#include "server/WorkPool.h"

class TCommandQueue {
 public:
  // Queues a job; what it throws is lost, so it should throw nothing.
  void Post(std::function<void()> job) { FThread.Post(std::move(job)); }
  // Queues a job and waits for it; its exception propagates to the caller.
  void Run(const std::function<void()>& job);

 private:
  TWorkPool FThread{1, 0};  // one thread: strictly first in, first out
};

// The process's one component thread: every server's commands share it, as
// they share the component.
TCommandQueue& CommandQueue();
