"use strict";
// The data-access library's entry points, called through koffi. Every answer
// of the server comes from these calls; this file only converts between the
// library's records (FILETIME, VARIANT, CoTaskMemAlloc arrays) and plain
// JavaScript values, and frees every record it is handed as the library's
// README says (VariantClear of each value, then the arrays, then the record).

const path = require("node:path");
const koffi = require("koffi");

const codes = {
  S_OK: 0,
  S_FALSE: 1,
  ITEM_NOT_FOUND: 0x27216001,
  PERIOD_NOT_FOUND: 0x27216002,
  TOO_MANY_VALUES: 0x27216003,
  MORE_DATA: 0x27216004,
  NO_DATA: 0x27216005,
  NO_CLOSE_DATA: 0x27216009,
  OUT_OF_WORK_MEMORY: 0x27210001,
  E_NOTIMPL: 0x80004001 | 0,
  E_FAIL: 0x80004005 | 0,
  E_INVALIDARG: 0x80070057 | 0,
  E_OUTOFMEMORY: 0x8007000e | 0,
  FILE_CHANGED: 0x8007000d | 0,
  WRITE_BACK_FAILED: 0x8007001d | 0,
  FILE_NOT_FOUND: 0x80070002 | 0,
  PATH_NOT_FOUND: 0x80070003 | 0,
};

const quality = { NOBOUND: 0x00140000, NODATA: 0x00240000 };

const VT = {
  EMPTY: 0, NULL: 1, I2: 2, I4: 3, R4: 4, R8: 5, CY: 6, DATE: 7, BSTR: 8, ERROR: 10, BOOL: 11,
  I1: 16, UI1: 17, UI2: 18, UI4: 19, I8: 20, UI8: 21, INT: 22, UINT: 23,
};

// Attribute IDs of QRKHDAReadAttribute.
const ATTR = { DATA_TYPE: 1, DESCRIPTION: 2, UNITS: 3, ARCHIVING: 5, ITEM_ID: 13, VALUE_SIZE: 4097 };
const BROWSE_ATTR_ITEMID = 13;
const MSG_ATTR_BODY_TEXT = 32;
const MSG_CATEGORY_ANY = 0;
const MSG_CATEGORY_CONTINUE = 0xffffffff;
// Close kinds of the close-data library.
const CLOSE = { HOUR: 1, DAY: 2, MONTH: 3 };

// 100-ns ticks between 1601-01-01 and 1970-01-01.
const EPOCH_TICKS = 116444736000000000n;
// Days between 1899-12-30 (a VT_DATE's zero) and 1970-01-01.
const DATE_EPOCH_DAYS = 25569;

const VARIANT_SIZE = 16;

function hex(code) {
  return "0x" + (code >>> 0).toString(16).padStart(8, "0");
}

// An entry point's failure or refusal, with its code.
class HdaError extends Error {
  constructor(call, code) {
    super(`${call}: ${hex(code)}`);
    this.call = call;
    this.code = code | 0;
  }
}

function librarySuffix() {
  return process.platform === "darwin" ? ".dylib" : ".so";
}

// Opens the libraries of dir (the build tree's bin/ or an installed lib/).
// The SONAME files are preferred, as an installed program records them.
function openLibraries(dir) {
  const fs = require("node:fs");
  const pick = (name) => {
    const base = path.join(dir, "lib" + name + librarySuffix());
    for (const candidate of [base + ".0", base]) {
      if (fs.existsSync(candidate)) return candidate;
    }
    throw new Error(`lib${name}${librarySuffix()} not found in ${dir}`);
  };
  return { data: koffi.load(pick("QRKHDADataAccess")), platform: koffi.load(pick("QRKPlatform")) };
}

