"use strict";
// End to end: a real OPC UA client over TCP on 127.0.0.1 against the server
// on a sample store, every answer compared with what qhda reads from the
// same store.

const test = require("node:test");
const assert = require("node:assert/strict");
const {
  AttributeIds, BrowseDirection, StatusCodes, HistoryReadRequest, HistoryReadValueId, ReadRawModifiedDetails,
  ReadAtTimeDetails, ReadProcessedDetails, ReadEventDetails, TimestampsToReturn, ObjectIds, NodeClassMask,
  AccessLevelFlag, FilterOperator, DataType, Variant, resolveNodeId,
} = require("node-opcua-client");
const { ContentFilter, ContentFilterElement, LiteralOperand, SimpleAttributeOperand, ElementOperand, EventFilter } =
  require("node-opcua-types");
const { missingTools, sampleStore, qhdaJson, startServer, connect } = require("./support");

const skip = missingTools();
const NS = "urn:qhda:historian";

// What a qhda quality name reads as to an OPC UA client: the severity and
// sub-status by name, then the historian flags.
const EXPECTED_STATUS = new Map([
  ["good", StatusCodes.Good.value],
  ["uncertain:last-usable", StatusCodes.UncertainLastUsableValue.value],
  ["bad:comm-failure", StatusCodes.BadNoCommunication.value],
  ["bad:sensor-failure", StatusCodes.BadSensorFailure.value],
  ["nobound", StatusCodes.BadBoundNotFound.value],
  ["nodata", StatusCodes.BadNoData.value],
]);
function expectedStatus(qualityName) {
  const [base, ...flags] = qualityName.split("+");
  let value = EXPECTED_STATUS.get(base);
  assert.notEqual(value, undefined, `no expectation for quality ${qualityName}`);
  if (base === "nobound" || base === "nodata") return value;
  let bits = 0;
  if (flags.includes("calculated")) bits |= 1;
  if (flags.includes("interpolated")) bits |= 2;
  if (bits) value = (value | 0x400 | bits) >>> 0;
  return value;
}

// A value as qhda prints it against the one the client got: an R4 travels
// as a float, printed by qhda in its shortest form.
function sameValue(got, want, dataType) {
  if (dataType === DataType.Float) return Math.fround(want) === got;
  if (dataType === DataType.DateTime) return got.toISOString().replace(".000Z", "Z") === want;
  return got === want;
}

function compareValues(dataValues, rows, what) {
  assert.equal(dataValues.length, rows.length, `${what}: ${dataValues.length} values, qhda ${rows.length}`);
  rows.forEach((row, i) => {
    const dv = dataValues[i];
    assert.equal(dv.statusCode.value >>> 0, expectedStatus(row.quality), `${what}[${i}] status ${dv.statusCode} for ${row.quality}`);
    // A missing bound has no time or value in qhda's answer; the client
    // gets the bound's time with BadBoundNotFound.
    if (row.quality.split("+")[0] === "nobound") return;
    assert.equal(dv.sourceTimestamp.toISOString().replace(".000Z", "Z"), row.time, `${what}[${i}] time`);
    assert.ok(sameValue(dv.value.value, row.value, dv.value.dataType), `${what}[${i}] value ${dv.value.value} vs ${row.value}`);
  });
}

function iso(date) {
  return date.toISOString().replace(".000Z", "Z");
}

