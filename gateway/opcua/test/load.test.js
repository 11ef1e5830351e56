"use strict";
// Load: 20 client sessions reading an hour of raw history in a loop for
// QHDA_LOAD_SECONDS (default 30), on loopback only, bounded in time and in
// reads. No read may fail; the server's descriptors must not grow, nor its
// memory beyond the collector's swing; the same read as a direct library
// call, in this process, must leave no memory behind (every record freed).
// The figures (reads a second, latency percentiles) are printed as the
// test's diagnostics.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const v8 = require("node:v8");
const vm = require("node:vm");
const { HistoryReadRequest, ReadRawModifiedDetails, TimestampsToReturn } = require("node-opcua-client");
const { missingTools, sampleStore, startServer, connect, binDir, storeEnv } = require("./support");

const skip = missingTools();
const SESSIONS = 20;
const SECONDS = Number(process.env.QHDA_LOAD_SECONDS || 30);
const MAX_READS = 2000000;

function processFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  return { rssKb, fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function figures(latenciesMs, seconds) {
  const sorted = [...latenciesMs].sort((a, b) => a - b);
  return {
    reads: sorted.length,
    perSecond: Math.round(sorted.length / seconds),
    p50: percentile(sorted, 50).toFixed(3), p95: percentile(sorted, 95).toFixed(3), p99: percentile(sorted, 99).toFixed(3),
  };
}

test.test(`load: ${SESSIONS} sessions reading raw history for ${SECONDS} s`, { skip: skip ?? false, timeout: (SECONDS + 120) * 1000 }, async (t) => {
  const store = sampleStore();
  const server = await startServer(store, ["--max-sessions", String(SESSIONS + 5)]);
  const sessions = [];
  try {
    for (let i = 0; i < SESSIONS; i++) sessions.push(await connect(server.url));
    const ns = (await sessions[0].session.readNamespaceArray()).indexOf("urn:qhda:historian");
    const nodeId = `ns=${ns};s=Plant.Feed.Flow`;
    const end = new Date();
    const start = new Date(end - 3600e3);
    const request = () => new HistoryReadRequest({
      historyReadDetails: new ReadRawModifiedDetails({ startTime: start, endTime: end, numValuesPerNode: 0 }),
      timestampsToReturn: TimestampsToReturn.Source, nodesToRead: [{ nodeId }],
    });
    const expected = (await sessions[0].session.historyRead(request())).results[0].historyData.dataValues.length;
    assert.ok(expected >= 59, "an hour of values");

    let reads = 0;
    const errors = [];
    const latencies = [];
    const loop = async (c, until, record) => {
      while (Date.now() < until && reads < MAX_READS) {
        const t0 = process.hrtime.bigint();
        const r = await c.session.historyRead(request());
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        reads++;
        const got = r.results[0];
        if (!got.statusCode.isGood() || got.historyData.dataValues.length !== expected) errors.push(String(got.statusCode));
        if (record) latencies.push(ms);
      }
    };
    // Warm-up: every session, a tenth of the time (at least 2 s).
    const warm = Math.max(2, SECONDS / 10) * 1000;
    await Promise.all(sessions.map((c) => loop(c, Date.now() + warm, false)));
    const before = processFigures(server.child.pid);
    // The resident memory every quarter second: the collector makes it a
    // saw, so what must not rise is the saw's floor.
    const samples = [];
    const sampler = setInterval(() => samples.push(processFigures(server.child.pid).rssKb), 250);
    const t0 = Date.now();
    await Promise.all(sessions.map((c) => loop(c, t0 + SECONDS * 1000, true)));
    clearInterval(sampler);
    const elapsed = (Date.now() - t0) / 1000;
    const after = processFigures(server.child.pid);
    // Once the load stops the collector catches up: on a loaded machine it
    // may lag behind for the whole last third, but memory the reads left
    // behind stays after it.
    let settled = after.rssKb;
    for (let i = 0; i < 12; i++) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      settled = Math.min(settled, processFigures(server.child.pid).rssKb);
    }
    const third = Math.max(1, Math.floor(samples.length / 3));
    const floorFirst = Math.min(...samples.slice(0, third));
    const floorLast = Math.min(...samples.slice(-third));
    const f = figures(latencies, elapsed);
    t.diagnostic(`server: ${f.reads} reads in ${elapsed.toFixed(1)} s by ${SESSIONS} sessions: ${f.perSecond} reads/s, ` +
      `latency p50 ${f.p50} ms, p95 ${f.p95} ms, p99 ${f.p99} ms (${expected} values a read)`);
    t.diagnostic(`server process: RSS ${before.rssKb} kB after warm-up, ${after.rssKb} kB at the end, ` +
      `${Math.min(...samples)} to ${Math.max(...samples)} kB during the run (floor ${floorFirst} kB in its first third, ` +
      `${floorLast} kB in its last, ${settled} kB once idle); descriptors ${before.fds} -> ${after.fds}`);
    assert.deepEqual(errors.slice(0, 5), [], `${errors.length} failed reads`);
    assert.ok(after.fds <= before.fds + 2, `descriptors grew from ${before.fds} to ${after.fds}`);
    // Measured from the higher of the first third's floor and the memory
    // after warm-up: a collection deeper than usual early in the run makes
    // a low first floor that later ones need not reach again.
    const floorEnd = Math.min(floorLast, settled);
    const floorStart = Math.max(floorFirst, before.rssKb);
    assert.ok(floorEnd < floorStart + 49152, `the memory's floor rose from ${floorStart} kB to ${floorEnd} kB`);

    // The same read as a direct call of the library, in this process.
    const hda = require("../src/hda").open(binDir);
    Object.assign(process.env, storeEnv(store.root));
    assert.equal(hda.startHistorian(store.dir), 0);
    // A full collection before each look at the resident memory, so that
    // what remains is what the calls left behind outside the JS heap.
    v8.setFlagsFromString("--expose-gc");
    const collect = vm.runInNewContext("gc");
    const rssAfterCollection = () => {
      collect();
      return Math.round(process.memoryUsage().rss / 1024);
    };
    for (let i = 0; i < 20000; i++) hda.readRaw(start, end, 0, false, "Plant.Feed.Flow");
    const rssBefore = rssAfterCollection();
    const direct = [];
    const seconds = Math.min(5, SECONDS);
    const until = Date.now() + seconds * 1000;
    while (Date.now() < until && direct.length < MAX_READS) {
      const t1 = process.hrtime.bigint();
      const r = hda.readRaw(start, end, 0, false, "Plant.Feed.Flow");
      direct.push(Number(process.hrtime.bigint() - t1) / 1e6);
      assert.equal(r.values.length, expected);
    }
    const rssAfter = rssAfterCollection();
    hda.stopHistorian();
    const d = figures(direct, seconds);
    t.diagnostic(`direct library call (QRKHDAReadRaw through koffi, one thread): ${d.perSecond} reads/s, p50 ${d.p50} ms, ` +
      `p95 ${d.p95} ms, p99 ${d.p99} ms; resident memory ${rssBefore} -> ${rssAfter} kB over ${d.reads} calls`);
    // A record left unfreed, or a view kept of one, costs hundreds of bytes a
    // call: tens of megabytes here.
    assert.ok(rssAfter - rssBefore < 4096, `the direct calls left ${rssAfter - rssBefore} kB behind`);
  } finally {
    for (const c of sessions) await c.close();
    assert.equal(await server.stop(), 0, "the server stops cleanly with its sessions");
  }
});