function bind(dir) {
  const libs = openLibraries(dir);
  const FILETIME = koffi.struct("FILETIME", { dwLowDateTime: "uint32", dwHighDateTime: "uint32" });
  const ValueList = koffi.struct("ValueList", {
    count: "uint32", timeStamps: "void *", qualities: "void *", values: "void *",
  });
  const ModifiedValueList = koffi.struct("ModifiedValueList", {
    count: "uint32", timeStamps: "void *", qualities: "void *", values: "void *",
    modificationTimes: "void *", editTypes: "void *",
  });
  const ItemIDList = koffi.struct("ItemIDList", {
    count: "uint32", itemIds: "void *", reserved1: "uint32", reserved2: "uint32",
  });
  const AttributeValues = koffi.struct("AttributeValues", { count: "uint32", timeStamps: "void *", values: "void *" });
  const BrowseFilter = koffi.struct("BrowseFilter", {
    count: "uint32", attributeIds: "void *", reserved: "uint32", values: "void *",
  });
  const MessageFilter = koffi.struct("MessageFilter", {
    count: "uint32", attrIds: "void *", values: "void *", categories: "void *",
  });
  for (const [type, size] of [[FILETIME, 8], [ValueList, 32], [ModifiedValueList, 48], [ItemIDList, 24],
    [AttributeValues, 24], [BrowseFilter, 32], [MessageFilter, 32]]) {
    if (koffi.sizeof(type) !== size) throw new Error(`record layout: ${koffi.sizeof(type)} bytes, expected ${size}`);
  }

  const d = libs.data;
  const p = libs.platform;
  const f = {
    StartHistorian: d.func("int32 QRKHDAStartHistorian(const char *basePath)"),
    StopHistorian: d.func("int32 QRKHDAStopHistorian()"),
    StartCloseHistorian: d.func("int32 QRKHDAStartCloseHistorian(const char *basePath)"),
    StopClose: d.func("int32 QRKHDAStopClose()"),
    StartMessageHistorian: d.func("int32 QRKHDAStartMessageHistorian(const char *basePath)"),
    StopMessageHistorian: d.func("int32 QRKHDAStopMessageHistorian()"),
    ValidateItemID: d.func("int32 QRKHDAValidateItemID(const char16_t *itemId, uint32 period)"),
    ReadItemIDs: d.func("int32 QRKHDAReadItemIDs(uint32 reserved, const BrowseFilter *filter, _Out_ void **result)"),
    ReadAttribute: d.func("int32 QRKHDAReadAttribute(FILETIME start, FILETIME end, const char16_t *itemId, " +
      "uint32 period, uint32 attributeId, _Out_ void **result)"),
    ReadRaw: d.func("int32 QRKHDAReadRaw(FILETIME start, FILETIME end, uint32 numValues, int32 bounds, " +
      "const char16_t *itemId, uint32 period, _Out_ void **result)"),
    ReadRawAtTime: d.func("int32 QRKHDAReadRawAtTime(uint32 numTimes, const void *times, const char16_t *itemId, " +
      "uint32 period, _Out_ void **result)"),
    ReadModifiedRaw: d.func("int32 QRKHDAReadModifiedRaw(FILETIME start, FILETIME end, uint32 numValues, " +
      "const char16_t *itemId, uint32 period, _Out_ void **result)"),
    AppendRaw: d.func("int32 QRKHDAAppendRaw(const char16_t *itemId, uint32 period, const ValueList *values)"),
    ReplaceRaw: d.func("int32 QRKHDAReplaceRaw(const char16_t *itemId, uint32 period, const ValueList *values)"),
    DeleteRaw: d.func("int32 QRKHDADeleteRaw(FILETIME start, FILETIME end, const char16_t *itemId, uint32 period)"),
    DeleteRawAtTime: d.func("int32 QRKHDADeleteRawAtTime(FILETIME time, const char16_t *itemId, uint32 period)"),
    ReadProcessedClose2: d.func("int32 QRKHDAReadProcessedClose2(FILETIME start, FILETIME end, " +
      "const char16_t *itemId, uint32 period, uint32 closeKind, uint32 aggregateCount, const uint32 *aggregateIds, " +
      "_Out_ void **results, _Out_ void **errors)"),
    ReadProcessedTrend: d.func("int32 QRKHDAReadProcessedTrend(FILETIME start, FILETIME end, uint32 interval, " +
      "const char16_t *itemId, uint32 period, _Out_ void **result)"),
    ReadMessage: d.func("int32 QRKHDAReadMessage(FILETIME start, FILETIME end, uint32 count, _Out_ void **result)"),
    SearchReadMessage: d.func("int32 QRKHDASearchReadMessage(FILETIME start, FILETIME end, uint32 count, " +
      "const MessageFilter *filter, _Out_ void **result)"),
    QueryMessageCategories: d.func("int32 QRKHDAQueryMessageCategories(_Out_ uint32 *count, _Out_ void **ids, " +
      "_Out_ void **descriptions)"),
    CoTaskMemFree: p.func("void CoTaskMemFree(void *block)"),
    VariantClear: p.func("int32 VariantClear(void *v)"),
    SysAllocStringLen: p.func("void *SysAllocStringLen(const char16_t *text, uint32 length)"),
    SysFreeString: p.func("void SysFreeString(void *text)"),
    SysStringLen: p.func("uint32 SysStringLen(void *text)"),
  };
  return { f, FILETIME, ValueList, ModifiedValueList, ItemIDList, AttributeValues, MessageFilter, BrowseFilter };
}