test.describe("history over OPC UA against qhda", { skip: skip ?? false, timeout: 240000 }, () => {
  let store;
  let server;
  let c;
  let ns;
  const node = (id) => `ns=${ns};s=${id}`;

  test.before(async () => {
    store = sampleStore({ Trend: 100 });
    server = await startServer(store);
    c = await connect(server.url);
    const namespaces = await c.session.readNamespaceArray();
    ns = namespaces.indexOf(NS);
    assert.ok(ns > 0, "the server's namespace");
  });
  test.after(async () => {
    if (c) await c.close();
    if (server) assert.equal(await server.stop(), 0, "the server stops cleanly on SIGTERM");
  });

  async function historyRead(details, nodes, { release = false } = {}) {
    const response = await c.session.historyRead(new HistoryReadRequest({
      historyReadDetails: details,
      timestampsToReturn: TimestampsToReturn.Source,
      releaseContinuationPoints: release,
      nodesToRead: nodes.map((n) => new HistoryReadValueId(n.nodeId !== undefined ? n : { nodeId: n })),
    }));
    return response.results;
  }

  // All pages of one node's read.
  async function readAll(details, nodeId) {
    const values = [];
    let continuationPoint = null;
    let pages = 0;
    do {
      const [r] = await historyRead(details, [{ nodeId, continuationPoint }]);
      assert.ok(r.statusCode.isGood(), `page ${pages}: ${r.statusCode}`);
      values.push(...(r.historyData.dataValues || []));
      continuationPoint = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
      pages++;
      assert.ok(pages < 100, "pages end");
    } while (continuationPoint);
    return { values, pages };
  }

  test.test("browse: the items with their types, access, description and units", async () => {
    const items = qhdaJson(store, ["items"]);
    const browse = await c.session.browse({
      nodeId: node("/Items"), browseDirection: BrowseDirection.Forward, nodeClassMask: NodeClassMask.Variable, resultMask: 63,
    });
    assert.deepEqual(browse.references.map((r) => r.browseName.name).sort(), items.map((i) => i.item).sort());
    const types = { VT_R4: DataType.Float, VT_R8: DataType.Double, VT_BOOL: DataType.Boolean, VT_BSTR: DataType.String };
    for (const item of items) {
      const read = await c.session.read([AttributeIds.DataType, AttributeIds.Historizing, AttributeIds.AccessLevel,
        AttributeIds.Description].map((attributeId) => ({ nodeId: node(item.item), attributeId })));
      assert.deepEqual(read[0].value.value, resolveNodeId(types[item.type]), `${item.item} data type`);
      assert.equal(read[1].value.value, true, `${item.item} historizing`);
      const access = read[2].value.value;
      assert.ok(access & AccessLevelFlag.HistoryRead, "HistoryRead");
      assert.equal(access & AccessLevelFlag.HistoryWrite, 0, "no HistoryWrite on a read-only server");
      assert.equal(read[3].value.value.text, item.description);
      const units = await c.session.translateBrowsePath({
        startingNode: node(item.item), relativePath: { elements: [{ targetName: { name: "EngineeringUnits", namespaceIndex: 0 } }] },
      });
      if (item.units) {
        const eu = await c.session.read({ nodeId: units.targets[0].targetId, attributeId: AttributeIds.Value });
        assert.equal(eu.value.value.displayName.text, item.units);
      } else {
        assert.equal(units.statusCode.isGood(), false, `${item.item} has no units`);
      }
    }
  });

  test.test("raw reads with and without bounds, numValuesPerNode, backward", async () => {
    const now = Date.now();
    const start = new Date(Math.floor((now - 5 * 3600e3) / 60000) * 60000 - 30000);
    const end = new Date(start.getTime() + 9 * 60000);
    const cases = [
      { item: "Plant.Boiler.Pressure", bounds: false, max: 0 },
      { item: "Plant.Boiler.Pressure", bounds: true, max: 0 },
      { item: "Plant.Boiler.Temperature", bounds: false, max: 4 },
      { item: "Plant.Pump.Running", bounds: true, max: 0 },
      { item: "Plant.Batch.Name", bounds: false, max: 0, start: new Date(now - 86400e3) },
      { item: "Plant.Feed.Flow", bounds: false, max: 0, backward: true },
    ];
    for (const k of cases) {
      const s = k.start ?? start;
      const args = ["read", k.item, "-s", iso(s), "-e", iso(end)];
      if (k.bounds) args.push("--bounds");
      if (k.max) args.push("-n", String(k.max));
      if (k.backward) args.push("--backward");
      let rows;
      try {
        rows = qhdaJson(store, args);
      } catch (err) {
        rows = JSON.parse(err.stdout); // "more data" with -n answers 0 but says so
      }
      const details = new ReadRawModifiedDetails({
        startTime: k.backward ? end : s, endTime: k.backward ? s : end, numValuesPerNode: k.max, returnBounds: k.bounds,
      });
      const [r] = await historyRead(details, [node(k.item)]);
      assert.ok(r.statusCode.isGood(), `${k.item}: ${r.statusCode}`);
      compareValues(r.historyData.dataValues, rows, `${k.item} ${JSON.stringify(k)}`);
      if (k.max) assert.ok(r.continuationPoint && r.continuationPoint.length, "a cut read gives a continuation point");
    }
  });

  test.test("paging past the library's limit by continuation points, and releasing them", async () => {
    const start = new Date(Date.now() - 86400e3 - 3600e3);
    const end = new Date();
    const rows = qhdaJson(store, ["read", "Plant.Feed.Flow", "-s", iso(start), "-e", iso(end)]);
    assert.ok(rows.length > 1000, "a day of values");
    const details = new ReadRawModifiedDetails({ startTime: start, endTime: end, numValuesPerNode: 0 });
    const all = await readAll(details, node("Plant.Feed.Flow"));
    assert.ok(all.pages >= Math.ceil(rows.length / 100), `pages of at most the limit of 100: ${all.pages}`);
    compareValues(all.values, rows, "paged");
    // Pages of a client's own size, backward.
    const backward = await readAll(new ReadRawModifiedDetails({ startTime: end, endTime: start, numValuesPerNode: 70 }), node("Plant.Feed.Flow"));
    compareValues(backward.values, [...rows].reverse(), "paged backward");
    // With bounds, in pages of 70 and of the library's limit: the bounds at
    // the two ends only, each value once.
    const bs = new Date(Math.floor(Date.now() / 60000) * 60000 - 5 * 3600e3 - 30000);
    const be = new Date(bs.getTime() + 5 * 3600e3);
    const bounded = qhdaJson(store, ["read", "Plant.Feed.Flow", "-s", iso(bs), "-e", iso(be), "--bounds"]);
    assert.ok(bounded.length > 200, "hours of values");
    for (const size of [70, 0]) {
      const paged = await readAll(new ReadRawModifiedDetails({ startTime: bs, endTime: be, numValuesPerNode: size, returnBounds: true }),
        node("Plant.Feed.Flow"));
      assert.ok(paged.pages >= 3, `pages of ${size}`);
      compareValues(paged.values, bounded, `paged with bounds, ${size} a page`);
    }

    const [first] = await historyRead(details, [node("Plant.Feed.Flow")]);
    assert.equal(first.historyData.dataValues.length, 100);
    const cp = first.continuationPoint;
    const [released] = await historyRead(details, [{ nodeId: node("Plant.Feed.Flow"), continuationPoint: cp }], { release: true });
    assert.equal(released.statusCode.value, StatusCodes.Good.value);
    const [again] = await historyRead(details, [{ nodeId: node("Plant.Feed.Flow"), continuationPoint: cp }]);
    assert.equal(again.statusCode.value, StatusCodes.BadContinuationPointInvalid.value, "a released point is gone");
  });

  test.test("at time and resampled (Interpolative) values", async () => {
    const base = Math.floor(Date.now() / 60000) * 60000;
    const times = [base - 7200e3 + 15000, base - 3600e3, base - 1800e3 - 1000, base - 90e3];
    const rows = qhdaJson(store, ["read-at", "Plant.Boiler.Temperature", ...times.map((t) => iso(new Date(t)))]);
    const [r] = await historyRead(new ReadAtTimeDetails({ reqTimes: times.map((t) => new Date(t)) }), [node("Plant.Boiler.Temperature")]);
    assert.ok(r.statusCode.isGood(), String(r.statusCode));
    compareValues(r.historyData.dataValues, rows, "at time");

    const start = new Date(base - 3 * 3600e3);
    const end = new Date(base - 2 * 3600e3);
    const grid = qhdaJson(store, ["resample", "Plant.Feed.Flow", "-s", iso(start), "-e", iso(end), "-i", "300"]);
    const [p] = await historyRead(new ReadProcessedDetails({ aggregateConfiguration: { useServerCapabilitiesDefaults: true },
      startTime: start, endTime: end, processingInterval: 300000, aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Interpolative)],
    }), [node("Plant.Feed.Flow")]);
    assert.ok(p.statusCode.isGood(), String(p.statusCode));
    compareValues(p.historyData.dataValues, grid, "interpolative");
  });

  test.test("processed: an hour's closes against qhda close", async () => {
    const end = new Date();
    const start = new Date(end.getTime() - 6 * 3600e3);
    const aggregates = [["average", "Average"], ["minimum", "Minimum"], ["maximum", "Maximum"], ["count", "Count"],
      ["total", "Total"], ["range", "Range"], ["delta", "Delta"], ["start", "Start"], ["end", "End"], ["timeaverage", "TimeAverage"]];
    const rows = qhdaJson(store, ["close", "Plant.Boiler.Temperature", "-k", "hour", "-a", aggregates.map((a) => a[0]).join(","),
      "-s", iso(start), "-e", iso(end)]);
    assert.ok(rows.length >= 3, "hours closed");
    const [r0] = await historyRead(new ReadProcessedDetails({ aggregateConfiguration: { useServerCapabilitiesDefaults: true },
      startTime: start, endTime: end, processingInterval: 3600000,
      aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Average)],
    }), [node("Plant.Boiler.Temperature")]);
    assert.equal(r0.historyData.dataValues.length, rows.length);
    for (const [name, fn] of aggregates) {
      const [r] = await historyRead(new ReadProcessedDetails({ aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        startTime: start, endTime: end, processingInterval: 3600000, aggregateType: [resolveNodeId(ObjectIds[`AggregateFunction_${fn}`])],
      }), [node("Plant.Boiler.Temperature")]);
      assert.ok(r.statusCode.isGood(), `${fn}: ${r.statusCode}`);
      compareValues(r.historyData.dataValues, rows.map((row) => ({ time: row.time, quality: row.quality, value: row[name] })), fn);
    }
    // A day's close of the same item.
    const days = qhdaJson(store, ["close", "Plant.Boiler.Temperature", "-k", "day", "-a", "maximum", "-s", "-3d"]);
    const [d] = await historyRead(new ReadProcessedDetails({ aggregateConfiguration: { useServerCapabilitiesDefaults: true },
      startTime: new Date(Date.now() - 3 * 86400e3), endTime: new Date(), processingInterval: 86400000,
      aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Maximum)],
    }), [node("Plant.Boiler.Temperature")]);
    compareValues(d.historyData.dataValues, days.map((row) => ({ time: row.time, quality: row.quality, value: row.maximum })), "day");
  });

  test.test("modified: deleted values read back as deletions", async () => {
    const base = Math.floor(Date.now() / 60000) * 60000;
    const s = new Date(base - 4 * 3600e3);
    const e = new Date(s.getTime() + 5 * 60000);
    const { qhda } = require("./support");
    qhda(store, ["delete", "Plant.Boiler.Temperature", "-s", iso(s), "-e", iso(e)]);
    const rows = qhdaJson(store, ["modified", "Plant.Boiler.Temperature", "-s", iso(new Date(s - 60000)), "-e", iso(new Date(e.getTime() + 60000))]);
    assert.ok(rows.length >= 5, "deleted values");
    const [r] = await historyRead(new ReadRawModifiedDetails({
      isReadModified: true, startTime: new Date(s - 60000), endTime: new Date(e.getTime() + 60000), numValuesPerNode: 0,
    }), [node("Plant.Boiler.Temperature")]);
    assert.ok(r.statusCode.isGood(), String(r.statusCode));
    compareValues(r.historyData.dataValues, rows, "modified");
    assert.equal(r.historyData.modificationInfos.length, rows.length);
    for (const info of r.historyData.modificationInfos) assert.equal(info.updateType, 4 /* Delete */);
  });

  function messageFilter(where) {
    const select = ["EventId", "Time", "Message", "Category", "Attributes"].map((name) => new SimpleAttributeOperand({
      typeDefinitionId: resolveNodeId(ObjectTypeIdsBase), browsePath: [{ name, namespaceIndex: name === "Category" || name === "Attributes" ? ns : 0 }],
      attributeId: AttributeIds.Value,
    }));
    return new EventFilter({ selectClauses: select, whereClause: where ?? new ContentFilter({ elements: [] }) });
  }
  const ObjectTypeIdsBase = "i=2041"; // BaseEventType
  const field = (name, own = false) => new SimpleAttributeOperand({
    typeDefinitionId: resolveNodeId(ObjectTypeIdsBase), browsePath: [{ name, namespaceIndex: own ? ns : 0 }], attributeId: AttributeIds.Value,
  });
  const literal = (dataType, value) => new LiteralOperand({ value: new Variant({ dataType, value }) });
  const el = (filterOperator, filterOperands) => new ContentFilterElement({ filterOperator, filterOperands });

  function compareEvents(events, rows, category) {
    assert.equal(events.length, rows.length, `${events.length} events, qhda ${rows.length}`);
    rows.forEach((row, i) => {
      const [, time, message, cat, attributes] = events[i].eventFields;
      assert.equal(iso(time.value), row.time);
      assert.equal(message.value.text, row.body);
      assert.deepEqual(attributes.value, row.attributes.map((a) => `${a.id}=${a.value}`));
      if (category !== undefined) assert.equal(cat.value, category);
    });
  }

  test.test("events: the messages, plain and through a where clause, against qhda", async () => {
    const start = new Date(Date.now() - 2 * 86400e3);
    const end = new Date();
    const all = qhdaJson(store, ["messages", "read", "-s", iso(start), "-e", iso(end)]);
    const [r] = await historyRead(new ReadEventDetails({ startTime: start, endTime: end, numValuesPerNode: 0, filter: messageFilter() }),
      [resolveNodeId(ObjectIds.Server)]);
    assert.ok(r.statusCode.isGood(), String(r.statusCode));
    compareEvents(r.historyData.events, all);

    const where = new ContentFilter({ elements: [
      el(FilterOperator.And, [new ElementOperand({ index: 1 }), new ElementOperand({ index: 2 })]),
      el(FilterOperator.Equals, [field("Category", true), literal(DataType.UInt32, 5)]),
      el(FilterOperator.Like, [field("Message"), literal(DataType.String, "%alarm%")]),
    ] });
    const alarms = qhdaJson(store, ["messages", "search", "cat=5 and body='*alarm*'", "-s", iso(start), "-e", iso(end)]);
    assert.ok(alarms.length >= 2);
    const [a] = await historyRead(new ReadEventDetails({ startTime: start, endTime: end, filter: messageFilter(where) }), [node("/Messages")]);
    compareEvents(a.historyData.events, alarms, 5);

    // Pages of two, through continuation points.
    const paged = [];
    let cp = null;
    do {
      const [p] = await historyRead(new ReadEventDetails({ startTime: start, endTime: end, numValuesPerNode: 2, filter: messageFilter() }),
        [{ nodeId: resolveNodeId(ObjectIds.Server), continuationPoint: cp }]);
      paged.push(...p.historyData.events);
      cp = p.continuationPoint && p.continuationPoint.length ? p.continuationPoint : null;
    } while (cp);
    compareEvents(paged, all);

    const or = new ContentFilter({ elements: [
      el(FilterOperator.Or, [new ElementOperand({ index: 1 }), new ElementOperand({ index: 2 })]),
      el(FilterOperator.Equals, [field("Attribute7", true), literal(DataType.String, "3")]),
      el(FilterOperator.Equals, [field("Category", true), literal(DataType.UInt32, 7)]),
    ] });
    const either = qhdaJson(store, ["messages", "search", "attr7=3 or cat=7", "-s", iso(start), "-e", iso(end)]);
    const [o] = await historyRead(new ReadEventDetails({ startTime: start, endTime: end, filter: messageFilter(or) }), [node("/Messages")]);
    compareEvents(o.historyData.events, either);
  });

  test.test("bad requests get their status and the server keeps serving", async () => {
    const now = new Date();
    const hourAgo = new Date(now - 3600e3);
    const raw = new ReadRawModifiedDetails({ startTime: hourAgo, endTime: now });
    const greater = new ContentFilter({ elements: [el(FilterOperator.GreaterThan, [field("Severity"), literal(DataType.UInt16, 100)])] });
    const wildcard = new ContentFilter({ elements: [el(FilterOperator.Like, [field("Message"), literal(DataType.String, "a*b%")])] });
    const cases = [
      { what: "unknown node", details: raw, node: `ns=${ns};s=Plant.Nope`, want: StatusCodes.BadNodeIdUnknown },
      { what: "a start and no count", details: new ReadRawModifiedDetails({ startTime: hourAgo }), want: StatusCodes.BadHistoryOperationInvalid },
      { what: "no times", details: new ReadRawModifiedDetails({ numValuesPerNode: 5 }), want: StatusCodes.BadHistoryOperationInvalid },
      { what: "an aggregate it does not compute", details: new ReadProcessedDetails({ aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        startTime: hourAgo, endTime: now, processingInterval: 3600000, aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_StandardDeviationSample)],
      }), want: StatusCodes.BadAggregateNotSupported },
      { what: "a close aggregate at a 7-minute interval", details: new ReadProcessedDetails({ aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        startTime: hourAgo, endTime: now, processingInterval: 420000, aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Average)],
      }), want: StatusCodes.BadAggregateNotSupported },
      { what: "an event filter it cannot map", details: new ReadEventDetails({ startTime: hourAgo, endTime: now, filter: messageFilter(greater) }),
        node: resolveNodeId(ObjectIds.Server), want: StatusCodes.BadFilterOperatorUnsupported },
      { what: "a pattern with the search's own wildcard", details: new ReadEventDetails({ startTime: hourAgo, endTime: now, filter: messageFilter(wildcard) }),
        node: resolveNodeId(ObjectIds.Server), want: StatusCodes.BadFilterLiteralInvalid },
      { what: "a made-up continuation point", details: raw, cp: Buffer.from("00112233445566778899aabbccddeeff", "hex"), want: StatusCodes.BadContinuationPointInvalid },
      { what: "a folder", details: raw, node: node("/Items"), want: StatusCodes.BadHistoryOperationUnsupported },
    ];
    for (const k of cases) {
      const [r] = await historyRead(k.details, [{ nodeId: k.node ?? node("Plant.Feed.Flow"), continuationPoint: k.cp ?? null }]);
      assert.equal(r.statusCode.value, k.want.value, `${k.what}: ${r.statusCode}`);
      const [ok] = await historyRead(raw, [node("Plant.Feed.Flow")]);
      assert.ok(ok.statusCode.isGood() && ok.historyData.dataValues.length > 0, `serving after ${k.what}`);
    }
  });
});

