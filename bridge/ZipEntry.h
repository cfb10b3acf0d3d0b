#pragma once
// Posted files may come zipped: the bytes of an archive's first entry (the
// one stored first, whatever its name) stand for the archive.
//
// Threads: stateless.
#include "Imports/qlx_TLB.h"

// The first entry's bytes when `bytes` is a ZIP archive with at least one
// entry; otherwise the bytes unchanged (also for a damaged archive).
TqlxBytes FirstZipEntryOr(const TqlxBytes& bytes);