// ---- Times ----------------------------------------------------------------
// A JavaScript Date (or null: no time) as a FILETIME; a FILETIME holds
// 100-ns ticks, a Date milliseconds.
function fileTime(date) {
  if (date === null || date === undefined) return { dwLowDateTime: 0, dwHighDateTime: 0 };
  const ticks = ticksOfDate(date);
  if (ticks < 0n) return { dwLowDateTime: 0, dwHighDateTime: 0 };
  return { dwLowDateTime: Number(ticks & 0xffffffffn), dwHighDateTime: Number((ticks >> 32n) & 0xffffffffn) };
}

function dateOfTicks(ticks) {
  return new Date(Number((ticks - EPOCH_TICKS) / 10000n));
}

function ticksOfDate(date) {
  return BigInt(date.getTime()) * 10000n + EPOCH_TICKS;
}

function ticksAt(buffer, offset) {
  return BigInt(buffer.readUInt32LE(offset)) | (BigInt(buffer.readUInt32LE(offset + 4)) << 32n);
}

// ---- Strings --------------------------------------------------------------
function wide(text) {
  return text;
}

// ---- The library ---------------------------------------------------------
function open(libraryDir) {
  const b = bind(libraryDir);
  const f = b.f;

  // A copy of bytes at pointer, for the block is freed afterwards. (A view
  // of the block would keep a record of its own for every call.)
  function copyOut(pointer, bytes) {
    if (bytes === 0 || !pointer) return Buffer.alloc(0);
    const copy = koffi.decode(pointer, "uint8_t", bytes);
    return Buffer.from(copy.buffer, copy.byteOffset, copy.byteLength);
  }

  function bstrText(pointer) {
    if (!pointer) return "";
    const length = f.SysStringLen(pointer);
    return length === 0 ? "" : koffi.decode(pointer, "char16_t", length);
  }

  // The value of the VARIANT at offset in raw (the 16-byte records copied
  // out), with the address of the records for BSTRs.
  function variantValue(raw, offset, valuesPointer) {
    const vt = raw.readUInt16LE(offset);
    const at = offset + 8;
    switch (vt) {
      case VT.EMPTY: case VT.NULL: return { vt, value: null };
      case VT.I1: return { vt, value: raw.readInt8(at) };
      case VT.UI1: return { vt, value: raw.readUInt8(at) };
      case VT.I2: return { vt, value: raw.readInt16LE(at) };
      case VT.UI2: return { vt, value: raw.readUInt16LE(at) };
      case VT.I4: case VT.INT: case VT.ERROR: return { vt, value: raw.readInt32LE(at) };
      case VT.UI4: case VT.UINT: return { vt, value: raw.readUInt32LE(at) };
      case VT.I8: return { vt, value: raw.readBigInt64LE(at) };
      case VT.UI8: return { vt, value: raw.readBigUInt64LE(at) };
      case VT.R4: return { vt, value: raw.readFloatLE(at) };
      case VT.R8: return { vt, value: raw.readDoubleLE(at) };
      case VT.CY: return { vt, value: Number(raw.readBigInt64LE(at)) / 10000 };
      case VT.DATE: return { vt, value: new Date(Math.round((raw.readDoubleLE(at) - DATE_EPOCH_DAYS) * 86400000)) };
      case VT.BOOL: return { vt, value: raw.readInt16LE(at) !== 0 };
      case VT.BSTR: {
        const pointer = koffi.decode(valuesPointer, offset + 8, "void *");
        return { vt, value: bstrText(pointer) };
      }
      default: return { vt, value: null };
    }
  }

  // Takes a ValueList (or ModifiedValueList) apart and frees it.
  function takeList(pointer, modified) {
    if (!pointer) return [];
    const list = koffi.decode(pointer, modified ? b.ModifiedValueList : b.ValueList);
    const entries = readEntries(list, modified);
    freeList(list, modified);
    f.CoTaskMemFree(pointer);
    return entries;
  }

  function readEntries(list, modified) {
    const n = list.count;
    const times = copyOut(list.timeStamps, 8 * n);
    const qualities = copyOut(list.qualities, 4 * n);
    const raw = copyOut(list.values, VARIANT_SIZE * n);
    const modTimes = modified ? copyOut(list.modificationTimes, 8 * n) : null;
    const editTypes = modified ? copyOut(list.editTypes, 4 * n) : null;
    const entries = new Array(n);
    for (let i = 0; i < n; i++) {
      const v = list.values ? variantValue(raw, VARIANT_SIZE * i, list.values) : { vt: VT.EMPTY, value: null };
      const ticks = list.timeStamps ? ticksAt(times, 8 * i) : 0n;
      const entry = {
        ticks,
        time: dateOfTicks(ticks),
        quality: list.qualities ? qualities.readUInt32LE(4 * i) : 0,
        vt: v.vt,
        value: v.value,
      };
      if (modified) {
        entry.modificationTime = list.modificationTimes ? dateOfTicks(ticksAt(modTimes, 8 * i)) : null;
        entry.editType = list.editTypes ? editTypes.readUInt32LE(4 * i) : 0;
      }
      entries[i] = entry;
    }
    return entries;
  }

  // Frees what a list record points to (not the record itself).
  function freeList(list, modified) {
    if (list.values) {
      const base = koffi.address(list.values);
      for (let i = 0; i < list.count; i++) f.VariantClear(base + BigInt(VARIANT_SIZE * i));
    }
    f.CoTaskMemFree(list.timeStamps);
    f.CoTaskMemFree(list.qualities);
    f.CoTaskMemFree(list.values);
    if (modified) {
      f.CoTaskMemFree(list.modificationTimes);
      f.CoTaskMemFree(list.editTypes);
    }
  }

  // ---- Input values ------------------------------------------------------
  // VARIANTs for the appends and replaces: a buffer of 16-byte records and
  // the BSTRs made for them, freed by the caller with releaseVariants.
  function makeVariants(values) {
    const raw = Buffer.alloc(VARIANT_SIZE * values.length);
    const strings = [];
    values.forEach((v, i) => {
      const at = VARIANT_SIZE * i;
      raw.writeUInt16LE(v.vt, at);
      const d = at + 8;
      switch (v.vt) {
        case VT.I1: raw.writeInt8(v.value, d); break;
        case VT.UI1: raw.writeUInt8(v.value, d); break;
        case VT.I2: raw.writeInt16LE(v.value, d); break;
        case VT.UI2: raw.writeUInt16LE(v.value, d); break;
        case VT.I4: case VT.INT: raw.writeInt32LE(v.value, d); break;
        case VT.UI4: case VT.UINT: raw.writeUInt32LE(v.value, d); break;
        case VT.I8: raw.writeBigInt64LE(BigInt(v.value), d); break;
        case VT.UI8: raw.writeBigUInt64LE(BigInt(v.value), d); break;
        case VT.R4: raw.writeFloatLE(v.value, d); break;
        case VT.R8: raw.writeDoubleLE(v.value, d); break;
        case VT.CY: raw.writeBigInt64LE(BigInt(Math.round(v.value * 10000)), d); break;
        case VT.DATE: raw.writeDoubleLE(v.value.getTime() / 86400000 + DATE_EPOCH_DAYS, d); break;
        case VT.BOOL: raw.writeInt16LE(v.value ? -1 : 0, d); break;
        case VT.BSTR: {
          const text = String(v.value);
          const bstr = f.SysAllocStringLen(text, text.length);
          if (!bstr) throw new HdaError("SysAllocStringLen", codes.E_OUTOFMEMORY);
          strings.push(bstr);
          raw.writeBigUInt64LE(koffi.address(bstr), d);
          break;
        }
        default: throw new HdaError("value type", codes.E_INVALIDARG);
      }
    });
    return { raw, strings };
  }

  function releaseVariants(made) {
    for (const s of made.strings) f.SysFreeString(s);
  }

  function timesBuffer(dates) {
    const buffer = Buffer.alloc(8 * Math.max(dates.length, 1));
    dates.forEach((date, i) => {
      const t = fileTime(date);
      buffer.writeUInt32LE(t.dwLowDateTime, 8 * i);
      buffer.writeUInt32LE(t.dwHighDateTime, 8 * i + 4);
    });
    return buffer;
  }

  // A ValueList of entries {time, quality, vt, value}; the call gets it and
  // the made strings are freed afterwards.
  function withValueList(entries, call) {
    const made = makeVariants(entries);
    try {
      const qualities = Buffer.alloc(4 * Math.max(entries.length, 1));
      entries.forEach((e, i) => qualities.writeUInt32LE(e.quality >>> 0, 4 * i));
      return call({
        count: entries.length,
        timeStamps: timesBuffer(entries.map((e) => e.time)),
        qualities,
        values: made.raw.length ? made.raw : Buffer.alloc(VARIANT_SIZE),
      });
    } finally {
      releaseVariants(made);
    }
  }

  // ---- The entry points, in JavaScript terms ----------------------------
  function out() {
    return [null];
  }

  const api = {
    codes, quality, VT, ATTR, CLOSE, MSG_ATTR_BODY_TEXT, MSG_CATEGORY_ANY, MSG_CATEGORY_CONTINUE, hex, HdaError,

    startHistorian: (store) => f.StartHistorian(store),
    stopHistorian: () => f.StopHistorian(),
    startCloseHistorian: (store) => f.StartCloseHistorian(store),
    stopClose: () => f.StopClose(),
    startMessageHistorian: (store) => f.StartMessageHistorian(store),
    stopMessageHistorian: () => f.StopMessageHistorian(),

    validateItemId: (itemId, period = 0) => f.ValidateItemID(wide(itemId), period),

    // The stored item IDs matching pattern (all when null).
    readItemIds(pattern = null) {
      const result = out();
      let filter = null;
      if (pattern !== null) {
        const made = makeVariants([{ vt: VT.BSTR, value: pattern }]);
        try {
          const ids = Buffer.alloc(4);
          ids.writeUInt32LE(BROWSE_ATTR_ITEMID);
          filter = { count: 1, attributeIds: ids, reserved: 0, values: made.raw };
          const code = f.ReadItemIDs(0, filter, result);
          return { code, ids: takeItemIds(result[0]) };
        } finally {
          releaseVariants(made);
        }
      }
      const code = f.ReadItemIDs(0, null, result);
      return { code, ids: takeItemIds(result[0]) };
    },

    // One attribute's value ({vt, value}), or null with the code.
    readAttribute(itemId, attributeId, period = 0) {
      const result = out();
      const code = f.ReadAttribute(fileTime(null), fileTime(null), wide(itemId), period, attributeId, result);
      const pointer = result[0];
      if (!pointer) return { code, value: null };
      const record = koffi.decode(pointer, b.AttributeValues);
      let value = null;
      if (record.values && record.count > 0) {
        value = variantValue(copyOut(record.values, VARIANT_SIZE), 0, record.values);
        f.VariantClear(record.values);
      }
      f.CoTaskMemFree(record.timeStamps);
      f.CoTaskMemFree(record.values);
      f.CoTaskMemFree(pointer);
      return { code, value };
    },

    readRaw(start, end, numValues, bounds, itemId, period = 0) {
      const result = out();
      const code = f.ReadRaw(fileTime(start), fileTime(end), numValues, bounds ? 1 : 0, wide(itemId), period, result);
      return { code, values: takeList(result[0], false) };
    },

    readRawAtTime(times, itemId, period = 0) {
      const result = out();
      const code = f.ReadRawAtTime(times.length, timesBuffer(times), wide(itemId), period, result);
      return { code, values: takeList(result[0], false) };
    },

    readModifiedRaw(start, end, numValues, itemId, period = 0) {
      const result = out();
      const code = f.ReadModifiedRaw(fileTime(start), fileTime(end), numValues, wide(itemId), period, result);
      return { code, values: takeList(result[0], true) };
    },

    appendRaw: (itemId, entries, period = 0) => withValueList(entries, (list) => f.AppendRaw(wide(itemId), period, list)),
    replaceRaw: (itemId, entries, period = 0) => withValueList(entries, (list) => f.ReplaceRaw(wide(itemId), period, list)),
    deleteRaw: (start, end, itemId, period = 0) => f.DeleteRaw(fileTime(start), fileTime(end), wide(itemId), period),
    deleteRawAtTime: (time, itemId, period = 0) => f.DeleteRawAtTime(fileTime(time), wide(itemId), period),

    // Several aggregates of the close records of a kind: one list and one
    // code per aggregate.
    readProcessedClose(start, end, itemId, closeKind, aggregateIds, period = 0) {
      const ids = Buffer.alloc(4 * Math.max(aggregateIds.length, 1));
      aggregateIds.forEach((id, i) => ids.writeUInt32LE(id, 4 * i));
      const results = out();
      const errors = out();
      const code = f.ReadProcessedClose2(fileTime(start), fileTime(end), wide(itemId), period, closeKind,
        aggregateIds.length, ids, results, errors);
      const lists = [];
      const listSize = koffi.sizeof(b.ValueList);
      if (results[0]) {
        for (let k = 0; k < aggregateIds.length; k++) {
          const list = koffi.decode(results[0], listSize * k, b.ValueList);
          lists.push(readEntries(list, false));
          freeList(list, false);
        }
        f.CoTaskMemFree(results[0]);
      }
      let aggregateCodes = [];
      if (errors[0]) {
        aggregateCodes = Array.from(koffi.decode(errors[0], "int32", aggregateIds.length));
        f.CoTaskMemFree(errors[0]);
      }
      return { code, lists, codes: aggregateCodes };
    },

    readProcessedTrend(start, end, interval, itemId, period = 0) {
      const result = out();
      const code = f.ReadProcessedTrend(fileTime(start), fileTime(end), interval, wide(itemId), period, result);
      return { code, values: takeList(result[0], false) };
    },

    readMessage(start, end, count) {
      const result = out();
      const code = f.ReadMessage(fileTime(start), fileTime(end), count, result);
      return { code, values: takeList(result[0], false) };
    },

    // The messages passing groups: each group a list of {attrId, pattern},
    // with the group's category (0: any).
    searchMessages(start, end, count, groups) {
      const entries = [];
      for (const group of groups) {
        const terms = group.terms.length ? group.terms : [{ attrId: MSG_ATTR_BODY_TEXT, pattern: "*" }];
        terms.forEach((term, i) => entries.push({
          attrId: term.attrId, pattern: term.pattern,
          category: i === 0 ? group.category : MSG_CATEGORY_CONTINUE,
        }));
      }
      const attrIds = Buffer.alloc(4 * Math.max(entries.length, 1));
      const categories = Buffer.alloc(4 * Math.max(entries.length, 1));
      entries.forEach((e, i) => {
        attrIds.writeUInt32LE(e.attrId, 4 * i);
        categories.writeUInt32LE(e.category >>> 0, 4 * i);
      });
      const made = makeVariants(entries.map((e) => ({ vt: VT.BSTR, value: e.pattern })));
      try {
        const filter = {
          count: entries.length, attrIds, categories,
          values: made.raw.length ? made.raw : Buffer.alloc(VARIANT_SIZE),
        };
        const result = out();
        const code = f.SearchReadMessage(fileTime(start), fileTime(end), count, filter, result);
        return { code, values: takeList(result[0], false) };
      } finally {
        releaseVariants(made);
      }
    },

    // The message categories: [{id, description}].
    messageCategories() {
      const count = [0];
      const ids = out();
      const descriptions = out();
      const code = f.QueryMessageCategories(count, ids, descriptions);
      const categories = [];
      if (code === codes.S_OK) {
        const n = count[0];
        const idValues = n && ids[0] ? koffi.decode(ids[0], "uint32", n) : [];
        for (let i = 0; i < n; i++) {
          const text = descriptions[0] ? koffi.decode(descriptions[0], 8 * i, "void *") : null;
          categories.push({ id: idValues[i], description: text ? koffi.decode(text, "char16_t", -1) : "" });
          f.CoTaskMemFree(text);
        }
        f.CoTaskMemFree(ids[0]);
        f.CoTaskMemFree(descriptions[0]);
      }
      return { code, categories };
    },
  };

  function takeItemIds(pointer) {
    if (!pointer) return [];
    const list = koffi.decode(pointer, b.ItemIDList);
    const ids = [];
    for (let i = 0; i < list.count; i++) {
      const id = koffi.decode(list.itemIds, 8 * i, "void *");
      ids.push(koffi.decode(id, "char16_t", -1));
      f.CoTaskMemFree(id);
    }
    f.CoTaskMemFree(list.itemIds);
    f.CoTaskMemFree(pointer);
    return ids;
  }

  return api;
}

module.exports = { open, codes, quality, VT, ATTR, CLOSE, hex, HdaError, fileTime, dateOfTicks, ticksOfDate };
