"use strict";
// The server's parts that need no store: the quality and result code
// tables, message texts, where clauses, value conversion for writes, who may
// change history, the channels a listen address offers, the users file.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  StatusCodes, FilterOperator, DataType, Variant, MessageSecurityMode, SecurityPolicy, UserNameIdentityToken,
  AnonymousIdentityToken, resolveNodeId, ObjectTypeIds, VariantArrayType,
} = require("node-opcua");
const { ContentFilter, ContentFilterElement, LiteralOperand, SimpleAttributeOperand, ElementOperand } = require("node-opcua-types");
const { statusOfQuality, qualityOfStatus, statusOfCode } = require("../src/status");
const { parseMessageText, whereGroups } = require("../src/messages");
const { storedValue } = require("../src/updates");
const { updateRefusal, endpointSecurity } = require("../src/server");
const { loadUsers, setUser, UsersFileError } = require("../src/users");
const { codes, VT } = require("../src/hda");
const { tempDir } = require("./support");

test.test("qualities as status codes, and back", () => {
  const cases = [
    [0xc0, 0x00000000, 0xc0], [0xd8, StatusCodes.GoodLocalOverride.value, 0xd8],
    [0xc1, 0x00000500, 0xc1], [0xc3, 0x00000700, 0xc3],
    [0x40, StatusCodes.Uncertain.value, 0x40], [0x44, StatusCodes.UncertainLastUsableValue.value, 0x44],
    [0x50, StatusCodes.UncertainSensorNotAccurate.value, 0x50], [0x54, StatusCodes.UncertainEngineeringUnitsExceeded.value, 0x54],
    [0x58, StatusCodes.UncertainSubNormal.value, 0x58], [0x56, (StatusCodes.UncertainEngineeringUnitsExceeded.value | 0x600) >>> 0, 0x56],
    [0x00, StatusCodes.Bad.value, 0x00], [0x04, StatusCodes.BadConfigurationError.value, 0x04],
    [0x08, StatusCodes.BadNotConnected.value, 0x08], [0x0c, StatusCodes.BadDeviceFailure.value, 0x0c],
    [0x10, StatusCodes.BadSensorFailure.value, 0x10], [0x14, StatusCodes.BadCommunicationError.value, 0x14],
    [0x18, StatusCodes.BadNoCommunication.value, 0x18], [0x1c, StatusCodes.BadOutOfService.value, 0x1c],
    [0x20, StatusCodes.BadWaitingForInitialData.value, 0x20],
    // Sub-statuses without a name keep their severity.
    [0x48, StatusCodes.Uncertain.value, 0x40], [0x24, StatusCodes.Bad.value, 0x00], [0xc4, StatusCodes.Good.value, 0xc0],
    [0x80, StatusCodes.Bad.value, 0x00], [0x1c0, StatusCodes.Bad.value, 0x00],
    // The historian flags.
    [0x000800c0, 0x00000401, 0xc0], [0x000200c0, 0x00000402, 0xc0], [0x010000c0, 0x00000404, 0xc0],
    [0x000100c0, 0x00000408, 0xc0], [0x000400c0, 0x00000000, 0xc0], [0x00c00044, StatusCodes.UncertainLastUsableValue.value, 0x44],
    // The library's own entries.
    [0x00140000, StatusCodes.BadBoundNotFound.value, null], [0x00240000, StatusCodes.BadNoData.value, null],
  ];
  for (const [quality, want, back] of cases) {
    const status = statusOfQuality(quality);
    assert.equal(status.value >>> 0, want >>> 0, `quality 0x${quality.toString(16)}: ${status}`);
    if (back !== null) assert.equal(qualityOfStatus(status), back, `status ${status} stored as`);
  }
});

test.test("result codes as status codes", () => {
  const cases = [
    [codes.S_OK, StatusCodes.Good], [codes.NO_DATA, StatusCodes.GoodNoData], [codes.ITEM_NOT_FOUND, StatusCodes.BadNodeIdUnknown],
    [codes.PERIOD_NOT_FOUND, StatusCodes.BadNodeIdUnknown], [codes.TOO_MANY_VALUES, StatusCodes.BadTooManyOperations],
    [codes.E_INVALIDARG, StatusCodes.BadInvalidArgument], [codes.FILE_CHANGED, StatusCodes.BadResourceUnavailable],
    [codes.WRITE_BACK_FAILED, StatusCodes.BadResourceUnavailable], [codes.E_FAIL, StatusCodes.BadInternalError],
    [codes.E_OUTOFMEMORY, StatusCodes.BadOutOfMemory], [0x80070005 | 0, StatusCodes.BadInternalError],
  ];
  for (const [code, want] of cases) assert.equal(statusOfCode(code).value, want.value, `code 0x${(code >>> 0).toString(16)}`);
});