test.describe("history of values imported with their own times", { skip: skip ?? false, timeout: 120000 }, () => {
  test.test("raw, paged and resampled reads of 2010's imported values against qhda", async () => {
    const { tempDir, qhda } = require("./support");
    const fs = require("node:fs");
    const path = require("node:path");
    const root = tempDir("import");
    const store = { root, dir: path.join(root, "store") };
    const conf = path.join(root, "import.conf");
    // An item may be called like a folder of the server ("Items").
    fs.writeFileSync(conf, 'item 60 Site.Temperature R8 2880 description="Outside" units="degC"\n' +
      "item 60 Items I4 2880\n");
    qhda(store, ["init", "--config", conf]);
    const t0 = Date.UTC(2010, 5, 1, 8, 0, 0);
    const lines = ["time,value,quality"];
    for (let i = 0; i < 300; i++) {
      lines.push(`${iso(new Date(t0 + i * 60000))},${(20 + Math.sin(i / 20) * 5).toFixed(2)},${i % 50 === 7 ? "bad:sensor-failure" : "good"}`);
    }
    fs.writeFileSync(path.join(root, "t.csv"), lines.join("\n") + "\n");
    fs.writeFileSync(path.join(root, "l.csv"), ["time,value", ...Array.from({ length: 30 }, (_, i) => `${iso(new Date(t0 + i * 600000))},${i * 7 - 50}`)].join("\n") + "\n");
    qhda(store, ["import", "Site.Temperature", path.join(root, "t.csv")]);
    qhda(store, ["import", "Items", path.join(root, "l.csv")]);

    const server = await startServer(store);
    const c = await connect(server.url);
    try {
      const ns = (await c.session.readNamespaceArray()).indexOf(NS);
      const read = async (details, nodeId) => {
        const values = [];
        let continuationPoint = null;
        do {
          const response = await c.session.historyRead(new HistoryReadRequest({
            historyReadDetails: details, timestampsToReturn: TimestampsToReturn.Source,
            nodesToRead: [new HistoryReadValueId({ nodeId, continuationPoint })],
          }));
          const r = response.results[0];
          assert.ok(r.statusCode.isGood(), String(r.statusCode));
          values.push(...r.historyData.dataValues);
          continuationPoint = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
        } while (continuationPoint);
        return values;
      };
      const cases = [
        { item: "Site.Temperature", s: t0 - 600000, e: t0 + 300 * 60000, max: 0, bounds: true },
        { item: "Site.Temperature", s: t0 + 3600e3, e: t0 + 2 * 3600e3, max: 25, bounds: false },
        { item: "Items", s: t0, e: t0 + 5 * 3600e3, max: 0, bounds: true },
      ];
      for (const k of cases) {
        const args = ["read", k.item, "-s", iso(new Date(k.s)), "-e", iso(new Date(k.e))];
        if (k.bounds) args.push("--bounds");
        const rows = qhdaJson(store, args);
        const got = await read(new ReadRawModifiedDetails({
          startTime: new Date(k.s), endTime: new Date(k.e), numValuesPerNode: k.max, returnBounds: k.bounds,
        }), `ns=${ns};s=${k.item}`);
        compareValues(got, rows, `${k.item} ${JSON.stringify(k)}`);
      }
      const grid = qhdaJson(store, ["resample", "Items", "-s", iso(new Date(t0)), "-e", iso(new Date(t0 + 3 * 3600e3)), "-i", "900"]);
      const got = await read(new ReadProcessedDetails({
        aggregateConfiguration: { useServerCapabilitiesDefaults: true }, startTime: new Date(t0), endTime: new Date(t0 + 3 * 3600e3),
        processingInterval: 900000, aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Interpolative)],
      }), `ns=${ns};s=Items`);
      compareValues(got, grid, "resampled imported values");
    } finally {
      await c.close();
      assert.equal(await server.stop("SIGINT"), 0, "the server stops cleanly on SIGINT");
    }
  });
});
