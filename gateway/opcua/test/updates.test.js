"use strict";
// History changes and the security around them: a writable server, a user
// from the users file, changes read back with qhda; anonymous changes, wrong
// passwords and a read-only server refused, the server serving after each.

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const path = require("node:path");
const {
  StatusCodes, HistoryUpdateRequest, HistoryReadRequest, ReadRawModifiedDetails, TimestampsToReturn, DataType,
  AccessLevelFlag, AttributeIds, DataValue,
} = require("node-opcua-client");
const { UpdateDataDetails, DeleteRawModifiedDetails, DeleteAtTimeDetails } = require("node-opcua-types");
const { missingTools, sampleStore, qhdaJson, startServer, connect, binDir, storeEnv } = require("./support");

const skip = missingTools();
const USER = { name: "operator", password: "correct horse battery" };

function addUser(store, user) {
  execFileSync(path.join(binDir, "qhda-opcua"), ["--store", store.dir, "--add-user", user.name], {
    input: user.password + "\n", env: storeEnv(store.root), stdio: ["pipe", "ignore", "pipe"],
  });
}

function iso(date) {
  return date.toISOString().replace(".000Z", "Z");
}

async function update(c, details) {
  const response = await c.transaction(new HistoryUpdateRequest({ historyUpdateDetails: details }));
  return response.results;
}

async function rawCount(c, nodeId) {
  const now = new Date();
  const r = await c.session.historyRead(new HistoryReadRequest({
    historyReadDetails: new ReadRawModifiedDetails({ startTime: new Date(now - 3600e3), endTime: now }),
    timestampsToReturn: TimestampsToReturn.Source, nodesToRead: [{ nodeId }],
  }));
  return r.results[0].historyData.dataValues.length;
}

test.describe("history changes by a user of a writable server", { skip: skip ?? false, timeout: 240000 }, () => {
  let store;
  let server;
  let ns;
  const node = (id) => `ns=${ns};s=${id}`;

  test.before(async () => {
    store = sampleStore();
    addUser(store, USER);
    server = await startServer(store, ["--writable"]);
    const c = await connect(server.url);
    ns = (await c.session.readNamespaceArray()).indexOf("urn:qhda:historian");
    const access = await c.session.read({ nodeId: node("Plant.Feed.Flow"), attributeId: AttributeIds.AccessLevel });
    assert.ok(access.value.value & AccessLevelFlag.HistoryWrite, "HistoryWrite on a writable server");
    await c.close();
  });
  test.after(async () => {
    if (server) assert.equal(await server.stop(), 0);
  });

  test.test("insert, replace, update, delete a range and at times, each read back with qhda", async () => {
    const c = await connect(server.url, { user: USER });
    try {
      const item = "Plant.Feed.Flow";
      const base = Math.floor(Date.now() / 60000) * 60000;
      const at = new Date(base - 3 * 3600e3);
      const dv = (time, value, statusCode = StatusCodes.Good) =>
        new DataValue({ value: { dataType: DataType.Double, value }, sourceTimestamp: time, statusCode });

      const [replaced] = await update(c, [new UpdateDataDetails({
        nodeId: node(item), performInsertReplace: 2,
        updateValues: [dv(at, 123.5, StatusCodes.UncertainLastUsableValue), dv(new Date(at.getTime() + 17000), 1)],
      })]);
      assert.deepEqual(replaced.operationResults.map((s) => s.value), [StatusCodes.GoodEntryReplaced.value, StatusCodes.BadNoEntryExists.value]);
      assert.deepEqual(qhdaJson(store, ["read-at", item, iso(at)]), [{ time: iso(at), quality: "uncertain:last-usable", value: 123.5 }]);

      // An insert is stored at the server's current second; one with a time
      // far from it is refused, one of a value that is not a number too.
      const before = qhdaJson(store, ["read", item, "-s", "-1m"]).length;
      const [inserted] = await update(c, [new UpdateDataDetails({
        nodeId: node(item), performInsertReplace: 1,
        updateValues: [dv(new Date(), 77.25), dv(new Date(base - 86400e3 + 30000), 5),
          new DataValue({ value: { dataType: DataType.String, value: "x" }, sourceTimestamp: new Date() })],
      })]);
      assert.deepEqual(inserted.operationResults.map((s) => s.value),
        [StatusCodes.GoodEntryInserted.value, StatusCodes.BadTimestampNotSupported.value, StatusCodes.BadTypeMismatch.value]);
      const after = qhdaJson(store, ["read", item, "-s", "-1m"]);
      assert.equal(after.length, before + 1);
      assert.equal(after[after.length - 1].value, 77.25);

      const s = new Date(base - 2 * 3600e3);
      const e = new Date(s.getTime() + 4 * 60000);
      const inRange = qhdaJson(store, ["read", item, "-s", iso(s), "-e", iso(e)]).length;
      assert.ok(inRange >= 4);
      const [deleted] = await update(c, [new DeleteRawModifiedDetails({ nodeId: node(item), startTime: s, endTime: e })]);
      assert.equal(deleted.statusCode.value, StatusCodes.Good.value);
      assert.deepEqual(qhdaJson(store, ["read", item, "-s", iso(s), "-e", iso(e)]), []);
      assert.equal(qhdaJson(store, ["modified", item, "-s", iso(s), "-e", iso(e)]).length, inRange);

      const t1 = new Date(base - 90 * 60000);
      const [one] = await update(c, [new DeleteAtTimeDetails({ nodeId: node(item), reqTimes: [t1, new Date(t1.getTime() + 13000)] })]);
      assert.deepEqual(one.operationResults.map((x) => x.value), [StatusCodes.Good.value, StatusCodes.BadNoEntryExists.value]);
      assert.deepEqual(qhdaJson(store, ["read", item, "-s", iso(t1), "-e", iso(new Date(t1.getTime() + 1000))]), []);

      // A text item keeps 16 bytes of a text in UTF-8 (its value size): a
      // longer one (14 characters, 17 bytes), or one with a NUL, is refused
      // whole.
      const batches = qhdaJson(store, ["read", "Plant.Batch.Name", "-s", "-1d"]);
      const bt = new Date(batches[0].time);
      const text = (value) => new DataValue({ value: { dataType: DataType.String, value }, sourceTimestamp: bt, statusCode: StatusCodes.Good });
      const [texts] = await update(c, [new UpdateDataDetails({
        nodeId: node("Plant.Batch.Name"), performInsertReplace: 2,
        updateValues: [text("BATCH-0000000017"), text("BATCH-00000000017"), text("BATCH\u0000X"), text("BATCH-ÄÖÜ-1234")],
      })]);
      assert.deepEqual(texts.operationResults.map((x) => x.value), [StatusCodes.GoodEntryReplaced.value,
        StatusCodes.BadOutOfRange.value, StatusCodes.BadOutOfRange.value, StatusCodes.BadOutOfRange.value]);
      assert.equal(qhdaJson(store, ["read-at", "Plant.Batch.Name", batches[0].time])[0].value, "BATCH-0000000017");

      const [unknown] = await update(c, [new DeleteAtTimeDetails({ nodeId: `ns=${ns};s=Plant.Nope`, reqTimes: [t1] })]);
      assert.equal(unknown.statusCode.value, StatusCodes.BadNodeIdUnknown.value);
    } finally {
      await c.close();
    }
  });

  test.test("refused: an anonymous session's change, a wrong password; the server serves after each", async () => {
    const t = new Date(Date.now() - 3600e3);
    const anonymous = await connect(server.url);
    try {
      const before = await rawCount(anonymous, node("Plant.Feed.Flow"));
      const [r] = await update(anonymous, [new DeleteRawModifiedDetails({ nodeId: node("Plant.Feed.Flow"), startTime: t, endTime: new Date() })]);
      assert.equal(r.statusCode.value, StatusCodes.BadUserAccessDenied.value);
      assert.equal(await rawCount(anonymous, node("Plant.Feed.Flow")), before, "nothing deleted");
    } finally {
      await anonymous.close();
    }
    for (const user of [{ name: USER.name, password: "wrong" }, { name: "nobody", password: USER.password }]) {
      await assert.rejects(connect(server.url, { user }), /BadUserAccessDenied|BadIdentityTokenRejected|BadIdentityTokenInvalid/);
      const c = await connect(server.url);
      assert.ok(await rawCount(c, node("Plant.Feed.Flow")) > 0, "serving after a refused password");
      await c.close();
    }
  });
});