test.test("message texts: body, attributes, escapes", () => {
  const cases = [
    ["plain text", { body: "plain text", attributes: [] }],
    ["Tank high\u001e2\u001e7@Tank1\u001f3\u001e9\u001f95.5",
      { body: "Tank high", attributes: [{ id: "7@Tank1", value: "3" }, { id: "9", value: "95.5" }] }],
    ["a\u001b\u001eb", { body: "a\u001eb", attributes: [] }],
    ["b\u001e1\u001e8\u001fx\u001b\u001fy", { body: "b", attributes: [{ id: "8", value: "x\u001fy" }] }],
    ["b\u001e5\u001e10", { body: "b", attributes: [{ id: "10", value: "" }] }],
    ["end\u001b", { body: "end\u001b", attributes: [] }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseMessageText(text), want, JSON.stringify(text));
});

test.test("where clauses as message search groups, and the ones refused", () => {
  const field = (name) => new SimpleAttributeOperand({ browsePath: [{ name }], attributeId: 13 });
  const lit = (dataType, value) => new LiteralOperand({ value: new Variant({ dataType, value }) });
  const ref = (index) => new ElementOperand({ index });
  const el = (op, operands) => new ContentFilterElement({ filterOperator: op, filterOperands: operands });
  const where = (...elements) => new ContentFilter({ elements });
  const own = [resolveNodeId(ObjectTypeIds.BaseEventType)];
  const cat = (n) => el(FilterOperator.Equals, [field("Category"), lit(DataType.UInt32, n)]);
  const body = (p) => el(FilterOperator.Like, [field("Message"), lit(DataType.String, p)]);
  const cases = [
    { what: "none", filter: where(), want: null },
    { what: "a category", filter: where(cat(5)), want: [{ category: 5, terms: [] }] },
    { what: "literal first", filter: where(el(FilterOperator.Equals, [lit(DataType.UInt32, 6), field("Category")])), want: [{ category: 6, terms: [] }] },
    { what: "like", filter: where(body("%high_alarm%")), want: [{ category: null, terms: [{ attrId: 32, pattern: "*high?alarm*" }] }] },
    { what: "and", filter: where(el(FilterOperator.And, [ref(1), ref(2)]), cat(5), body("%x")),
      want: [{ category: 5, terms: [{ attrId: 32, pattern: "*x" }] }] },
    { what: "and over or", filter: where(el(FilterOperator.And, [ref(1), ref(4)]), el(FilterOperator.Or, [ref(2), ref(3)]), cat(5), cat(6),
      el(FilterOperator.Equals, [field("Attribute7"), lit(DataType.String, "3")])),
    want: [{ category: 5, terms: [{ attrId: 7, pattern: "3" }] }, { category: 6, terms: [{ attrId: 7, pattern: "3" }] }] },
    { what: "two categories at once", filter: where(el(FilterOperator.And, [ref(1), ref(2)]), cat(5), cat(6)), want: [] },
    { what: "OfType of the base type", filter: where(el(FilterOperator.OfType, [lit(DataType.NodeId, resolveNodeId(ObjectTypeIds.BaseEventType))])),
      want: [{ category: null, terms: [] }] },
    { what: "OfType of another type", filter: where(el(FilterOperator.OfType, [lit(DataType.NodeId, resolveNodeId(ObjectTypeIds.AuditEventType))])), want: [] },
    { what: "Not", filter: where(el(FilterOperator.Not, [ref(1)]), cat(5)), status: StatusCodes.BadFilterOperatorUnsupported },
    { what: "GreaterThan", filter: where(el(FilterOperator.GreaterThan, [field("Severity"), lit(DataType.UInt16, 1)])), status: StatusCodes.BadFilterOperatorUnsupported },
    { what: "a star in Like", filter: where(body("a*")), status: StatusCodes.BadFilterLiteralInvalid },
    { what: "a hash in Equals", filter: where(el(FilterOperator.Equals, [field("Message"), lit(DataType.String, "#1")])), status: StatusCodes.BadFilterLiteralInvalid },
    { what: "category 0", filter: where(cat(0)), status: StatusCodes.BadFilterLiteralInvalid },
    { what: "another field", filter: where(el(FilterOperator.Equals, [field("SourceName"), lit(DataType.String, "x")])), status: StatusCodes.BadFilterOperandInvalid },
    { what: "a loop", filter: where(el(FilterOperator.And, [ref(0), ref(0)])), status: StatusCodes.BadContentFilterInvalid },
    { what: "past the end", filter: where(el(FilterOperator.Or, [ref(1), ref(7)]), cat(5)), status: StatusCodes.BadContentFilterInvalid },
  ];
  for (const k of cases) {
    if (k.status) {
      assert.throws(() => whereGroups(k.filter, own), (err) => err.statusCode === k.status, k.what);
    } else {
      assert.deepEqual(whereGroups(k.filter, own), k.want, k.what);
    }
  }
});

test.test("a client's value in the item's type, or refused", () => {
  const v = (dataType, value) => new Variant({ dataType, arrayType: VariantArrayType.Scalar, value });
  const cases = [
    [v(DataType.Double, 1.5), VT.R8, { vt: VT.R8, value: 1.5 }],
    [v(DataType.Int32, 7), VT.R8, { vt: VT.R8, value: 7 }],
    [v(DataType.Double, 0.5), VT.R4, { vt: VT.R4, value: 0.5 }],
    [v(DataType.Double, 0.1), VT.R4, null],
    [v(DataType.Float, 0.1), VT.R4, { vt: VT.R4, value: 0.1 }],
    [v(DataType.Double, 1.5), VT.I4, null],
    [v(DataType.Double, 300), VT.UI1, null],
    [v(DataType.Int16, -1), VT.UI2, null],
    [v(DataType.UInt32, 4294967295), VT.UI4, { vt: VT.UI4, value: 4294967295 }],
    [v(DataType.Int64, [0, 5]), VT.I8, { vt: VT.I8, value: 5n }],
    [v(DataType.Int64, [0xffffffff, 0xffffffff]), VT.I8, { vt: VT.I8, value: -1n }],
    [v(DataType.Int64, [0xffffffff, 0xffffffff]), VT.UI8, null],
    [v(DataType.Double, NaN), VT.R8, null],
    [v(DataType.String, "BATCH-1"), VT.BSTR, { vt: VT.BSTR, value: "BATCH-1" }],
    [v(DataType.String, "1"), VT.I4, null],
    [v(DataType.Boolean, true), VT.BOOL, { vt: VT.BOOL, value: true }],
    [v(DataType.Int32, 1), VT.BOOL, null],
  ];
  for (const [variant, vt, want] of cases) {
    assert.deepEqual(storedValue(variant, vt), want, `${DataType[variant.dataType]} ${variant.value} as VT ${vt}`);
  }
});

test.test("who may change history, and the channels a listen address offers", () => {
  const user = new UserNameIdentityToken({ userName: "u" });
  const anonymous = new AnonymousIdentityToken();
  const none = MessageSecurityMode.None;
  const encrypted = MessageSecurityMode.SignAndEncrypt;
  const cases = [
    [{ writable: false }, user, "127.0.0.1", encrypted, StatusCodes.BadHistoryOperationUnsupported],
    [{ writable: true }, anonymous, "127.0.0.1", encrypted, StatusCodes.BadUserAccessDenied],
    [{ writable: true }, user, "127.0.0.1", none, null],
    [{ writable: true }, user, "::ffff:127.0.0.1", none, null],
    [{ writable: true }, user, "10.1.2.3", none, StatusCodes.BadSecurityModeInsufficient],
    [{ writable: true }, user, "10.1.2.3", MessageSecurityMode.Sign, StatusCodes.BadSecurityModeInsufficient],
    [{ writable: true }, user, "10.1.2.3", encrypted, null],
  ];
  for (const [options, token, remoteAddress, securityMode, want] of cases) {
    assert.equal(updateRefusal(options, { userIdentityToken: token }, { remoteAddress, securityMode }), want,
      `${options.writable} ${token.constructor.name} ${remoteAddress} ${securityMode}`);
  }
  for (const [listen, withNone] of [["127.0.0.1", true], ["::1", true], ["0.0.0.0", false], ["192.0.2.7", false]]) {
    const s = endpointSecurity(listen);
    assert.equal(s.securityModes.includes(MessageSecurityMode.None), withNone, listen);
    assert.equal(s.securityPolicies.includes(SecurityPolicy.None), withNone, listen);
    assert.ok(s.securityModes.includes(MessageSecurityMode.SignAndEncrypt), listen);
  }
});

test.test("the users file: set, verify, refuse", async () => {
  const file = path.join(tempDir("users"), "users");
  setUser(file, "alice", "s3cret");
  setUser(file, "bob", "other");
  setUser(file, "alice", "changed");
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const users = loadUsers(file);
  assert.equal(users.count, 2);
  const verify = (name, password) => new Promise((resolve) => users.verify(name, password, (err, ok) => resolve(ok)));
  for (const [name, password, want] of [["alice", "changed", true], ["alice", "s3cret", false], ["bob", "other", true],
    ["bob", "", false], ["carol", "other", false]]) {
    assert.equal(await verify(name, password), want, `${name}/${password}`);
  }
  assert.equal(loadUsers(path.join(path.dirname(file), "missing")).count, 0);
  fs.writeFileSync(file, "alice:md5:abc\n");
  assert.throws(() => loadUsers(file), UsersFileError);
  assert.throws(() => setUser(file + "2", "bad name", "x"), UsersFileError);
});
