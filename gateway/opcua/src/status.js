"use strict";
// What the library's result codes and the stored qualities mean to an OPC UA
// client. The tables here are the ones the README shows.

const { StatusCodes, coerceStatusCode } = require("node-opcua");
const { codes } = require("./hda");

// A library result of a whole read or change, as the status of its node.
// Success-shaped codes keep their meaning; the caller handles MORE_DATA
// (a continuation point) before it gets here.
function statusOfCode(code) {
  switch (code | 0) {
    case codes.S_OK: return StatusCodes.Good;
    case codes.S_FALSE: return StatusCodes.Good;
    case codes.MORE_DATA: return StatusCodes.Good;
    case codes.NO_DATA: return StatusCodes.GoodNoData;
    case codes.NO_CLOSE_DATA: return StatusCodes.GoodNoData;
    case codes.ITEM_NOT_FOUND: return StatusCodes.BadNodeIdUnknown;
    case codes.PERIOD_NOT_FOUND: return StatusCodes.BadNodeIdUnknown;
    case codes.TOO_MANY_VALUES: return StatusCodes.BadTooManyOperations;
    case codes.E_INVALIDARG: return StatusCodes.BadInvalidArgument;
    case codes.E_NOTIMPL: return StatusCodes.BadHistoryOperationUnsupported;
    case codes.E_OUTOFMEMORY: return StatusCodes.BadOutOfMemory;
    case codes.OUT_OF_WORK_MEMORY: return StatusCodes.BadOutOfMemory;
    case codes.FILE_CHANGED: return StatusCodes.BadResourceUnavailable;
    case codes.WRITE_BACK_FAILED: return StatusCodes.BadResourceUnavailable;
    case codes.FILE_NOT_FOUND: return StatusCodes.BadNoData;
    case codes.PATH_NOT_FOUND: return StatusCodes.BadNoData;
    case codes.E_FAIL: return StatusCodes.BadInternalError;
    default: return (code | 0) < 0 ? StatusCodes.BadInternalError : StatusCodes.Good;
  }
}

// The quality's OPC part (low byte, bits 7..2) as a status code.
const QUALITY_STATUS = new Map([
  [0xc0, StatusCodes.Good],
  [0xd8, StatusCodes.GoodLocalOverride],
  [0x40, StatusCodes.Uncertain],
  [0x44, StatusCodes.UncertainLastUsableValue],
  [0x50, StatusCodes.UncertainSensorNotAccurate],
  [0x54, StatusCodes.UncertainEngineeringUnitsExceeded],
  [0x58, StatusCodes.UncertainSubNormal],
  [0x00, StatusCodes.Bad],
  [0x04, StatusCodes.BadConfigurationError],
  [0x08, StatusCodes.BadNotConnected],
  [0x0c, StatusCodes.BadDeviceFailure],
  [0x10, StatusCodes.BadSensorFailure],
  [0x14, StatusCodes.BadCommunicationError],
  [0x18, StatusCodes.BadNoCommunication],
  [0x1c, StatusCodes.BadOutOfService],
  [0x20, StatusCodes.BadWaitingForInitialData],
]);

// The historian flags (bits 16..24) that have a counterpart among the
// status code's historian bits.
const HDA_EXTRADATA = 0x00010000;
const HDA_INTERPOLATED = 0x00020000;
const HDA_CALCULATED = 0x00080000;
const HDA_NOBOUND = 0x00100000;
const HDA_NODATA = 0x00200000;
const HDA_PARTIAL = 0x01000000;

const INFO_DATA_VALUE = 0x400;
const HISTORIAN_CALCULATED = 0x1;
const HISTORIAN_INTERPOLATED = 0x2;
const HISTORIAN_PARTIAL = 0x4;
const HISTORIAN_EXTRADATA = 0x8;

// A stored value's quality as the status code of its DataValue.
function statusOfQuality(quality) {
  const q = quality >>> 0;
  const opc = q & 0xffff;
  if (opc === 0 && (q & HDA_NOBOUND) !== 0) return StatusCodes.BadBoundNotFound;
  if (opc === 0 && (q & HDA_NODATA) !== 0) return StatusCodes.BadNoData;
  let base;
  if (opc > 0xff) {
    base = StatusCodes.Bad;
  } else {
    base = QUALITY_STATUS.get(opc & 0xfc);
    if (base === undefined) {
      const severity = opc & 0xc0;
      base = severity === 0xc0 ? StatusCodes.Good : severity === 0x40 ? StatusCodes.Uncertain : StatusCodes.Bad;
    }
  }
  let bits = 0;
  // The limit: low 1, high 2, constant 3, in the same order in both.
  const limit = opc <= 0xff ? opc & 3 : 0;
  bits |= limit << 8;
  if (q & HDA_CALCULATED) bits |= HISTORIAN_CALCULATED;
  if (q & HDA_INTERPOLATED) bits |= HISTORIAN_INTERPOLATED;
  if (q & HDA_PARTIAL) bits |= HISTORIAN_PARTIAL;
  if (q & HDA_EXTRADATA) bits |= HISTORIAN_EXTRADATA;
  if (bits === 0) return base;
  return coerceStatusCode((base.value | INFO_DATA_VALUE | bits) >>> 0);
}

// The quality a client's status code is stored with (inserts and replaces):
// the OPC part of the tables above, read backwards; a code without a row of
// its own keeps its severity.
function qualityOfStatus(statusCode) {
  const value = statusCode.value >>> 0;
  const base = (value & 0xffff0000) >>> 0;
  for (const [bits, status] of QUALITY_STATUS) {
    if ((status.value >>> 0) === base) return bits | ((value >>> 8) & 3);
  }
  const severity = value >>> 30;
  return (severity === 0 ? 0xc0 : severity === 1 ? 0x40 : 0x00) | ((value >>> 8) & 3);
}

module.exports = { statusOfCode, statusOfQuality, qualityOfStatus, QUALITY_STATUS };
