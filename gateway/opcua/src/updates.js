"use strict";
// History changes of the items: inserts and replaces through the raw append
// and replace, deletes of a range and at times.

const { StatusCodes, DataType, HistoryUpdateResult } = require("node-opcua");
const { UpdateDataDetails, DeleteRawModifiedDetails, DeleteAtTimeDetails } = require("node-opcua-types");
const { codes, VT } = require("./hda");
const { statusOfCode, qualityOfStatus } = require("./status");
const { clientTime } = require("./history");

const PerformUpdate = { Insert: 1, Replace: 2, Update: 3, Remove: 4 };

// An insert is an append, and an append is stamped with the current second:
// a value whose own time is further from the server's clock than this is
// refused instead of being stored at another time than the client gave.
const INSERT_CLOCK_TOLERANCE_MS = 10000;

const INTEGER_RANGES = new Map([
  [VT.I1, [-128, 127]], [VT.UI1, [0, 255]], [VT.I2, [-32768, 32767]], [VT.UI2, [0, 65535]],
  [VT.I4, [-2147483648, 2147483647]], [VT.INT, [-2147483648, 2147483647]],
  [VT.UI4, [0, 4294967295]], [VT.UINT, [0, 4294967295]],
]);

const NUMERIC_TYPES = new Set([
  DataType.SByte, DataType.Byte, DataType.Int16, DataType.UInt16, DataType.Int32, DataType.UInt32,
  DataType.Int64, DataType.UInt64, DataType.Float, DataType.Double,
]);

function bigOf(variant) {
  const v = variant.value;
  if (Array.isArray(v)) {
    const u = (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0);
    return variant.dataType === DataType.Int64 ? BigInt.asIntN(64, u) : u;
  }
  return BigInt(v);
}

// A client's value in the item's type, or null when it does not convert
// exactly.
function storedValue(variant, vt) {
  if (!variant || variant.arrayType) return null;
  const type = variant.dataType;
  const v = variant.value;
  if (vt === VT.BSTR) return type === DataType.String && typeof v === "string" ? { vt, value: v } : null;
  if (vt === VT.BOOL) return type === DataType.Boolean ? { vt, value: !!v } : null;
  if (vt === VT.DATE) return type === DataType.DateTime && v instanceof Date ? { vt, value: v } : null;
  if (!NUMERIC_TYPES.has(type)) return null;
  if (vt === VT.I8 || vt === VT.UI8) {
    let big;
    try {
      big = type === DataType.Int64 || type === DataType.UInt64 ? bigOf(variant)
        : Number.isInteger(v) ? BigInt(v) : null;
    } catch {
      big = null;
    }
    if (big === null) return null;
    if (vt === VT.I8 ? BigInt.asIntN(64, big) !== big : big < 0n || BigInt.asUintN(64, big) !== big) return null;
    return { vt, value: big };
  }
  const n = type === DataType.Int64 || type === DataType.UInt64 ? Number(bigOf(variant)) : Number(v);
  if (!Number.isFinite(n)) return null;
  if (vt === VT.R8 || vt === VT.CY) return { vt, value: n };
  if (vt === VT.R4) return Math.fround(n) === n || type === DataType.Float ? { vt, value: n } : null;
  const range = INTEGER_RANGES.get(vt);
  if (!range || !Number.isInteger(n) || n < range[0] || n > range[1]) return null;
  return { vt, value: n };
}

