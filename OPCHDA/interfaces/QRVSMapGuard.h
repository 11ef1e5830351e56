// Guard of mapped file images against files that change under them; part of
// the server-common storage library (libQRVSvrCmn), exported so that every
// file class that maps a file (the trend files here, the close files of the
// close-data library) shares the one handler and table of mappings.
//
// A file that another process truncates (or replaces by truncating and
// rewriting it, as cp does) while it is mapped makes every access to a page
// past its new end raise SIGBUS; so does a write into a sparse page on a
// full disk. The guard catches that fault for the mappings registered here
// only: the page that vanished is replaced by a private zero-filled page,
// the mapping is marked faulted, and the instruction is retried, so the
// caller's walk goes on over zeros (which are unwritten slots to every walk)
// and ends; the caller then learns from Faulted() that what it read or wrote
// is not the file's, and answers with an error code.
//
// A fault at any other address is passed to the handler that was installed
// before the guard (the host's, or the default action), exactly as if the
// guard were not there. The handler is installed once, at the first Guard();
// a host that installs its own SIGBUS handler after that without chaining
// takes the guard away (faults then reach the host as before).
//
// On Windows a mapped file cannot be shortened (the system refuses with
// ERROR_USER_MAPPED_FILE), so nothing is guarded there and Faulted() is
// always false.
#ifndef OPCHDA_INTERFACES_QRVSMAPGUARD_H_
#define OPCHDA_INTERFACES_QRVSMAPGUARD_H_

#include <cstddef>

#include "QRVSvrCmn.h"

namespace qrvs {

// A registered mapping; -1 is "none".
using MapGuardSlot = int;
inline constexpr MapGuardSlot kNoMapGuard = -1;

// Registers [image, image + size) and returns its slot, or kNoMapGuard when
// the fixed table of guarded mappings is full (callers refuse the open then)
// or the handler could not be installed.
QRVSVRCMN_API MapGuardSlot GuardMapping(void* image, size_t size) noexcept;
// True once a fault in the slot's mapping has been absorbed.
QRVSVRCMN_API bool MappingFaulted(MapGuardSlot slot) noexcept;
// Ends the guard; call before the mapping is unmapped.
QRVSVRCMN_API void ReleaseMapping(MapGuardSlot slot) noexcept;

}  // namespace qrvs

#endif  // OPCHDA_INTERFACES_QRVSMAPGUARD_H_
