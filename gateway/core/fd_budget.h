// fxgate's descriptor budget. At start the soft limit on open descriptors
// is raised to the hard one; the servers that accept outside clients (HTTP,
// Modbus) then keep a reserve free for what must always get a descriptor:
// the PLC links (serial ports, TCP), the broker connection and reloads.
#pragma once

#include <cstddef>

namespace fxgate {

// Descriptors kept free for PLC links and the broker; a client socket that
// would eat into them is not kept.
inline constexpr size_t kDescriptorReserve = 64;

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the limit now in
// force (0 when it cannot be read).
size_t raiseDescriptorLimit();

// The soft limit on open descriptors (0 when it cannot be read).
size_t descriptorLimit();

// Descriptors open in this process now.
size_t descriptorsInUse();

// True while more than `reserve` descriptors are free: an accept path asks
// this right after accepting and gives the new socket up when it is false.
bool descriptorsToSpare(size_t reserve = kDescriptorReserve);

}  // namespace fxgate
