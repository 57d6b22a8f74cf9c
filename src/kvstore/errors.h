// The store's sentinel errors. Compare with err.Is(kvstore::ErrTimeout) and so on; the texts are
// what users see, so they never change.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvo::kvstore {

extern const Error ErrTimeout;             // "timeout": another process holds the file lock
extern const Error ErrDatabaseNotOpen;     // "database not open": the store was closed
extern const Error ErrDatabaseNotMapped;   // "database isn't correctly mapped"
extern const Error ErrInvalid;             // "invalid database": no usable meta page
extern const Error ErrVersionMismatch;     // "version mismatch"
extern const Error ErrChecksum;            // "checksum error"
extern const Error ErrCorrupted;           // "database file is damaged": a page breaks the format
extern const Error ErrWriteFailed;         // "store refuses writes after a failed commit; reopen it"
extern const Error ErrTxClosed;            // "tx closed"
extern const Error ErrTxNotWritable;       // "tx not writable"
extern const Error ErrBucketNameRequired;  // "bucket name required"
extern const Error ErrIncompatibleValue;   // "incompatible value"
extern const Error ErrBucketTooDeep;       // "buckets nested too deeply"
extern const Error ErrDatabaseReadOnly;    // "database opened read-only": a write transaction
extern const Error ErrKeyRequired;         // "key required"
extern const Error ErrKeyTooLarge;         // "key too large"
extern const Error ErrValueTooLarge;       // "value too large"
extern const Error ErrMmapTooLarge;        // "mmap too large"

// Damage of the file: "what: database file is damaged", wrapping ErrCorrupted.
Error Corrupted(std::string_view what);

}  // namespace korvo::kvstore
