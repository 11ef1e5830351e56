"use strict";
// Load: 20 client sessions reading an hour of raw history in a loop for
// QHDA_LOAD_SECONDS (default 30), on loopback only, bounded in time and in
// reads. No read may fail; the server's memory and descriptors must not
// grow past the warm-up. The figures (reads a second, latency percentiles,
// beside the same read as a direct library call) are printed as the
// test's diagnostics.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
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
    const t0 = Date.now();
    await Promise.all(sessions.map((c) => loop(c, t0 + SECONDS * 1000, true)));
    const elapsed = (Date.now() - t0) / 1000;
    const after = processFigures(server.child.pid);
    const f = figures(latencies, elapsed);
    t.diagnostic(`server: ${f.reads} reads in ${elapsed.toFixed(1)} s by ${SESSIONS} sessions: ${f.perSecond} reads/s, ` +
      `latency p50 ${f.p50} ms, p95 ${f.p95} ms, p99 ${f.p99} ms (${expected} values a read)`);
    t.diagnostic(`server process: RSS ${before.rssKb} kB after warm-up, ${after.rssKb} kB at the end; descriptors ${before.fds} -> ${after.fds}`);
    assert.deepEqual(errors.slice(0, 5), [], `${errors.length} failed reads`);
    assert.ok(after.fds <= before.fds + 2, `descriptors grew from ${before.fds} to ${after.fds}`);
    // The heap breathes with the collector; a leak of the library's records
    // (about 2 kB a read) would add hundreds of megabytes over the run.
    assert.ok(after.rssKb < before.rssKb * 1.25 + 16384, `memory grew from ${before.rssKb} kB to ${after.rssKb} kB`);

    // The same read as a direct call of the library, in this process.
    const hda = require("../src/hda").open(binDir);
    Object.assign(process.env, storeEnv(store.root));
    assert.equal(hda.startHistorian(store.dir), 0);
    const direct = [];
    const until = Date.now() + Math.min(5, SECONDS) * 1000;
    while (Date.now() < until) {
      const t1 = process.hrtime.bigint();
      const r = hda.readRaw(start, end, 0, false, "Plant.Feed.Flow");
      direct.push(Number(process.hrtime.bigint() - t1) / 1e6);
      assert.equal(r.values.length, expected);
    }
    hda.stopHistorian();
    const d = figures(direct, Math.min(5, SECONDS));
    t.diagnostic(`direct library call (QRKHDAReadRaw through koffi, one thread): ${d.perSecond} reads/s, p50 ${d.p50} ms, p95 ${d.p95} ms, p99 ${d.p99} ms`);
  } finally {
    for (const c of sessions) await c.close();
    assert.equal(await server.stop(), 0, "the server stops cleanly with its sessions");
  }
});
