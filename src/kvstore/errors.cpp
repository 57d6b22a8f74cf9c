// The store's sentinel errors.
#include "kvstore/errors.h"

namespace korvo::kvstore {

// A const at namespace scope is private to its source file unless already declared extern, so
// these definitions need the header's declarations above them to link with other files.
const Error ErrTimeout = Error::Sentinel("timeout");
const Error ErrDatabaseNotOpen = Error::Sentinel("database not open");
const Error ErrDatabaseNotMapped = Error::Sentinel("database isn't correctly mapped");
const Error ErrInvalid = Error::Sentinel("invalid database");
const Error ErrVersionMismatch = Error::Sentinel("version mismatch");
const Error ErrChecksum = Error::Sentinel("checksum error");
const Error ErrCorrupted = Error::Sentinel("database file is damaged");
const Error ErrWriteFailed = Error::Sentinel("store refuses writes after a failed commit; reopen it");
const Error ErrTxClosed = Error::Sentinel("tx closed");
const Error ErrTxNotWritable = Error::Sentinel("tx not writable");
const Error ErrBucketNameRequired = Error::Sentinel("bucket name required");
const Error ErrIncompatibleValue = Error::Sentinel("incompatible value");
const Error ErrBucketTooDeep = Error::Sentinel("buckets nested too deeply");
const Error ErrDatabaseReadOnly = Error::Sentinel("database opened read-only");
const Error ErrKeyRequired = Error::Sentinel("key required");
const Error ErrKeyTooLarge = Error::Sentinel("key too large");
const Error ErrValueTooLarge = Error::Sentinel("value too large");
const Error ErrMmapTooLarge = Error::Sentinel("mmap too large");

// Corrupted("page 7") reads "page 7: database file is damaged" and still matches ErrCorrupted.
Error Corrupted(std::string_view what) { return Wrap(what, ErrCorrupted); }

}  // namespace korvo::kvstore
