// Creation of close files, through the storage library's creation of files
// with a head (QRVSCreateFileWithHead): every block allocated, the file
// complete before it gets its name, an existing file never replaced
// (kQRKCloseFileExists).
#include <cstring>

#include "QRKCloseInternal.h"
#include "QRVSvrCmn.h"

QRKHDACLOSECMN_API HRESULT QRKHDACreateCloseFile(const char* path, DWORD fileType,
                                                 uint32_t recordCount) {
  if (path == nullptr || path[0] == '\0') return kQRKCloseBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRKCloseNameTooLong;
  if (!QRKCloseIsFileType(fileType)) return kQRKCloseBadArgument;
  if (recordCount == 0 || recordCount > kQRKCloseMaxRecordCount) return kQRKCloseBadArgument;
  QRKCloseHead fields;
  fields.fileType = fileType;
  fields.recordCount = recordCount;
  uint8_t head[kQRKCloseImageHeadSize] = {};
  QRKCloseEncodeHead(fields, head);
  // The storage library's codes are the close-data library's.
  return QRVSCreateFileWithHead(path, head, sizeof head, QRKCloseFileSize(recordCount));
}
