/*
 * The Windows and COM/OLE Automation pieces this code base calls, with
 * Windows' sizes and meanings.
 *
 * On Windows the real system headers are used and nothing below the first
 * branch applies. Elsewhere the platform library (libQRKPlatform) provides
 * the same names: 32-bit DWORD/ULONG/HRESULT, a 16-bit UTF-16 wide character,
 * FILETIME, a 16-byte VARIANT with length-prefixed BSTRs, the task allocator,
 * code-page conversion (the ANSI code page is UTF-8), directory search with
 * Windows pattern rules, and a file-status query.
 *
 * Usable from C and C++.
 */
#ifndef QRKPLATFORM_WIN32_H_
#define QRKPLATFORM_WIN32_H_

#if defined(_WIN32)

#include <stddef.h>
#include <stdint.h>
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <sys/stat.h>

#define QRK_EXPORT __declspec(dllexport)
#define QRK_IMPORT __declspec(dllimport)
#define QRK_HIDDEN
#define QRK_CDECL __cdecl
/* The DLL entry is called by the system loader, which uses WINAPI. */
#define QRK_DLLENTRY WINAPI

#else /* !_WIN32 */

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define QRK_EXPORT __attribute__((visibility("default")))
#define QRK_IMPORT __attribute__((visibility("default")))
#define QRK_HIDDEN __attribute__((visibility("hidden")))
#define QRK_CDECL
#define QRK_DLLENTRY

#ifdef QRKPLATFORM_BUILDING
#define QRKPLATFORM_API QRK_EXPORT
#else
#define QRKPLATFORM_API QRK_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width scalar types, as wide as on Windows (LONG is 32-bit there). */
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef char CHAR;
typedef void* HANDLE;
typedef void* HINSTANCE;
typedef void* LPVOID;
typedef size_t SIZE_T;

/* UTF-16 code unit: wchar_t is 32-bit here, so wide strings are char16_t. */
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef WCHAR* BSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* HRESULTs are 32-bit; the casts keep their bit pattern on every compiler. */
#define S_OK ((HRESULT)0x00000000)
#define S_FALSE ((HRESULT)0x00000001)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* GetLastError codes used by the pieces below. */
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_READ_FAULT 30u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

QRKPLATFORM_API DWORD GetLastError(void);
QRKPLATFORM_API void SetLastError(DWORD code);

/* 100-ns intervals since 1601-01-01 UTC, low word first. */
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

/* -1, 0 or 1: first earlier than, equal to or later than second. */
QRKPLATFORM_API LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

/* ---- VARIANT ------------------------------------------------------------ */
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef union tagCY {
  struct {
    uint32_t Lo;
    int32_t Hi;
  } s;
  int64_t int64;
} CY;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000
};

/* 16 bytes on 32-bit and 64-bit builds alike: 8-byte header, 8-byte data. */
typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE bVal;
    CHAR cVal;
    int16_t iVal;
    uint16_t uiVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    void* byref;
    BYTE raw[8];
  };
} VARIANT;
typedef VARIANT VARIANTARG;

QRKPLATFORM_API void VariantInit(VARIANT* v);
/* Frees what the variant owns (a BSTR) and leaves it VT_EMPTY. */
QRKPLATFORM_API HRESULT VariantClear(VARIANT* v);
/* Clears dest, then copies src into it; BSTRs are duplicated. */
QRKPLATFORM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

/* ---- BSTR: a 32-bit byte length before the characters, NUL after. ------- */
QRKPLATFORM_API BSTR SysAllocString(const OLECHAR* text);
QRKPLATFORM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
QRKPLATFORM_API void SysFreeString(BSTR text);
QRKPLATFORM_API UINT SysStringLen(BSTR text);
QRKPLATFORM_API UINT SysStringByteLen(BSTR text);

/* ---- COM task allocator ------------------------------------------------- */
QRKPLATFORM_API void* CoTaskMemAlloc(SIZE_T size);
QRKPLATFORM_API void* CoTaskMemRealloc(void* block, SIZE_T size);
QRKPLATFORM_API void CoTaskMemFree(void* block);

/* ---- Code pages: CP_ACP is UTF-8 here. ---------------------------------- */
#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

QRKPLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide,
                                        int wideCount, char* multi, int multiSize,
                                        const char* defaultChar, BOOL* usedDefaultChar);
QRKPLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multi,
                                        int multiCount, WCHAR* wide, int wideSize);

