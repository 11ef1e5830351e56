// The walks over a close file: where a walk begins, what a read collects,
// which records a delete marks, and whether an item has close data at all.
#include <algorithm>
#include <cstring>
#include <vector>

#include "QRKHDACloseShared.h"
#include "QRKHDARawData.h"

namespace qrkhda {

bool CloseTimeToFileTime(int32_t t, uint64_t* ft) { return RecordTimeToFileTime(t, ft); }

namespace {

// The stored time of entry `recordNo`, straight from the file image.
int32_t EntryTime(const CQRKHDACloseDataFile& file, DWORD recordNo) {
  return QRKCloseEntryTimeOf(file.EntryAt(recordNo));
}

// The number of entries the head promises (checked against the file's size
// at Open): every record number used on the image is checked against it.
DWORD RecordCountOf(const CQRKHDACloseDataFile& file) {
  tagQRKCloseDataInfo head{};
  if (file.ReadFileHead(&head) != 0 || file.fileImage == nullptr) return 0;
  return head.recordCount;
}

void ReportTimeConvertError(const CQRKHDACloseDataFile& file, DWORD recordNo) {
  g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerAccessLib, "Time Convert Error File=%s, Rec:%d",
                                file.fileName, static_cast<int>(recordNo));
}

constexpr BOOL kOlder = FALSE;

}  // namespace

HRESULT LocateCloseStart(const CQRKHDACloseDataFile& file, uint64_t from, uint64_t to, bool forward,
                         uint8_t status, DWORD* start, LONG* stepBacks) {
  DWORD base;
  if (!file.GetBaseRecordNo(&base, status)) return kNoData;
  const DWORD recordCount = RecordCountOf(file);
  HRESULT result = kNoData;
  DWORD found = base;
  LONG counted = 0;        // step-backs at the records passed so far
  LONG aheadOfFound = 0;   // step-backs at records written after `found`
  uint64_t prev = 0;
  bool isBase = true;
  for (DWORD current = base;;) {
    if (current >= recordCount) return E_FAIL;
    uint64_t t;
    if (!CloseTimeToFileTime(EntryTime(file, current), &t)) return E_FAIL;
    if (t == from) {
      // The record written after this one is later (else the walk would have
      // stopped there), so no step-back lies between them.
      found = current;
      aheadOfFound = counted;
      result = S_OK;
      break;
    }
    if (t < from) {
      if (!forward) {
        found = current;
        aheadOfFound = counted;
        result = S_OK;
      }
      break;
    }
    if (isBase || prev > t) {
      found = current;
      aheadOfFound = counted;
      if (forward && t <= to) result = S_OK;
    } else {
      ++counted;  // the record written after this one stepped back
    }
    prev = t;
    isBase = false;
    DWORD next;
    if (!file.GetRecordNoforDir(current, base, kOlder, &next, FALSE, status)) break;
    current = next;
  }
  if (result == S_OK) {
    *start = found;
    // Step-backs older than the start are never passed by a forward walk;
    // counting them would keep it going past `to`.
    *stepBacks = forward ? aheadOfFound : 0;
  }
  return result;
}

HRESULT DropLaterCloseRecords(CQRKCloseDataRec* records, DWORD* count, uint64_t time) {
  while (*count > 0) {
    uint64_t t;
    if (!CloseTimeToFileTime(records[*count - 1].closeTime, &t)) return E_FAIL;
    if (t < time) break;
    records[*count - 1].ClearData();
    --*count;
  }
  return S_OK;
}

