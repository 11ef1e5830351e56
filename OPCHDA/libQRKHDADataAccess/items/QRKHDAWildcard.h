// The wildcard matcher of item ID patterns and message filters.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_ITEMS_QRKHDAWILDCARD_H_
#define OPCHDA_LIBQRKHDADATAACCESS_ITEMS_QRKHDAWILDCARD_H_

#include "qrkplatform/win32.h"

namespace qrkhda {

// TRUE when the byte string `text` matches `pattern` as a whole: "*" any run
// of characters (empty included), "?" one character, "#" one digit '0'-'9',
// every other byte itself (folded to upper case on both sides when
// `caseSensitive` is 0). Both strings must be non-null. Time proportional to
// the product of the lengths at worst; allocates nothing.
BOOL MatchWildcard(const char* text, const char* pattern, BOOL caseSensitive);

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_ITEMS_QRKHDAWILDCARD_H_