/* ---- Directory search --------------------------------------------------- */
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
/* dwReserved0 of a search entry that is a symbolic link. */
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA;

/* pattern is "dir/name-pattern"; the last component may hold '*' and '?'.
   "*.*" matches every name, names without a dot included. As on Windows, an
   entry that is a symbolic link carries FILE_ATTRIBUTE_REPARSE_POINT (and
   dwReserved0 IO_REPARSE_TAG_SYMLINK); its other attributes, times and size
   are those of the link's target when there is one. An entry that is neither
   a regular file, a directory nor a link (a FIFO, a socket, a device)
   carries FILE_ATTRIBUTE_DEVICE. */
QRKPLATFORM_API HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
QRKPLATFORM_API BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
QRKPLATFORM_API BOOL FindClose(HANDLE find);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* _WIN32 */

#ifdef QRKPLATFORM_BUILDING
#define QRKPLATFORM_API_HELPERS QRK_EXPORT
#else
#define QRKPLATFORM_API_HELPERS QRK_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Times ----------------------------------------------------------------
   A FILETIME counts 100-ns ticks since 1601-01-01 UTC; Unix times count
   seconds since 1970-01-01 UTC, 369 years (134774 days) later. */
#define QRK_FILETIME_TICKS_PER_SECOND 10000000ull
#define QRK_SECONDS_1601_TO_1970 11644473600ull
/* The FILETIME value of 1970-01-01 00:00:00 UTC. */
#define QRK_FILETIME_OF_1970 (QRK_SECONDS_1601_TO_1970 * QRK_FILETIME_TICKS_PER_SECOND)

/* ---- Helpers both branches share (implemented per platform). ----------- */

/* The file-status query: 0 when path names an existing file or directory,
   -1 otherwise. isDirectory (may be null) tells which. */
QRKPLATFORM_API_HELPERS int QRKFileStatus(const char* path, int* isDirectory);

/* What the last component of a path is, without following it when it is a
   link. */
#define QRK_FILE_TYPE_REGULAR 0   /* a plain file */
#define QRK_FILE_TYPE_DIRECTORY 1 /* a directory, not reached through a link */
#define QRK_FILE_TYPE_LINK 2      /* a symbolic link, dangling or not (a reparse
                                     point on Windows: links and junctions) */
#define QRK_FILE_TYPE_OTHER 3     /* a FIFO, a socket, a device */
/* The no-follow file-status query: 0 when path names an existing entry, with
   *type (may be null) one of the QRK_FILE_TYPE_ values; -1 when there is no
   such entry (type untouched). Links before the last component are
   followed. */
QRKPLATFORM_API_HELPERS int QRKFileStatusNoFollow(const char* path, int* type);

/* The Windows-shaped result (HRESULT_FROM_WIN32 of the matching system
   error) of a system error number, for every component that reports one:
   0 for 0; 0x80070002 file not found (ENOENT), 0x80070003 path not found
   (ENOTDIR, ELOOP, EXDEV: a link or a ".." that would leave a base path),
   0x80070005 access denied (EACCES, EPERM, EROFS, EISDIR, ETXTBSY),
   0x80070006 invalid handle (EBADF), 0x8007000E out of memory (ENOMEM),
   0x80070050 file exists (EEXIST), 0x800700CE name too long (ENAMETOOLONG),
   0x80070057 bad argument (EINVAL), 0x8007001D write fault (EIO, ENOSPC,
   EDQUOT, EFBIG); E_FAIL for any other. */
QRKPLATFORM_API_HELPERS HRESULT QRKHResultFromErrno(int error);

/* Length in UTF-16 code units of a NUL-terminated wide string; 0 for null. */
QRKPLATFORM_API_HELPERS size_t QRKWideLen(const WCHAR* text);
/* Code-unit order: <0, 0, >0. A null string sorts before every other. */
QRKPLATFORM_API_HELPERS int QRKWideCompare(const WCHAR* a, const WCHAR* b);
/* Writes the decimal digits of value into out (room for count units,
   terminator included) and returns the digits written, terminator not
   counted, or -1 when they do not fit (out then holds an empty string when
   count > 0). */
QRKPLATFORM_API_HELPERS int QRKWideFromUInt(uint32_t value, WCHAR* out, size_t count);
/* Copies an ASCII/UTF-8 literal into a wide buffer (at most count units with
   the terminator); returns the units written, terminator not counted, or -1
   when it does not fit (out then holds an empty string when count > 0).
   Ill-formed UTF-8 becomes U+FFFD; a null text is the empty string. */
