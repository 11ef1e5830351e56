// The message file of the server-common storage library (libQRVSvrCmn): the
// event messages of a historian, one file below its base path, and the
// layout of a message text (body and attributes).
//
// The file's layout, byte by byte, and its codec are QRVSMsgFormat.h; the
// rules a reader may rely on are defined in doc/file-formats.md
// (#message-file); the text layout that
// CQRVSMsgDataRecCtl divides and QRVSComposeMsg writes is defined there too
// (#message-text).
//
// The storage rules of the trend files hold here as well:
//  - every block of the file is allocated when it is created, so a full disk
//    fails the creation, never a later write, on file systems that write a
//    block in place (ext4, xfs, tmpfs); a copy-on-write one (btrfs) needs a
//    new block for every change, and a sparse copy of the file has holes:
//    there a full disk refuses a store into the mapping, and the change
//    answers kQRVSWriteFault and publishes nothing (doc/file-formats.md);
//  - the head is read and checked once, when the file is opened, and every
//    record number and text position is checked against what was read then;
//    a file that another program shortens, replaces or rewrites under an
//    open object is noticed (no signal), nothing more is written, and the
//    call (or Close) answers kQRVSBadFormat;
//  - no link is followed and only a regular file is opened;
//  - an object holds the file's lock from its open to its close: shared
//    while it only reads, exclusive once it may write, so no reader sees an
//    entry half written;
//  - a change is written back before the call that made it returns, and a
//    failed write-back is that call's result.
#ifndef OPCHDA_INTERFACES_QRVSMSGFILEACCESS_H_
#define OPCHDA_INTERFACES_QRVSMSGFILEACCESS_H_

#include <cstddef>
#include <cstdint>

#include "QRVSMsgFormat.h"
#include "QRVSvrCmn.h"

// ---- Message record ------------------------------------------------------------

// One message as the reads give it and the append takes it: 24 bytes on
// every build. Bytes 0 to 11 belong to the message file: the reads fill them
// as below, the append and the replace ignore them.
struct tagQRVSMsgFileDataRec {
  uint32_t msgStatus;      // byte 0: kQRVSMsgStatusCurrent, ...Replaced or ...Deleted
  uint32_t msgEntry;       // byte 4: the entry number of the message in the file
  uint32_t msgTextLength;  // byte 8: length of the message text in UTF-16 code units
  QRVSTime32 msgTime;      // byte 12: seconds since 1970-01-01 UTC
  uint32_t msgCategory;    // byte 16: category number
  uint32_t msgQuality;     // byte 20: OPC quality
};
static_assert(sizeof(tagQRVSMsgFileDataRec) == 24, "the message record is 24 bytes");
static_assert(offsetof(tagQRVSMsgFileDataRec, msgTime) == 12, "msgTime at byte 12");
static_assert(offsetof(tagQRVSMsgFileDataRec, msgCategory) == 16, "msgCategory at byte 16");
static_assert(offsetof(tagQRVSMsgFileDataRec, msgQuality) == 20, "msgQuality at byte 20");

// `recordKind` of the reads: which stored messages a read returns.
inline constexpr BYTE kQRVSMsgKindCurrent = 1;   // current messages
inline constexpr BYTE kQRVSMsgKindModified = 8;  // replaced versions and deleted messages

// `readMode` of ReadAtTimeRange: what happens when the count is reached.
enum class QRVSMsgReadMode : DWORD {
  kBothBounds = 0,       // both bounds given, no count: more data is reported
  kOneBound = 1,         // one bound and a count: the read stops quietly at the count
  kBothBoundsCount = 2,  // both bounds and a count: more data is reported
};

// The longest text, the statuses (kQRVSMsgStatusCurrent, ...Replaced,
// ...Deleted: msgStatus and the entry's status byte) and the limits of the
// file's shape (QRVSCreateMsgFile, Open) are those of QRVSMsgFormat.h.
// Shape of a file that CreateOpen makes with kQRVSOpenAlways.
inline constexpr DWORD kQRVSMsgDefaultEntries = 100000;
inline constexpr DWORD kQRVSMsgDefaultTextAreaSize = 16777216;

// A buffer too small for a composed text (HRESULT_FROM_WIN32 of
// ERROR_INSUFFICIENT_BUFFER).
inline constexpr HRESULT kQRVSBufferTooSmall = static_cast<HRESULT>(0x8007007A);