HRESULT CollectCloseRecords(const CQRKHDACloseDataFile& file, DWORD start, uint64_t to, bool forward,
                            uint8_t status, LONG stepBacks, CQRKCloseDataRec* records, DWORD capacity,
                            DWORD* count) {
  *count = 0;
  const DWORD recordCount = RecordCountOf(file);
  LONG remaining = stepBacks;
  bool include = true;
  bool first = true;
  uint64_t prev = 0;
  uint64_t firstT = 0;
  CQRKCloseDataRec rec{};
  for (DWORD current = start;;) {
    if (current >= recordCount) return E_FAIL;
    file.ReadRecord(current, &rec);
    uint64_t t;
    if (!CloseTimeToFileTime(rec.closeTime, &t)) {
      ReportTimeConvertError(file, current);
      return E_FAIL;
    }
    if (first) {
      firstT = t;
      first = false;
    } else if (forward) {
      if (t <= prev) {
        // Records from here on supersede the collected ones from t on.
        if (DropLaterCloseRecords(records, count, t) != S_OK) return E_FAIL;
        --remaining;
        if (remaining == 0 && t > to && DropLaterCloseRecords(records, count, to + 1) != S_OK) {
          return E_FAIL;
        }
      }
    } else {
      // Walking back past a step-back: the older records are superseded
      // from the step-back's time on, so they count again only below it.
      if (prev <= t && prev <= firstT) {
        firstT = prev;
        include = false;
      }
      if (!include && t < firstT) include = true;
    }
    bool last = false;
    if (t < to) {
      if (!forward) break;
    } else if (t == to) {
      last = remaining <= 0;
    } else if (forward && remaining <= 0) {
      break;
    }
    if (include && rec.status == status) {
      if (*count >= capacity) return E_FAIL;  // a walk passes each record once
      const HRESULT hr = records[*count].CopyData(&rec);
      if (hr != 0) return hr;
      ++*count;
    }
    prev = t;
    if (last) break;
    DWORD next;
    if (!file.GetRecordNoforDir(current, start, forward ? TRUE : FALSE, &next, FALSE, status)) break;
    current = next;
  }
  return *count != 0 ? S_OK : kNoData;
}

// The records a delete must mark are planned as for trend files
// (PlanDeleteMarks): afterwards no value of the range reads and every other
// time reads as before.
HRESULT MarkCloseRecordsDeleted(CQRKHDACloseDataFile& file, uint64_t from, uint64_t to, Direction direction,
                                DeleteScope scope, DWORD* marked) {
  const bool forward = direction == Direction::kForward;
  *marked = 0;
  const uint64_t lo = forward ? from : to;
  const DWORD recordCount = RecordCountOf(file);

  // Newest first, down to the first readable record below the range: older
  // records can neither be in the range nor read again.
  std::vector<DeleteRegionRecord> region;
  DWORD base;
  if (!file.GetBaseRecordNo(&base, kQRKCloseStatusValid)) return kNoData;
  uint64_t smallestNewer = UINT64_MAX;
  // A time that fails to convert where the start is being located is
  // reported without a text record, in the delete walk with one.
  bool walking = false;
  for (DWORD current = base;;) {
    if (current >= recordCount) return E_FAIL;
    uint64_t t;
    if (!CloseTimeToFileTime(EntryTime(file, current), &t)) {
      if (walking) ReportTimeConvertError(file, current);
      return E_FAIL;
    }
    walking = walking || (!forward && t <= from);
    DeleteRegionRecord rec{current, t};
    rec.readable = t < smallestNewer;
    smallestNewer = std::min(smallestNewer, t);
    region.push_back(rec);
    if (rec.readable && t < lo) break;
    DWORD next;
    if (!file.GetRecordNoforDir(current, base, kOlder, &next, FALSE, kQRKCloseStatusValid)) break;
    current = next;
  }
  std::reverse(region.begin(), region.end());  // oldest first, newest last

  PlanDeleteMarks(region, from, to, direction, scope);
  for (const DeleteRegionRecord& r : region) {
    if (!r.mark) continue;
    file.EntryAt(r.slot)[kQRKCloseEntryDeleteMark] = kQRKCloseDeleteMark;
    ++*marked;
  }
  return *marked != 0 ? S_OK : kNoData;
}

HRESULT CheckCloseItem(const char* itemName, DWORD fileType) {
  const char* basePath = g_closeBasePath.load(std::memory_order_acquire);
  char path[MAX_PATH];
  const HRESULT hr = QRKHDAGetCloseFilePath(basePath, fileType, itemName, path);
  if (hr != 0) return hr;
  if (StoreEntryType(path, 0) >= 0) return S_OK;
  // No close file yet: is it a trend item of this historian at all?
  DWORD period = 0;
  char trendPath[MAX_PATH];
  if (itemName == nullptr || ResolveItemFile(basePath, kKindTrend, itemName, &period, trendPath) != S_OK) {
    return kItemNotFound;
  }
  return QRKHDAFindCloseItemID(fileType, itemName) ? kNoData : kNoCloseData;
}

}  // namespace qrkhda
