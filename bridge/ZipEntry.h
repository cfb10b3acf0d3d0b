#pragma once
// Posted files may come zipped: the bytes of an archive's first entry (the
// one stored first, whatever its name) stand for the archive.
//
// Threads: stateless.
#include "Imports/qlx_TLB.h"

#include <cstddef>

// A posted archive is small, but its entry could unpack to any size; more than
// this is refused rather than filling the memory.
constexpr std::size_t kMaxZipEntrySize = 64 * 1024 * 1024;

// The first entry's bytes when `bytes` is a ZIP archive with at least one
// entry; otherwise the bytes unchanged (also for a damaged archive). Throws
// std::runtime_error when the entry unpacks to more than `limit` bytes.
TqlxBytes FirstZipEntryOr(const TqlxBytes& bytes, std::size_t limit = kMaxZipEntrySize);
