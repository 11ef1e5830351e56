"use strict";
// History reads and changes of the served items and messages, each answered
// by the library's entry points (hda.js) and turned into the OPC UA records.

const crypto = require("node:crypto");
const {
  StatusCodes, DataType, Variant, DataValue, HistoryReadResult, HistoryData, HistoryModifiedData,
  ModificationInfo, HistoryUpdateType, ReadRawModifiedDetails, ReadAtTimeDetails, ReadProcessedDetails,
  ReadEventDetails, LocalizedText, ObjectIds, VariantArrayType,
} = require("node-opcua");
const { HistoryEvent, HistoryEventFieldList } = require("node-opcua-types");
const { codes, VT, CLOSE, dateOfTicks, ticksOfDate } = require("./hda");
const { statusOfCode, statusOfQuality } = require("./status");
const { parseMessageText, whereGroups, FilterError } = require("./messages");

const TICKS_PER_SECOND = 10000000n;
const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;

// The aggregates of the close records, by the aggregate function's node.
const CLOSE_AGGREGATES = new Map([
  [ObjectIds.AggregateFunction_Average, 3],
  [ObjectIds.AggregateFunction_TimeAverage, 4],
  [ObjectIds.AggregateFunction_Total, 2],
  [ObjectIds.AggregateFunction_Minimum, 8],
  [ObjectIds.AggregateFunction_Maximum, 10],
  [ObjectIds.AggregateFunction_Count, 5],
  [ObjectIds.AggregateFunction_Start, 11],
  [ObjectIds.AggregateFunction_End, 12],
  [ObjectIds.AggregateFunction_Delta, 13],
  [ObjectIds.AggregateFunction_Range, 18],
]);
// The one aggregate whose meaning is "the value at each grid time" (held
// from the latest value at or before it).
const GRID_AGGREGATE = ObjectIds.AggregateFunction_Interpolative;
const SUPPORTED_AGGREGATES = [GRID_AGGREGATE, ...CLOSE_AGGREGATES.keys()];

// The OPC UA data type of a VARTYPE.
const DATA_TYPES = new Map([
  [VT.I1, DataType.SByte], [VT.UI1, DataType.Byte], [VT.I2, DataType.Int16], [VT.UI2, DataType.UInt16],
  [VT.I4, DataType.Int32], [VT.INT, DataType.Int32], [VT.UI4, DataType.UInt32], [VT.UINT, DataType.UInt32],
  [VT.I8, DataType.Int64], [VT.UI8, DataType.UInt64], [VT.R4, DataType.Float], [VT.R8, DataType.Double],
  [VT.CY, DataType.Double], [VT.DATE, DataType.DateTime], [VT.BSTR, DataType.String], [VT.BOOL, DataType.Boolean],
]);

function dataTypeOf(vt) {
  return DATA_TYPES.get(vt) ?? DataType.Variant;
}

function int64Words(big) {
  const u = BigInt.asUintN(64, big);
  return [Number(u >> 32n), Number(u & 0xffffffffn)];
}

function variantOf(vt, value) {
  if (value === null || value === undefined) return new Variant({ dataType: DataType.Null });
  const dataType = dataTypeOf(vt);
  if (dataType === DataType.Int64 || dataType === DataType.UInt64) {
    return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: int64Words(BigInt(value)) });
  }
  return new Variant({ dataType, value });
}

// A time a client sent: null when it is unset (the minimum DateTime).
function clientTime(date) {
  if (!date || !(date instanceof Date) || Number.isNaN(date.getTime())) return null;
  return date.getTime() <= Date.UTC(1601, 0, 1) ? null : date;
}

// ---- Continuation points -----------------------------------------------------
// Kept per session, as the rest of a read: a client that asks again with the
// point gets the next page; a released or unknown point is refused.
const MAX_POINTS_PER_SESSION = 50;
const pointsBySession = new WeakMap();

function sessionPoints(context) {
  const session = context && context.session ? context.session : context;
  let points = pointsBySession.get(session);
  if (!points) {
    points = new Map();
    pointsBySession.set(session, points);
  }
  return points;
}

function keepPoint(context, state) {
  const points = sessionPoints(context);
  if (points.size >= MAX_POINTS_PER_SESSION) return null;
  const id = crypto.randomBytes(16);
  points.set(id.toString("hex"), state);
  return id;
}