// ---- Paths and creation ------------------------------------------------------------

// The message file of the historian at `basePath`: B/Message/Messages.dat
// (trailing '/' of the base path dropped), into a MAX_PATH buffer. 0;
// kQRVSBadArgument for a null or empty base path or a null `path`,
// kQRVSNameTooLong when the result would not fit (`path` is then "").
QRVSVRCMN_API HRESULT QRVSGetMsgFilePath(const char* basePath, char* path);

// Creates a new, empty message file at `path` with `entryCount` entries
// (1 to kQRVSMsgMaxEntries) and a text area of `textAreaSize` bytes (even,
// kQRVSMsgMinTextAreaSize to kQRVSMsgMaxTextAreaSize). Every block is
// allocated here: a disk too small fails this call (kQRVSWriteFault) and
// leaves no file. The file appears under its name only when complete; an
// existing file is never replaced (kQRVSFileExists). Missing parent
// directories are made. kQRVSBadArgument for a null or empty path or a
// shape out of its limits, kQRVSNameTooLong for a path of MAX_PATH bytes or
// more.
QRVSVRCMN_API HRESULT QRVSCreateMsgFile(const char* path, DWORD entryCount, DWORD textAreaSize);

// ---- Message file access ---------------------------------------------------------------

// One object per call; the destructor closes the file.
//
// A selected time range (SetTimeRange) is an ordered list of the stored
// messages whose time lies in the range, in the range's direction: forward,
// ascending times, messages of equal time in write order; backward,
// descending times, messages of equal time newest written first. The list
// holds messages of every status; each read takes only those of its
// `recordKind` and passes over the others. A position in the list starts at
// its first message; the reads go on from it.
//
// Success-shaped results shared with the other storage classes:
// kQRVSNoRecord (0x27216005) nothing in the range, kQRVSMoreRecords
// (0x27216004) the count was reached and another message remains.
class QRVSVRCMN_API CQRVSMsgFileAccess {
 public:
  CQRVSMsgFileAccess() noexcept;
  // `layer` names the caller's trace layer; the object keeps it and traces
  // nothing itself.
  explicit CQRVSMsgFileAccess(DWORD layer) noexcept;
  virtual ~CQRVSMsgFileAccess();  // closes the file (Close), dropping its result
  CQRVSMsgFileAccess(const CQRVSMsgFileAccess&) = delete;
  CQRVSMsgFileAccess& operator=(const CQRVSMsgFileAccess&) = delete;

  // Opens the message file of the historian at `basePath`
  // (QRVSGetMsgFilePath). `access`: kQRVSGenericRead (0x80000000) to read,
  // with kQRVSGenericWrite (0xC0000000) to read and write. `disposition`:
  // kQRVSOpenExisting (3), or kQRVSOpenAlways (4) with write access, which
  // first creates a missing file with the default shape. A reader holds a
  // shared lock, a writer an exclusive one, until Close; the call waits for
  // the lock. The head is checked here, once.
  // Results: 0; kQRVSBadArgument (null or empty base path, another access or
  // disposition); kQRVSNameTooLong; kQRVSFileNotFound, kQRVSPathNotFound (also
  // for a symbolic link in the file's place, which is not followed);
  // kQRVSAccessDenied (also a directory); kQRVSBadFormat for a file that is
  // not a regular file, is shorter than its head, has another magic or
  // version, a shape out of its limits, a size that does not match its
  // shape, a next entry not below the entry count, or a newest entry that
  // does not hold together; kQRVSOutOfMemory. An object that has a file open
  // closes it first.
  HRESULT CreateOpen(const char* basePath, DWORD access, DWORD disposition);
  // Writes a changed file back and closes it; closed in every case. 0, also
  // when nothing was open; kQRVSBadFormat when the file changed under the
  // object; kQRVSWriteFault when a store into the file was refused (below)
  // or what was written could not be written back.
  HRESULT Close();
  // 0 while the file is what the open checked; kQRVSBadFormat once a page
  // of the mapping vanished (the file was shortened under the object), the
  // file's size changed, or its head no longer holds the shape and the next
  // entry the object holds; kQRVSWriteFault once the file system refused a
  // store of this object (no block for the page on a full disk; the file
  // kept its size); kQRVSInvalidHandle when nothing is open. Every later
  // read or change of the object answers the same.
  HRESULT CheckUnchanged() const;

