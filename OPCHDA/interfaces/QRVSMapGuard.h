// Guard of mapped file images against files that change under them; part of
// the server-common storage library (libQRVSvrCmn), exported so that every
// file class that maps a file (the trend files here, the close files of the
// close-data library) shares the one handler and table of mappings.
//
// A file that another process truncates (or replaces by truncating and
// rewriting it, as cp does) while it is mapped makes every access to a page
// past its new end raise SIGBUS; so does a store the file system cannot give
// a block: into a hole (a sparse copy) on a full disk, or into any page on a
// full copy-on-write file system (btrfs writes every changed block anew). The
// guard catches that fault for the mappings registered here only: the page
// is replaced by a private zero-filled page, the mapping is marked faulted,
// and the instruction is retried, so the caller's walk goes on over zeros
// (which are unwritten slots to every walk) and ends; the caller then learns
// from MappingFaulted() that what it read or wrote is not the file's, and
// answers with an error code: MappingFaultCode() tells which.
//
// What a refused store leaves: the store and every later one into that page
// land in the private page, never in the file; stores into other pages, and
// those made into the page before the fault, are the file's. So a writer
// that checks MappingFaulted() after each step of a change knows that the
// steps before the one that faulted are in the file and the rest are not.
//
// A fault at any other address is passed to the handler that was installed
// before the guard (the host's, or the default action), exactly as if the
// guard were not there. The handler is installed once, at the first Guard();
// a host that installs its own SIGBUS handler after that without chaining
// takes the guard away (faults then reach the host as before).
//
// On Windows a mapped file cannot be shortened (the system refuses with
// ERROR_USER_MAPPED_FILE), so nothing is guarded there and MappingFault()
// is always kNone.
#ifndef OPCHDA_INTERFACES_QRVSMAPGUARD_H_
#define OPCHDA_INTERFACES_QRVSMAPGUARD_H_

#include <cstddef>

#include "QRVSvrCmn.h"

namespace qrvs {

// A registered mapping; -1 is "none".
using MapGuardSlot = int;
inline constexpr MapGuardSlot kNoMapGuard = -1;

// Registers [image, image + size), the mapping of a file from its byte 0,
// and returns its slot, or kNoMapGuard when the fixed table of guarded
// mappings is full (callers refuse the open then) or the handler could not
// be installed. `fd`, when not -1, is the descriptor the file was mapped
// from, open until ReleaseMapping: the guard then looks at the file's size
// when a fault comes, and tells a page the file still has (a store the file
// system refused: no room, or an I/O error) from one past its end (the file
// was shortened). Without it every fault counts as a file that changed;
// a mapping that outlives its descriptor (a reader's kept one) passes -1.
QRVSVRCMN_API MapGuardSlot GuardMapping(void* image, size_t size, int fd = -1) noexcept;

// What the first fault absorbed in a slot's mapping was.
enum class MapFault : int {
  kNone = 0,
  kFileChanged = 1,   // the page lay past the file's end, or no descriptor was given
  kPageRefused = 2,   // the file still had the page: the system could not write (or read) it
};
QRVSVRCMN_API MapFault MappingFault(MapGuardSlot slot) noexcept;
// True once a fault in the slot's mapping has been absorbed.
inline bool MappingFaulted(MapGuardSlot slot) noexcept { return MappingFault(slot) != MapFault::kNone; }
// The code a file class answers for its mapping: 0 while nothing faulted,
// kQRVSWriteFault (0x8007001D) for a page refused (the file is as its
// writers left it, but for what did not land), kQRVSBadFormat (0x8007000D)
// for a file that changed under the mapping.
inline HRESULT MappingFaultCode(MapGuardSlot slot) noexcept {
  switch (MappingFault(slot)) {
    case MapFault::kNone:
      return S_OK;
    case MapFault::kPageRefused:
      return kQRVSWriteFault;
    case MapFault::kFileChanged:
      break;
  }
  return kQRVSBadFormat;
}
// Ends the guard; call before the mapping is unmapped (and before its
// descriptor is closed).
QRVSVRCMN_API void ReleaseMapping(MapGuardSlot slot) noexcept;

}  // namespace qrvs

#endif  // OPCHDA_INTERFACES_QRVSMAPGUARD_H_