function takePoint(context, continuationPoint) {
  const points = sessionPoints(context);
  const key = continuationPoint.toString("hex");
  const state = points.get(key);
  points.delete(key);
  return state;
}

function result(statusCode, extra = {}) {
  return new HistoryReadResult({ statusCode, ...extra });
}

// ---- The reads -----------------------------------------------------------------
function createHistory(api) {
  const items = new Map(); // item ID -> { vt, valueSize }

  // The item's type and, for a text item, how many bytes of a text (in
  // UTF-8) its records keep.
  function describeItem(itemId) {
    let item = items.get(itemId);
    if (!item) {
      const type = api.readAttribute(itemId, api.ATTR.DATA_TYPE);
      item = { vt: type.value ? type.value.value : VT.EMPTY, valueSize: 0 };
      if (item.vt === VT.BSTR) {
        const size = api.readAttribute(itemId, api.ATTR.VALUE_SIZE);
        item.valueSize = size.value ? size.value.value : 0;
      }
      items.set(itemId, item);
    }
    return item;
  }

  function dataValueOf(entry, timeOverride) {
    const time = timeOverride ?? entry.time;
    const statusCode = statusOfQuality(entry.quality);
    return new DataValue({
      value: variantOf(entry.vt, entry.value),
      statusCode,
      sourceTimestamp: time,
      serverTimestamp: time,
    });
  }

  // Bound entries without a value carry the time of the bound they stand
  // for: the range's start first, its end last.
  function boundTime(entry, index, count, first, last) {
    if (entry.ticks !== 0n) return null;
    return index === 0 ? first : index === count - 1 ? last : null;
  }

  // A page of a raw read: ask for want values; a count above the library's
  // limit is asked again as "up to the limit" (both times given) or halved.
  function rawPage(start, end, want, bounds, itemId) {
    let r = api.readRaw(start, end, want, bounds, itemId);
    let asked = want;
    while (r.code === codes.TOO_MANY_VALUES && asked !== 0) {
      asked = start && end ? 0 : Math.floor(asked / 2);
      if (asked === 0 && !(start && end)) break;
      r = api.readRaw(start, end, asked, bounds, itemId);
    }
    return { ...r, asked };
  }

  // The library's arguments of a read and what follows from them: a read
  // runs from its start (or, with only an end, back from the end); the
  // next page moves that side to just past the last value given.
  function direction(start, end) {
    return { forward: start !== null && (end === null || start < end), fromStart: start !== null };
  }

  function nextRange(start, end, lastTicks) {
    const { forward, fromStart } = direction(start, end);
    const next = dateOfTicks(forward ? lastTicks + TICKS_PER_SECOND : lastTicks - TICKS_PER_SECOND);
    return fromStart ? { start: next, end } : { start: null, end: next };
  }

  function readRaw(context, itemId, details, state) {
    const bounds = !!details.returnBounds;
    const count = details.numValuesPerNode >>> 0;
    const start = state ? state.start : clientTime(details.startTime);
    const end = state ? state.end : clientTime(details.endTime);
    const { forward, fromStart } = direction(start, end);
    const r = rawPage(start, end, count, bounds, itemId);
    if (r.code === codes.NO_DATA) return result(StatusCodes.GoodNoData, { historyData: new HistoryData({ dataValues: [] }) });
    if (r.code !== codes.S_OK && r.code !== codes.MORE_DATA) {
      return result(r.code === codes.E_INVALIDARG ? StatusCodes.BadHistoryOperationInvalid : statusOfCode(r.code));
    }
    const from = fromStart ? start : end;
    const to = fromStart ? end : null;
    let values = r.values;
    // A page after the first starts just past the last value given: its
    // leading bound is that value again (or no bound), so it goes.
    if (state && bounds && values.length > 0) {
      const fromTicks = ticksOfDate(from);
      const lead = values[0].ticks;
      if (lead === 0n || (forward ? lead < fromTicks : lead > fromTicks)) values = values.slice(1);
    }
    const openEnded = start === null || end === null;
    const more = r.code === codes.MORE_DATA || (r.asked > 0 && r.values.length >= r.asked && (openEnded || r.asked < count));
    // A read cut by its count still ends with the bound past the range's
    // end; that bound belongs to the last page, so it waits for it.
    if (more && bounds && values.length > 1) {
      const tail = values[values.length - 1].ticks;
      const past = tail === 0n || (to !== null && (forward ? tail > ticksOfDate(to) : tail < ticksOfDate(to)));
      if (past) values = values.slice(0, -1);
    }
    const dataValues = values.map((e, i) => dataValueOf(e, boundTime(e, i, values.length, from, to)));
    const stored = values.filter((e) => e.ticks !== 0n);
    let continuationPoint = null;
    if (more && stored.length > 0) {
      continuationPoint = keepPoint(context, { kind: "raw", itemId, ...nextRange(start, end, stored[stored.length - 1].ticks) });
      if (!continuationPoint) return result(StatusCodes.BadNoContinuationPoints);
    }
    return result(dataValues.length ? StatusCodes.Good : StatusCodes.GoodNoData, {
      continuationPoint, historyData: new HistoryData({ dataValues }),
    });
  }

  function readModified(context, itemId, details, state) {
    const count = details.numValuesPerNode >>> 0;
    const start = state ? state.start : clientTime(details.startTime);
    const end = state ? state.end : clientTime(details.endTime);
    const r = api.readModifiedRaw(start, end, count, itemId);
    if (r.code === codes.NO_DATA) {
      return result(StatusCodes.GoodNoData, { historyData: new HistoryModifiedData({ dataValues: [], modificationInfos: [] }) });
    }
    if (r.code !== codes.S_OK && r.code !== codes.MORE_DATA) {
      return result(r.code === codes.E_INVALIDARG ? StatusCodes.BadHistoryOperationInvalid : statusOfCode(r.code));
    }
    const dataValues = r.values.map((e) => dataValueOf(e));
    const modificationInfos = r.values.map((e) => new ModificationInfo({
      modificationTime: e.modificationTime && e.modificationTime.getTime() > Date.UTC(1601, 0, 1) ? e.modificationTime : null,
      updateType: HistoryUpdateType.Delete,
      userName: "",
    }));
    let continuationPoint = null;
    if (r.code === codes.MORE_DATA && r.values.length > 0) {
      continuationPoint = keepPoint(context, { kind: "modified", itemId, ...nextRange(start, end, r.values[r.values.length - 1].ticks) });
      if (!continuationPoint) return result(StatusCodes.BadNoContinuationPoints);
    }
    return result(dataValues.length ? StatusCodes.Good : StatusCodes.GoodNoData, {
      continuationPoint, historyData: new HistoryModifiedData({ dataValues, modificationInfos }),
    });
  }

  // Values at times; more times than one library read takes are read in
  // halves.
  function atTimes(times, itemId) {
    if (times.length === 0) return { code: codes.S_OK, values: [] };
    const r = api.readRawAtTime(times, itemId);
    if (r.code !== codes.TOO_MANY_VALUES || times.length === 1) return r;
    const half = Math.ceil(times.length / 2);
    const a = atTimes(times.slice(0, half), itemId);
    if (a.code !== codes.S_OK) return a;
    const b = atTimes(times.slice(half), itemId);
    return b.code !== codes.S_OK ? b : { code: codes.S_OK, values: a.values.concat(b.values) };
  }

  function readAtTime(itemId, details) {
    const times = (details.reqTimes || []).map((t) => clientTime(t));
    if (times.length === 0 || times.some((t) => t === null)) return result(StatusCodes.BadHistoryOperationInvalid);
    const r = atTimes(times, itemId);
    if (r.code !== codes.S_OK) {
      return result(r.code === codes.E_INVALIDARG ? StatusCodes.BadHistoryOperationInvalid : statusOfCode(r.code));
    }
    const dataValues = r.values.map((e, i) => dataValueOf(e, times[i]));
    return result(StatusCodes.Good, { historyData: new HistoryData({ dataValues }) });
  }

  // The close kind of a processing interval: an hour, a day, or a month (28
  // to 31 days).
  function closeKindOf(intervalMs) {
    if (intervalMs === HOUR_MS) return CLOSE.HOUR;
    if (intervalMs === DAY_MS) return CLOSE.DAY;
    if ([28, 29, 30, 31].some((d) => intervalMs === d * DAY_MS)) return CLOSE.MONTH;
    return null;
  }

  function readProcessed(context, itemId, details, state) {
    const aggregate = state ? state.aggregate : aggregateNumber(details.aggregateType && details.aggregateType[0]);
    const intervalMs = state ? state.intervalMs : Number(details.processingInterval);
    const start = state ? state.start : clientTime(details.startTime);
    const end = state ? state.end : clientTime(details.endTime);
    if (start === null || end === null) return result(StatusCodes.BadHistoryOperationInvalid);
    if (aggregate === GRID_AGGREGATE) return readGrid(context, itemId, start, end, intervalMs);
    const aggregateId = CLOSE_AGGREGATES.get(aggregate);
    const kind = closeKindOf(intervalMs);
    if (aggregateId === undefined || kind === null) return result(StatusCodes.BadAggregateNotSupported);
    const r = api.readProcessedClose(start, end, itemId, kind, [aggregateId]);
    if (r.code === codes.NO_DATA) return result(StatusCodes.GoodNoData, { historyData: new HistoryData({ dataValues: [] }) });
    if (r.code === codes.NO_CLOSE_DATA) return result(StatusCodes.BadAggregateNotSupported);
    if (r.code !== codes.S_OK && r.code !== codes.S_FALSE) {
      return result(r.code === codes.E_INVALIDARG ? StatusCodes.BadHistoryOperationInvalid : statusOfCode(r.code));
    }
    if (r.codes[0] !== codes.S_OK) {
      return result(r.codes[0] === codes.NO_DATA ? StatusCodes.GoodNoData : StatusCodes.BadAggregateInvalidInputs);
    }
    const values = r.lists[0];
    const dataValues = values.map((e) => e.vt === VT.EMPTY
      ? new DataValue({ statusCode: StatusCodes.BadNoData, sourceTimestamp: e.time, serverTimestamp: e.time })
      : dataValueOf(e));
    // The library cuts a read at its close limit without saying so: a read
    // from just after the last record tells whether more follow.
    let continuationPoint = null;
    if (values.length > 0) {
      const forward = start < end;
      const lastTicks = values[values.length - 1].ticks;
      const next = dateOfTicks(forward ? lastTicks + TICKS_PER_SECOND : lastTicks - TICKS_PER_SECOND);
      if (forward ? next < end : next > end) {
        const probe = api.readProcessedClose(next, end, itemId, kind, [aggregateId]);
        if ((probe.code === codes.S_OK || probe.code === codes.S_FALSE) && probe.lists[0] && probe.lists[0].length > 0) {
          continuationPoint = keepPoint(context, { kind: "processed", itemId, aggregate, intervalMs, start: next, end });
          if (!continuationPoint) return result(StatusCodes.BadNoContinuationPoints);
        }
      }
    }
    return result(dataValues.length ? StatusCodes.Good : StatusCodes.GoodNoData, {
      continuationPoint, historyData: new HistoryData({ dataValues }),
    });
  }

  // The value at each grid time, every interval from the start; a grid
  // larger than one library read is continued from its next grid time, a
  // range holding more raw values than one raw read is read in smaller
  // pieces of the grid.
  function readGrid(context, itemId, start, end, intervalMs) {
    if (!Number.isInteger(intervalMs / 1000) || intervalMs <= 0 || intervalMs / 1000 > 0xffffffff) {
      return result(StatusCodes.BadAggregateNotSupported);
    }
    const interval = intervalMs / 1000;
    const forward = start < end;
    let pieceEnd = end;
    let r = api.readProcessedTrend(start, pieceEnd, interval, itemId);
    while (r.code === codes.MORE_DATA && r.values.length === 0) {
      const steps = Math.floor(Math.abs(pieceEnd - start) / intervalMs / 2);
      if (steps < 1) break;
      pieceEnd = new Date(start.getTime() + (forward ? 1 : -1) * steps * intervalMs);
      r = api.readProcessedTrend(start, pieceEnd, interval, itemId);
    }
    if (r.code === codes.NO_DATA) return result(StatusCodes.GoodNoData, { historyData: new HistoryData({ dataValues: [] }) });
    if (r.code !== codes.S_OK && r.code !== codes.MORE_DATA) {
      return result(r.code === codes.E_INVALIDARG ? StatusCodes.BadHistoryOperationInvalid : statusOfCode(r.code));
    }
    const dataValues = r.values.map((e) => dataValueOf(e));
    let continuationPoint = null;
    if (r.values.length > 0 && (r.code === codes.MORE_DATA || pieceEnd !== end)) {
      const last = r.values[r.values.length - 1].time;
      const next = new Date(last.getTime() + (forward ? intervalMs : -intervalMs));
      if (forward ? next < end : next > end) {
        continuationPoint = keepPoint(context, { kind: "processed", itemId, aggregate: GRID_AGGREGATE, intervalMs, start: next, end });
        if (!continuationPoint) return result(StatusCodes.BadNoContinuationPoints);
      }
    }
    return result(StatusCodes.Good, { continuationPoint, historyData: new HistoryData({ dataValues }) });
  }

  // The history read of one item variable (its historyRead).
  function readItem(context, itemId, details, continuationData) {
    const cp = continuationData && continuationData.continuationPoint;
    let state = null;
    if (cp && cp.length) {
      state = takePoint(context, cp);
      if (!state || state.itemId !== itemId) return result(StatusCodes.BadContinuationPointInvalid);
      if (continuationData.releaseContinuationPoints) return result(StatusCodes.Good);
    } else if (continuationData && continuationData.releaseContinuationPoints) {
      return result(StatusCodes.Good);
    }
    if (details instanceof ReadRawModifiedDetails) {
      return details.isReadModified ? readModified(context, itemId, details, state) : readRaw(context, itemId, details, state);
    }
    if (details instanceof ReadAtTimeDetails) return readAtTime(itemId, details);
    if (details instanceof ReadProcessedDetails) return readProcessed(context, itemId, details, state);
    return result(StatusCodes.BadHistoryOperationUnsupported);
  }

  const noHistory = () => result(StatusCodes.BadHistoryOperationUnsupported);
  return { readItem, describeItem, dataTypeOf, readEvents: createEventReader(api).readEvents, noHistory };
}

