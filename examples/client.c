/*
 * A small client of the installed data-access library, in C11: it makes a
 * store with one item, starts the trend historian on it, appends values,
 * reads them back, prints them and stops.
 *
 *   client STORE-DIRECTORY
 *
 * The directory is created when missing. Its Historian.conf is written only
 * when there is none (an existing configuration must configure the item
 * below); the historian creates the item's trend file at start. The trace
 * log goes to $QRV_LOG_DIR (default: the user's own $XDG_STATE_HOME/qrvlog,
 * or ~/.local/state/qrvlog).
 *
 * Exit status: 0 when every value appended is read back, 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "QRKHDADataAccess.h"

/* Item IDs are UTF-16 strings of WCHAR: char16_t here, wchar_t on Windows
   (both 16 bits), so the literal is u"..." here and L"..." there. */
#if defined(_WIN32)
#define ITEM_ID L"Example.Level"
#else
#define ITEM_ID u"Example.Level"
#endif
/* The update period of the item's trend file, in seconds; 0 would take the
   smallest period that holds the item. */
#define ITEM_PERIOD 1u
#define VALUE_COUNT 3

/* FILETIME: 100-ns ticks since 1601-01-01 UTC, split into a low and a high
   32-bit word. The ticks between 1601-01-01 and 1970-01-01: */

static FILETIME FileTimeFromUnix(time_t seconds) {
  const uint64_t v = (uint64_t)seconds * 10000000ull + QRK_FILETIME_OF_1970;
  FILETIME t;
  t.dwLowDateTime = (DWORD)v;
  t.dwHighDateTime = (DWORD)(v >> 32);
  return t;
}

static void PrintTime(FILETIME t) {
  const uint64_t v = ((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime;
  const time_t seconds = (time_t)((v - QRK_FILETIME_OF_1970) / 10000000ull);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime(&seconds));
  fputs(text, stdout);
}

/* Every value of one second but the last is superseded by the next, since
   the append stamps values with the current second: wait for a new one. */
static void WaitForNextSecond(void) {
  const time_t now = time(NULL);
  const struct timespec pause = {0, 20 * 1000 * 1000};
  while (time(NULL) == now) nanosleep(&pause, NULL);
}

static int WriteConfigurationIfMissing(const char* store) {
  char path[1024];
  if (snprintf(path, sizeof path, "%s/Historian.conf", store) >= (int)sizeof path) {
    fprintf(stderr, "store path too long: %s\n", store);
    return -1;
  }
  FILE* existing = fopen(path, "r");
  if (existing != NULL) {
    fclose(existing);
    printf("keeping the existing %s\n", path);
    return 0;
  }
  FILE* conf = fopen(path, "w");
  if (conf == NULL) {
    fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
    return -1;
  }
  /* period  item ID  type  ring slots  options */
  fputs("item 1 Example.Level R8 600 description=\"Level of the example tank\" units=\"m\"\n", conf);
  return fclose(conf) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    fprintf(stderr, "usage: %s STORE-DIRECTORY\n", argv[0]);
    return 2;
  }
  const char* store = argv[1];
  if (mkdir(store, 0777) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot create %s: %s\n", store, strerror(errno));
    return 1;
  }
  if (WriteConfigurationIfMissing(store) != 0) return 1;

  HRESULT hr = QRKHDAStartHistorian(store);
  printf("QRKHDAStartHistorian(\"%s\") -> 0x%08X\n", store, (unsigned)hr);
  if (hr != S_OK) {
    /* S_FALSE: a configuration line was skipped (see the trace log). */
    fprintf(stderr, "the historian did not start cleanly\n");
    if (SUCCEEDED(hr)) QRKHDAStopHistorian();
    return 1;
  }

  /* The library's codes with bit 31 clear are not FAILED() yet mean that
     nothing was done (0x27216001 item not found, 0x27216005 no data) or that
     there is more (0x27216004 more data): compare with S_OK. */
  const time_t first = time(NULL);
  double appended[VALUE_COUNT];
  int failed = 0;
  for (int i = 0; i < VALUE_COUNT && !failed; ++i) {
    if (i > 0) WaitForNextSecond();
    FILETIME unused = {0, 0};
    DWORD quality = 0xC0; /* good */
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = appended[i] = 1.25 + 0.5 * i;
    const ValueList one = {1, &unused, &quality, &value};
    hr = QRKHDAAppendRaw(ITEM_ID, ITEM_PERIOD, &one);
    printf("QRKHDAAppendRaw(%.2f) -> 0x%08X\n", value.dblVal, (unsigned)hr);
    failed = hr != S_OK;
  }

  ValueList* list = NULL;
  if (!failed) {
    /* numValues 0: every value of the range, up to the per-read limit
       (NumRec/Trend, default 2880); a range holding more answers 0x27216004
       with the first ones: read on from just after the last time. */
    hr = QRKHDAReadRaw(FileTimeFromUnix(first), FileTimeFromUnix(time(NULL) + 1), 0, FALSE, ITEM_ID,
                       ITEM_PERIOD, &list);
    printf("QRKHDAReadRaw -> 0x%08X, %u values\n", (unsigned)hr, list != NULL ? (unsigned)list->count : 0u);
    failed = hr != S_OK || list == NULL || list->count != VALUE_COUNT;
  }
  if (list != NULL) {
    for (DWORD i = 0; i < list->count; ++i) {
      fputs("  ", stdout);
      PrintTime(list->timeStamps[i]);
      printf("  quality 0x%08X  %.2f\n", (unsigned)list->qualities[i],
             list->values[i].vt == VT_R8 ? list->values[i].dblVal : -1.0);
      if (!failed && (list->values[i].vt != VT_R8 || list->values[i].dblVal != appended[i])) failed = 1;
    }
  }
  /* The record, its arrays and the BSTRs in its VARIANTs are the caller's. */
  QRKHDAFreeValueList(list);

  hr = QRKHDAStopHistorian();
  printf("QRKHDAStopHistorian -> 0x%08X\n", (unsigned)hr);
  if (failed || FAILED(hr)) {
    fprintf(stderr, "the values appended were not read back\n");
    return 1;
  }
  printf("ok: %d values appended and read back\n", VALUE_COUNT);
  return 0;
}