QRKPLATFORM_API_HELPERS int QRKWideFromUtf8(const char* text, WCHAR* out, size_t count);

/* A directory's entries, each with its name and what it is (one of the
   QRK_FILE_TYPE_ values, a link not followed), in the order the directory
   yields them, "." and ".." included; names of MAX_PATH bytes or more are
   left out. Unlike the directory search, it costs no status query for an
   entry whose type the directory read itself tells (on Linux, the entry's
   d_type: only a file system that leaves it unknown costs a no-follow query,
   and an entry removed before it is then left out). */
typedef struct QRKDirectoryEntry {
  int type;
  char name[MAX_PATH];
} QRKDirectoryEntry;
/* The directory at path opened for reading, or null when it cannot be
   (missing, not a directory, no access, out of memory). A link to a
   directory is followed. */
QRKPLATFORM_API_HELPERS void* QRKOpenDirectory(const char* path);
/* 1 with the next entry in *entry, 0 at the end, -1 when reading fails or an
   argument is null. */
QRKPLATFORM_API_HELPERS int QRKReadDirectory(void* directory, QRKDirectoryEntry* entry);
/* Ends the reading; a null directory is ignored. */
QRKPLATFORM_API_HELPERS void QRKCloseDirectory(void* directory);

/* ---- Paths below a base directory, no link followed ---------------------
   `relative` is resolved below the directory `base` one component at a time
   (components separated by '/', also '\' on Windows; empty and "."
   components are skipped), and no component is followed when it is a link
   (a reparse point on Windows: links and junctions), the last one
   included; `base` itself is followed, so it may be a link. On Linux the
   walk holds a descriptor of each directory it passes (openat2 with
   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, openat
   with O_NOFOLLOW otherwise), so a directory swapped for a link while it
   runs is refused, never followed. Failures set errno: ELOOP for a link on
   the way or at the end, ENOTDIR for a component on the way that is no
   directory, ENOENT for a missing one, EXDEV for a ".." component (it
   would leave the base), ENAMETOOLONG for a relative path of MAX_PATH
   bytes or more, EINVAL for a null argument; otherwise what the system
   call said. A null or empty base is the current directory. */

/* Opens `relative` as open() would with `flags` and `mode` (O_CREAT makes
   the last component only) and returns the descriptor, or -1. On Linux
   O_DIRECTORY opens a directory; on Windows directories are read through
   QRKOpenDirectoryBelow instead. */
QRKPLATFORM_API_HELPERS int QRKOpenBelow(const char* base, const char* relative, int flags, int mode);
/* Makes every missing directory of `relative` (mode 0777 less the umask; an
   existing link in the way is refused, not followed). 0 when all of them
   are directories afterwards, else -1. */
QRKPLATFORM_API_HELPERS int QRKMakeDirectoriesBelow(const char* base, const char* relative);
/* The no-follow status of the last component of `relative`: 0 with *type
   (may be null) one of the QRK_FILE_TYPE_ values, a link at the end
   reported as QRK_FILE_TYPE_LINK; -1 when it is missing or a component on
   the way is refused. An empty `relative` is the base itself. */
QRKPLATFORM_API_HELPERS int QRKStatusBelow(const char* base, const char* relative, int* type);
/* The directory `relative` opened for QRKReadDirectory (closed with
   QRKCloseDirectory), or null with errno set. An empty `relative` is the
   base itself. */
QRKPLATFORM_API_HELPERS void* QRKOpenDirectoryBelow(const char* base, const char* relative);

/* Calling thread's numeric id, for trace records. */
QRKPLATFORM_API_HELPERS uint32_t QRKCurrentThreadId(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The 8-byte data area of a VARIANT, after its 8-byte header: where a value
   of up to 8 bytes sits, at the same place on every build. */
#define QRK_VARIANT_DATA_SIZE 8
#ifdef __cplusplus
inline BYTE* QRKVariantData(VARIANT* v) { return reinterpret_cast<BYTE*>(&v->llVal); }
inline const BYTE* QRKVariantData(const VARIANT* v) {
  return reinterpret_cast<const BYTE*>(&v->llVal);
}
#endif

#endif /* QRKPLATFORM_WIN32_H_ */
