// A reserve of address space for the moment memory runs out.
//
// Allocation failures are reported as values where the agent's own code allocates, but not every
// library can take one: a coroutine's frame is freed through a handler that must be allocated, in
// a destructor, where an exception ends the process. So the agent keeps a reserve, a block it
// never touches, and the allocator's new-handler gives it back the first time an allocation
// fails: the allocation is tried again and succeeds, the checks in flight finish (their failures
// reported as values), and the load that exhausted memory drains. The reserve is taken again by
// RefillMemoryReserve once memory is to be had. Only when it is gone and memory is still short
// does an allocation throw std::bad_alloc.
#pragma once

#include <cstddef>

namespace korvo {

// Takes a reserve of bytes and installs the new-handler. Once, at start-up; false when the
// reserve cannot be had (nothing is installed then).
bool InstallMemoryReserve(size_t bytes);

// Takes the reserve again when it was given back and memory is to be had now; logs once when it
// was given back ("memory exhausted: ..." was logged then). Cheap when the reserve is in place.
void RefillMemoryReserve();

// Whether the reserve is in place, for tests.
bool MemoryReserveHeld();

}  // namespace korvo