function aggregateNumber(nodeId) {
  if (!nodeId || nodeId.namespace !== 0 || typeof nodeId.value !== "number") return null;
  return nodeId.value;
}

// ---- Events: the messages ---------------------------------------------------------
function createEventReader(api) {
  // The fields a select clause may name, each from one message.
  function fieldValue(name, message, ctx) {
    switch (name) {
      case "EventId": return new Variant({ dataType: DataType.ByteString, value: message.eventId });
      case "EventType": return new Variant({ dataType: DataType.NodeId, value: ctx.eventTypeId });
      case "SourceNode": return new Variant({ dataType: DataType.NodeId, value: ctx.sourceNodeId });
      case "SourceName": return new Variant({ dataType: DataType.String, value: "Messages" });
      case "Time": case "ReceiveTime": return new Variant({ dataType: DataType.DateTime, value: message.time });
      case "Message": return new Variant({ dataType: DataType.LocalizedText, value: new LocalizedText({ text: message.body }) });
      case "Severity": return new Variant({ dataType: DataType.UInt16, value: message.severity });
      case "Category":
        return message.category === null ? new Variant({ dataType: DataType.Null })
          : new Variant({ dataType: DataType.UInt32, value: message.category });
      case "Quality": return new Variant({ dataType: DataType.StatusCode, value: message.status });
      case "Attributes":
        return new Variant({ dataType: DataType.String, arrayType: 1, value: message.attributes.map((a) => `${a.id}=${a.value}`) });
      default: {
        const m = /^Attribute([0-9]+)$/.exec(name || "");
        if (m) {
          const a = message.attributes.find((x) => x.id.split("@")[0] === m[1]);
          if (a) return new Variant({ dataType: DataType.String, value: a.value });
        }
        return new Variant({ dataType: DataType.Null });
      }
    }
  }

  function messageOf(entry, category) {
    const text = parseMessageText(typeof entry.value === "string" ? entry.value : "");
    const status = statusOfQuality(entry.quality);
    const eventId = crypto.createHash("sha1").update(`${entry.ticks}|${entry.value}`).digest().subarray(0, 16);
    return {
      eventId, time: entry.time, ticks: entry.ticks, body: text.body, attributes: text.attributes, category, status,
      severity: [500, 700, 900, 900][status.value >>> 30],
    };
  }

  // One read or search from a time: its messages (tagged with their category
  // where the filter fixes it) and whether more follow.
  function readFrom(start, end, count, searches) {
    if (searches === null) {
      const r = api.readMessage(start, end, count);
      return { code: r.code, messages: r.values.map((e) => messageOf(e, null)) };
    }
    const all = [];
    let code = codes.NO_DATA;
    for (const s of searches) {
      const r = api.searchMessages(start, end, count, s.groups);
      if (r.code !== codes.S_OK && r.code !== codes.MORE_DATA && r.code !== codes.NO_DATA) return { code: r.code, messages: [] };
      if (r.code === codes.MORE_DATA) code = codes.MORE_DATA;
      else if (r.code === codes.S_OK && code === codes.NO_DATA) code = codes.S_OK;
      r.values.forEach((e) => all.push({ m: messageOf(e, s.category), order: all.length }));
    }
    const forward = start !== null && (end === null || start < end);
    all.sort((a, b) => (a.m.ticks === b.m.ticks ? 0 : (a.m.ticks < b.m.ticks) === forward ? -1 : 1) || a.order - b.order);
    let messages = all.map((x) => x.m);
    if (count > 0 && messages.length > count) {
      messages = messages.slice(0, count);
      code = codes.MORE_DATA;
    }
    return { code, messages };
  }

  function readEvents(context, details, continuationData, ctx) {
    const cp = continuationData && continuationData.continuationPoint;
    let state = null;
    if (cp && cp.length) {
      state = takePoint(context, cp);
      if (!state || state.kind !== "events") return result(StatusCodes.BadContinuationPointInvalid);
      if (continuationData.releaseContinuationPoints) return result(StatusCodes.Good);
    } else if (continuationData && continuationData.releaseContinuationPoints) {
      return result(StatusCodes.Good);
    }
    if (!(details instanceof ReadEventDetails)) return result(StatusCodes.BadHistoryOperationUnsupported);
    const filter = details.filter;
    const selects = (filter && filter.selectClauses) || [];
    if (selects.length === 0) return result(StatusCodes.BadEventFilterInvalid);
    let searches = null;
    if (state) {
      searches = state.searches;
    } else {
      let groups;
      try {
        groups = whereGroups(filter.whereClause, ctx.eventTypeIds);
      } catch (err) {
        if (err instanceof FilterError) return result(err.statusCode);
        throw err;
      }
      if (groups !== null) {
        if (groups.length === 0) return result(StatusCodes.GoodNoData, { historyData: new HistoryEvent({ events: [] }) });
        // One search per category the groups fix, so that each message
        // carries its category; a group of any category makes it one search.
        const categories = [...new Set(groups.map((g) => g.category))];
        searches = categories.includes(null)
          ? [{ category: null, groups: groups.map((g) => ({ category: g.category ?? 0, terms: g.terms })) }]
          : categories.map((c) => ({ category: c, groups: groups.filter((g) => g.category === c) }));
      }
    }
    const count = details.numValuesPerNode >>> 0;
    const start = state ? state.start : clientTime(details.startTime);
    const end = state ? state.end : clientTime(details.endTime);
    const skip = state ? state.skip : 0;
    const r = readFrom(start, end, count === 0 ? 0 : count + skip, searches);
    if (r.code === codes.NO_DATA) return result(StatusCodes.GoodNoData, { historyData: new HistoryEvent({ events: [] }) });
    if (r.code !== codes.S_OK && r.code !== codes.MORE_DATA) {
      return result(r.code === codes.E_INVALIDARG ? StatusCodes.BadHistoryOperationInvalid : statusOfCode(r.code));
    }
    const messages = r.messages.slice(skip);
    const events = messages.map((m) => new HistoryEventFieldList({
      eventFields: selects.map((s) => fieldValue(s.browsePath && s.browsePath.length ? s.browsePath[s.browsePath.length - 1].name : null, m, ctx)),
    }));
    let continuationPoint = null;
    if (r.code === codes.MORE_DATA && messages.length > 0) {
      // The next page starts at the last second given, passing over the
      // messages of that second already read.
      const lastTicks = messages[messages.length - 1].ticks;
      const sameSecond = r.messages.filter((m) => m.ticks === lastTicks).length;
      const from = dateOfTicks(lastTicks);
      continuationPoint = keepPoint(context, {
        kind: "events", searches, skip: sameSecond, start: start !== null ? from : null, end: start !== null ? end : from,
      });
      if (!continuationPoint) return result(StatusCodes.BadNoContinuationPoints);
    }
    return result(events.length ? StatusCodes.Good : StatusCodes.GoodNoData, {
      continuationPoint, historyData: new HistoryEvent({ events }),
    });
  }

  return { readEvents };
}

module.exports = {
  createHistory, dataTypeOf, variantOf, clientTime, SUPPORTED_AGGREGATES, CLOSE_AGGREGATES, GRID_AGGREGATE,
};
