#pragma once
// Tests that need addresses loopback does not carry: the current test runs
// once more in a child process inside a private network namespace, where a
// client may bind to one of this machine's own non-loopback addresses.
#include <string>
#include <vector>

// True in the child, inside the namespace, whose loopback interface also
// carries `addresses` (with their prefix: "10.213.0.7/32", "fd00:213::7/128"):
// the test goes on there. False in the test itself once it has run the child
// and checked with gtest that the child passed. Needs root (unshare, ip).
bool InPrivateNetwork(const std::vector<std::string>& addresses);