  // Selects the messages whose time t lies in the range: forward (nonzero),
  // from <= t <= to; backward (0), to <= t <= from. A zero `to` going
  // backward means no lower bound; the all-ones time going forward no upper
  // bound. 0 also when the range holds no message. A range already selected
  // is replaced. kQRVSInvalidHandle when nothing is open, kQRVSOutOfMemory,
  // kQRVSBadFormat when a stored entry does not hold together or the file
  // changed under the object.
  HRESULT SetTimeRange(FILETIME from, FILETIME to, BOOL forward);
  // Drops the selected range. Always 0.
  HRESULT ReleaseTimeRange();

  // From the position on, up to `maxCount` messages of `recordKind` into
  // entries 0 .. *count - 1 of the three arrays (each with room for
  // maxCount): the time, the quality, and the text as a VT_BSTR VARIANT that
  // the caller then owns (the VARIANTs are overwritten, not cleared). The
  // position moves past what was read. Results:
  //  - 0: every message of the kind left in the range was read;
  //  - kQRVSMoreRecords: maxCount were read and another remains, readMode
  //    kBothBounds or kBothBoundsCount (with kOneBound the read stops
  //    quietly and answers 0);
  //  - kQRVSNoRecord: none was read (*count 0);
  //  - negative, with *count 0 and no VARIANT filled: kQRVSBadArgument (null
  //    count or arrays, another kind or mode, no range selected),
  //    kQRVSOutOfMemory, kQRVSBadFormat (the file changed under the object).
  HRESULT ReadAtTimeRange(DWORD maxCount, BYTE recordKind, DWORD readMode, DWORD* count,
                          FILETIME* timeStamps, DWORD* qualities, VARIANT* values);
  // The first message of `recordKind` at or after the position (the
  // position moves onto it, never past it): 0, *record filled and *text its
  // text as a new BSTR that the caller owns (a BSTR already in *text is
  // freed first; an empty text is an empty BSTR, never null). kQRVSNoRecord
  // when none is left (*record and *text untouched). kQRVSBadArgument (null
  // arguments, another kind, no range selected), kQRVSOutOfMemory,
  // kQRVSBadFormat. A backward range from t gives first the message at or
  // before t, newest written first among equal times.
  HRESULT ReadMessage(BYTE recordKind, tagQRVSMsgFileDataRec* record, BSTR* text);

  // Adds a current message: time, category and quality from `record`
  // (bytes 0 to 11 ignored), the text `text` in the ANSI code page. When
  // the ring is full the oldest entry makes room, and so do the oldest
  // messages whose texts the new text overwrites. Needs write access
  // (kQRVSAccessDenied). kQRVSBadArgument for a null text, one that does
  // not convert, or one longer than kQRVSMsgMaxTextLength; kQRVSBadFormat
  // when the file changed under the object (nothing written);
  // kQRVSWriteFault when the file system refused a store (a full disk: no
  // message is published, the oldest ones it made room by dropping may be
  // gone) or the write-back failed.
  HRESULT AppendMessage(tagQRVSMsgFileDataRec record, const char* text);
  // As AppendMessage with a UTF-16 text of `length` code units (it may hold
  // any code unit, NUL included), and without the write-back: the caller
  // writes a batch back with Flush or Close and takes their result.
  HRESULT AppendMessageText(const tagQRVSMsgFileDataRec& record, const WCHAR* text, DWORD length);
  // Writes back what the object changed. 0; kQRVSBadFormat when the file
  // changed under the object; kQRVSWriteFault; kQRVSInvalidHandle when
  // nothing is open.
  HRESULT Flush();

  // Replaces the current message at exactly `time` (the newest written when
  // several have that time): the old one stays in the file as a replaced
  // message, read back with kQRVSMsgKindModified, and a new current message
  // with the same time and category, `quality` and the text of `value`
  // (VT_BSTR; a null BSTR is the empty text) is added. Needs write access.
  // 0; kQRVSNoRecord when no current message has that time (nothing
  // written); kQRVSBadArgument for a null value, another type or a text
  // above kQRVSMsgMaxTextLength; and the append's codes.
  HRESULT ReplaceMessage(FILETIME time, DWORD quality, const VARIANT* value);
  // Marks deleted every current message of the selected range; they are
  // then read back with kQRVSMsgKindModified only. 0 when at least one was
  // marked, kQRVSNoRecord when none; kQRVSBadArgument when no range is
  // selected. An object opened for reading only opens the file again for
  // writing first (waiting for the exclusive lock) and selects the range
  // again in the file as it then is; after that the object has write
  // access. kQRVSAccessDenied when the file cannot be written (a failed
  // second open leaves the object closed); kQRVSBadFormat; kQRVSWriteFault.
  HRESULT DeleteAtTimeRange();
  // Marks deleted every current message whose time is exactly `time`
  // (whatever range is selected); as DeleteAtTimeRange otherwise, also on an
  // object opened for reading only.
  HRESULT DeleteAtTime(FILETIME time);