function createUpdater(api, history) {
  // The entry of one value to write: its time, quality and value.
  function entryOf(dataValue, item) {
    const value = storedValue(dataValue.value, item.vt);
    if (!value) return null;
    return { time: clientTime(dataValue.sourceTimestamp), quality: qualityOfStatus(dataValue.statusCode), ...value };
  }

  function writeValue(itemId, item, dataValue, mode, now) {
    const entry = entryOf(dataValue, item);
    if (!entry) return StatusCodes.BadTypeMismatch;
    // A text the item's records cannot keep whole is refused, not cut.
    if (entry.vt === VT.BSTR && (entry.value.includes("\0") || Buffer.byteLength(entry.value, "utf8") > item.valueSize)) {
      return StatusCodes.BadOutOfRange;
    }
    const replace = () => {
      if (entry.time === null) return StatusCodes.BadInvalidTimestamp;
      const code = api.replaceRaw(itemId, [entry]);
      if (code === codes.S_OK) return StatusCodes.GoodEntryReplaced;
      if (code === codes.NO_DATA) return StatusCodes.BadNoEntryExists;
      return code === codes.E_FAIL ? StatusCodes.BadTypeMismatch : statusOfCode(code);
    };
    const insert = () => {
      if (entry.time !== null && Math.abs(entry.time.getTime() - now) > INSERT_CLOCK_TOLERANCE_MS) {
        return StatusCodes.BadTimestampNotSupported;
      }
      const code = api.appendRaw(itemId, [entry]);
      if (code === codes.S_OK) return StatusCodes.GoodEntryInserted;
      return code === codes.E_FAIL ? StatusCodes.BadTypeMismatch : statusOfCode(code);
    };
    if (mode === PerformUpdate.Replace) return replace();
    // An insert is appended at the current second, superseding a value
    // already stored in that second, as every append does.
    if (mode === PerformUpdate.Insert) return insert();
    // Update: replace what is there, insert what is not.
    const replaced = replace();
    return replaced === StatusCodes.BadNoEntryExists || replaced === StatusCodes.BadInvalidTimestamp ? insert() : replaced;
  }

  // One entry of a HistoryUpdate request, for an item that exists.
  function updateItem(itemId, details) {
    const item = history.describeItem(itemId);
    if (details instanceof UpdateDataDetails) {
      const mode = details.performInsertReplace;
      const values = details.updateValues || [];
      if (values.length === 0) return new HistoryUpdateResult({ statusCode: StatusCodes.BadNothingToDo });
      if (mode === PerformUpdate.Remove) {
        const operationResults = values.map((dv) => deleteAt(itemId, clientTime(dv.sourceTimestamp)));
        return new HistoryUpdateResult({ statusCode: StatusCodes.Good, operationResults });
      }
      if (![PerformUpdate.Insert, PerformUpdate.Replace, PerformUpdate.Update].includes(mode)) {
        return new HistoryUpdateResult({ statusCode: StatusCodes.BadHistoryOperationInvalid });
      }
      const now = Date.now();
      const operationResults = values.map((dv) => writeValue(itemId, item, dv, mode, now));
      return new HistoryUpdateResult({ statusCode: StatusCodes.Good, operationResults });
    }
    if (details instanceof DeleteRawModifiedDetails) {
      // The store keeps deleted values as its only modifications; they
      // cannot be deleted in turn.
      if (details.isDeleteModified) return new HistoryUpdateResult({ statusCode: StatusCodes.BadHistoryOperationUnsupported });
      const start = clientTime(details.startTime);
      const end = clientTime(details.endTime);
      if (start === null && end === null) return new HistoryUpdateResult({ statusCode: StatusCodes.BadInvalidArgument });
      const code = api.deleteRaw(start, end, itemId);
      if (code === codes.NO_DATA) return new HistoryUpdateResult({ statusCode: StatusCodes.GoodNoData });
      return new HistoryUpdateResult({ statusCode: statusOfCode(code) });
    }
    if (details instanceof DeleteAtTimeDetails) {
      const times = details.reqTimes || [];
      if (times.length === 0) return new HistoryUpdateResult({ statusCode: StatusCodes.BadNothingToDo });
      const operationResults = times.map((t) => deleteAt(itemId, clientTime(t)));
      return new HistoryUpdateResult({ statusCode: StatusCodes.Good, operationResults });
    }
    return new HistoryUpdateResult({ statusCode: StatusCodes.BadHistoryOperationUnsupported });
  }

  function deleteAt(itemId, time) {
    if (time === null) return StatusCodes.BadInvalidTimestamp;
    const code = api.deleteRawAtTime(time, itemId);
    if (code === codes.S_OK) return StatusCodes.Good;
    if (code === codes.NO_DATA) return StatusCodes.BadNoEntryExists;
    return statusOfCode(code);
  }

  return { updateItem };
}

module.exports = { createUpdater, storedValue, INSERT_CLOCK_TOLERANCE_MS };