test.describe("a read-only server", { skip: skip ?? false, timeout: 120000 }, () => {
  test.test("refuses a user's change", async () => {
    const store = sampleStore();
    addUser(store, USER);
    const server = await startServer(store);
    try {
      const c = await connect(server.url, { user: USER });
      const ns = (await c.session.readNamespaceArray()).indexOf("urn:qhda:historian");
      const [r] = await update(c, [new DeleteAtTimeDetails({ nodeId: `ns=${ns};s=Plant.Feed.Flow`, reqTimes: [new Date()] })]);
      assert.equal(r.statusCode.value, StatusCodes.BadHistoryOperationUnsupported.value);
      await c.close();
    } finally {
      assert.equal(await server.stop(), 0);
    }
  });
});

test.describe("a signed and encrypted channel", { skip: skip ?? false, timeout: 120000 }, () => {
  test.test("the client's certificate is refused until it is moved to the trusted ones; then a user changes history", async () => {
    const fs = require("node:fs");
    const { MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
    const store = sampleStore();
    addUser(store, USER);
    const pki = path.join(store.dir, "opcua", "pki");
    for (const policy of [SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes256_Sha256_RsaPss]) {
      const secure = { user: USER, mode: MessageSecurityMode.SignAndEncrypt, policy };
      let server = await startServer(store, ["--writable"]);
      try {
        const trusted = fs.readdirSync(path.join(pki, "trusted", "certs")).filter((f) => /^NodeOPCUA-Client/.test(f));
        if (trusted.length === 0) {
          await assert.rejects(connect(server.url, secure), "an unknown client certificate is refused");
          const rejected = fs.readdirSync(path.join(pki, "rejected")).filter((f) => /\.(pem|der)$/.test(f));
          assert.equal(rejected.length, 1, "the client's certificate waits in rejected/");
          // Trusted as the README says: moved to trusted/certs, the server
          // started again.
          fs.renameSync(path.join(pki, "rejected", rejected[0]), path.join(pki, "trusted", "certs", rejected[0]));
          assert.equal(await server.stop(), 0);
          server = await startServer(store, ["--writable"]);
        }
        const c = await connect(server.url, secure);
        try {
          const ns = (await c.session.readNamespaceArray()).indexOf("urn:qhda:historian");
          const t = new Date(Math.floor(Date.now() / 60000) * 60000 - (policy === SecurityPolicy.Basic256Sha256 ? 3600e3 : 7200e3));
          const [r] = await update(c, [new DeleteAtTimeDetails({ nodeId: `ns=${ns};s=Plant.Feed.Flow`, reqTimes: [t] })]);
          assert.deepEqual(r.operationResults.map((x) => x.value), [StatusCodes.Good.value], policy);
          assert.deepEqual(qhdaJson(store, ["read", "Plant.Feed.Flow", "-s", iso(t), "-e", iso(new Date(t.getTime() + 1000))]), []);
        } finally {
          await c.close();
        }
      } finally {
        assert.equal(await server.stop(), 0);
      }
    }
  });
});