  // The open file's shape; 0 when nothing is open.
  DWORD EntryCount() const noexcept;
  DWORD TextAreaSize() const noexcept;
  // Messages in the selected range, of every status; 0 when none selected.
  DWORD RangeSize() const noexcept;
  // Path of the open file, "" when none.
  const char* FileName() const noexcept;

 protected:
  // Moves the position to the next message of the selected range, in the
  // range's direction, whatever its status. Nonzero when it moved; 0 when
  // the range is exhausted (the position then stays after the last message)
  // or none is selected.
  BOOL NextReadRecNo();

 private:
  struct Impl;
  HRESULT OpenPath(const char* path, bool writable);
  HRESULT BuildIndex();
  HRESULT SelectRange();
  HRESULT ReadyToRead();
  HRESULT FindFrom(BYTE kind, size_t& k) const;
  HRESULT ReadEntry(uint32_t entry, tagQRVSMsgFileDataRec* record, BSTR* text) const;
  HRESULT AppendText(const tagQRVSMsgFileDataRec& record, const WCHAR* text, DWORD length,
                     uint32_t* written);
  HRESULT ReopenForWrite();
  HRESULT MarkDeleted(size_t first, size_t last, DWORD* marked);

  Impl* impl_;
  DWORD layer_;
};

// ---- Message text --------------------------------------------------------------------

// Splits a message text into its body and attributes (layout:
// doc/file-formats.md#message-text). After DivideMsg the members below
// point into storage the object owns, valid until the next DivideMsg or the
// object's destruction; none is ever null.
class QRVSVRCMN_API CQRVSMsgDataRecCtl {
 public:
  CQRVSMsgDataRecCtl() noexcept;
  ~CQRVSMsgDataRecCtl();
  CQRVSMsgDataRecCtl(const CQRVSMsgDataRecCtl&) = delete;
  CQRVSMsgDataRecCtl& operator=(const CQRVSMsgDataRecCtl&) = delete;

  // Divides `text` (up to its first NUL; null is the empty text). 0, or
  // kQRVSOutOfMemory, after which the object holds the empty text's parts.
  // A text without an attribute part has the body only, attrCountText "0"
  // and no attributes.
  HRESULT DivideMsg(const WCHAR* text);

  WCHAR* bodyText;        // the body, escapes removed
  WCHAR* attrCountText;   // the attribute count as the text writes it (it may claim any number)
  WCHAR** attrIdTexts;    // attrCount + 1 entries, the last null: each attribute's ID text
                          // ("12", or "12@source": the part from '@' on qualifies the ID)
  WCHAR** attrValueTexts; // attrCount + 1 entries, the last null: each attribute's value text
  // The number of attributes the text really holds: the arrays' size. A
  // caller walks min(number in attrCountText, attrCount) attributes.
  DWORD attrCount;

 private:
  struct Impl;
  Impl* impl_;
};

// Writes the message text of a body and `attrCount` attributes (IDs and
// values; null entries are empty texts) into `out`, escaped so that
// DivideMsg gives them back unchanged, NUL-terminated. *length receives the
// text's length in code units without the NUL. With a null `out` only the
// length is measured (result 0). kQRVSBufferTooSmall when `capacity` (code
// units) has no room for the text and its NUL (`out` untouched);
// kQRVSBadArgument for a null `length`, or null arrays with attrCount above
// 0. Without attributes the text is the escaped body alone.
QRVSVRCMN_API HRESULT QRVSComposeMsg(const WCHAR* body, DWORD attrCount, const WCHAR* const* attrIds,
                                    const WCHAR* const* attrValues, WCHAR* out, DWORD capacity,
                                    DWORD* length);

#endif  // OPCHDA_INTERFACES_QRVSMSGFILEACCESS_H_
