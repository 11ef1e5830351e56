"use strict";
// The OPC UA server: the items of the store as historizing variables in one
// folder, the messages as the event history of the Server object and of a
// Messages object, history reads and changes answered through the library.

const path = require("node:path");
const {
  OPCUAServer, OPCUACertificateManager, StatusCodes, DataType, Variant, DataValue, MessageSecurityMode,
  SecurityPolicy, AccessLevelFlag, HistoryUpdateResponse, HistoryUpdateResult, HistoryReadResult, resolveNodeId,
  UserNameIdentityToken, makeAccessLevelFlag,
} = require("node-opcua");
const { EUInformation } = require("node-opcua-types");
const { addAggregateSupport, installAggregateConfigurationOptions } = require("node-opcua-aggregates");
const { codes, ATTR } = require("./hda");
const { createHistory, SUPPORTED_AGGREGATES, variantOf } = require("./history");
const { createUpdater } = require("./updates");
const { statusOfQuality, statusOfCode } = require("./status");
const { ownEventTypeIds } = require("./messages");

const NAMESPACE_URI = "urn:qhda:historian";

function isLoopback(address) {
  if (!address) return false;
  const a = address.replace(/^::ffff:/, "");
  return a === "::1" || a === "localhost" || /^127\./.test(a);
}

// The history changes: refused unless the server is writable, the session
// has a user, and a session from off this machine came over a signed and
// encrypted channel.
function updateRefusal(options, session, channel) {
  if (!options.writable) return StatusCodes.BadHistoryOperationUnsupported;
  if (!(session.userIdentityToken instanceof UserNameIdentityToken)) return StatusCodes.BadUserAccessDenied;
  const peer = channel && channel.remoteAddress;
  if (!isLoopback(peer) && channel.securityMode !== MessageSecurityMode.SignAndEncrypt) {
    return StatusCodes.BadSecurityModeInsufficient;
  }
  return null;
}

// The channels a listen address offers. Off this machine every channel is
// signed and encrypted; on it a client may also connect without security
// (anonymous reads; a password is still sent encrypted under the server's
// certificate).
function endpointSecurity(listen) {
  const secure = [SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss];
  if (isLoopback(listen)) {
    return {
      securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
      securityPolicies: [SecurityPolicy.None, ...secure],
    };
  }
  return { securityModes: [MessageSecurityMode.SignAndEncrypt], securityPolicies: secure };
}

class HistorianServer extends OPCUAServer {
  // The HistoryUpdate service, which the stack leaves to the server: each
  // entry of the request changes one item.
  _on_HistoryUpdateRequest(message, channel) {
    const request = message.request;
    this._apply_on_SessionObject(HistoryUpdateResponse, message, channel, async (session, sendResponse, sendError) => {
      const entries = request.historyUpdateDetails || [];
      if (entries.length === 0) return sendError(StatusCodes.BadNothingToDo);
      const limit = this.engine.serverCapabilities.operationLimits.maxNodesPerHistoryUpdateData;
      if (limit > 0 && entries.length > limit) return sendError(StatusCodes.BadTooManyOperations);
      const refusal = updateRefusal(this.historianOptions, session, channel);
      const results = entries.map((details) => {
        if (refusal) return new HistoryUpdateResult({ statusCode: refusal });
        const itemId = this.itemOfNode(details.nodeId);
        if (itemId === null) return new HistoryUpdateResult({ statusCode: StatusCodes.BadNodeIdUnknown });
        try {
          return this.updater.updateItem(itemId, details);
        } catch (err) {
          this.log(`history update of ${itemId}: ${err.message}`);
          return new HistoryUpdateResult({ statusCode: StatusCodes.BadInternalError });
        }
      });
      sendResponse(new HistoryUpdateResponse({ results }));
    });
  }
}

// Makes the server (not yet listening): options as main.js gives them.
async function createServer(api, options) {
  const pki = options.pkiDir;
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: false,
    rootFolder: pki,
  });
  const userCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: false,
    rootFolder: path.join(pki, "users"),
  });
  const { securityModes, securityPolicies } = endpointSecurity(options.listen);

  const server = new HistorianServer({
    port: options.port,
    host: options.listen,
    hostname: options.listen === "0.0.0.0" || options.listen === "::" ? undefined : options.listen,
    resourcePath: "/qhda",
    serverCertificateManager,
    userCertificateManager,
    securityModes,
    securityPolicies,
    allowAnonymous: true,
    maxConnectionsPerEndpoint: options.maxSessions + 5,
    userManager: { isValidUserAsync: (userName, password, callback) => options.users.verify(userName, password, callback) },
    serverInfo: {
      applicationUri: `urn:qhda:opcua:${require("node:os").hostname()}`,
      productUri: "urn:qhda:opcua",
      applicationName: { text: "qhda-opcua", locale: "en" },
    },
    buildInfo: { productName: "qhda-opcua", softwareVersion: options.version, manufacturerName: "qhda" },
    serverCapabilities: {
      maxSessions: options.maxSessions,
      maxHistoryContinuationPoints: 50,
      operationLimits: { maxNodesPerHistoryReadData: 100, maxNodesPerHistoryReadEvents: 10, maxNodesPerHistoryUpdateData: 100 },
    },
  });
  server.historianOptions = options;
  server.log = options.log;
  await server.initialize();

  const history = createHistory(api);
  server.updater = createUpdater(api, history);
  const nodes = buildAddressSpace(server, api, history, options);
  server.itemOfNode = (nodeId) => nodes.itemOfNode(nodeId);
  return server;
}

function buildAddressSpace(server, api, history, options) {
  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.registerNamespace(NAMESPACE_URI);
  addAggregateSupport(addressSpace, SUPPORTED_AGGREGATES);
  const aggregateNodes = SUPPORTED_AGGREGATES.map((id) => resolveNodeId(id));

  // The folders' node IDs start with '/', which no item ID holds, so that
  // an item of any name has the node ID of its name.
  const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Historian", nodeId: "s=/Historian" });
  const itemsFolder = namespace.addFolder(folder, { browseName: "Items", nodeId: "s=/Items" });
  const byNode = new Map();

  const listing = api.readItemIds();
  if (listing.code !== codes.S_OK && listing.code !== codes.NO_DATA) {
    throw new Error(`listing the items: ${api.hex(listing.code)}`);
  }
  const accessLevel = AccessLevelFlag.CurrentRead | AccessLevelFlag.HistoryRead | (options.writable ? AccessLevelFlag.HistoryWrite : 0);
  for (const itemId of listing.ids) {
    const item = history.describeItem(itemId);
    const attribute = (id) => {
      const r = api.readAttribute(itemId, id);
      return r.code === codes.S_OK && r.value ? r.value.value : null;
    };
    const description = attribute(ATTR.DESCRIPTION) || "";
    const units = attribute(ATTR.UNITS) || "";
    const nodeId = `s=${itemId}`;
    const variable = namespace.addVariable({
      componentOf: itemsFolder,
      browseName: itemId,
      displayName: itemId,
      nodeId,
      description,
      dataType: history.dataTypeOf(item.vt),
      accessLevel: makeAccessLevelFlag(accessLevel),
      userAccessLevel: makeAccessLevelFlag(accessLevel),
      minimumSamplingInterval: 1000,
      value: { timestamped_get: () => currentValue(api, itemId) },
    });
    if (units) {
      namespace.addVariable({
        propertyOf: variable,
        browseName: { name: "EngineeringUnits", namespaceIndex: 0 },
        typeDefinition: "PropertyType",
        dataType: "EUInformation",
        value: new Variant({
          dataType: DataType.ExtensionObject,
          value: new EUInformation({ unitId: -1, displayName: { text: units }, description: { text: units } }),
        }),
      });
    }
    // The stack's history configuration, with a historian of its own that
    // keeps nothing: every read is answered below, from the store.
    addressSpace.installHistoricalDataNode(variable, {
      historian: { push: async () => {}, extractDataValues: (a, b, c, d, callback) => callback(null, []) },
    });
    installAggregateConfigurationOptions(variable, { stepped: true, treatUncertainAsBad: false, percentDataBad: 100, percentDataGood: 100 }, aggregateNodes);
    const first = api.readRaw(new Date(0), null, 1, false, itemId);
    const oldest = first.code === codes.S_OK && first.values.length ? first.values[0].time : null;
    const configuration = variable.$historicalDataConfiguration;
    if (oldest && configuration.startOfOnlineArchive) {
      configuration.startOfOnlineArchive.setValueFromSource({ dataType: DataType.DateTime, value: oldest });
      configuration.startOfArchive?.setValueFromSource({ dataType: DataType.DateTime, value: oldest });
    }
    variable.historyRead = async (context, details, indexRange, dataEncoding, continuationData) =>
      guarded(server, `history read of ${itemId}`, () => history.readItem(context, itemId, details, continuationData));
    byNode.set(variable.nodeId.toString(), itemId);
  }

  // The messages: the event history of the Server object and of a Messages
  // object beside the items.
  const eventType = namespace.addEventType({ browseName: "MessageEventType", subtypeOf: "BaseEventType" });
  for (const [name, dataType, valueRank] of [["Category", "UInt32", -1], ["Quality", "StatusCode", -1], ["Attributes", "String", 1]]) {
    namespace.addVariable({ propertyOf: eventType, browseName: name, dataType, valueRank, modellingRule: "Mandatory" });
  }
  const messagesObject = namespace.addObject({
    organizedBy: folder, browseName: "Messages", nodeId: "s=/Messages", eventNotifier: 0x05,
    description: "The store's messages as events (history read only)",
  });
  const serverObject = addressSpace.rootFolder.objects.server;
  serverObject.setEventNotifier(serverObject.eventNotifier | 0x04);
  const eventTypeIds = ownEventTypeIds(eventType.nodeId);
  for (const object of [serverObject, messagesObject]) {
    const ctx = { eventTypeId: eventType.nodeId, sourceNodeId: object.nodeId, eventTypeIds };
    object.historyRead = async (context, details, indexRange, dataEncoding, continuationData) =>
      guarded(server, "event history read", () => history.readEvents(context, details, continuationData, ctx));
  }
  // Folders hold no history.
  for (const f of [folder, itemsFolder]) {
    f.historyRead = async () => history.noHistory();
  }

  return {
    itemOfNode(nodeId) {
      const id = byNode.get(nodeId.toString());
      return id === undefined ? null : id;
    },
  };
}

// The latest stored value, for a plain Read of the variable.
function currentValue(api, itemId) {
  const r = api.readRaw(null, new Date(), 1, false, itemId);
  if (r.code !== codes.S_OK || r.values.length === 0) {
    return new DataValue({ statusCode: r.code === codes.NO_DATA ? StatusCodes.BadNoData : statusOfCode(r.code) });
  }
  const e = r.values[0];
  return new DataValue({ value: variantOf(e.vt, e.value), statusCode: statusOfQuality(e.quality), sourceTimestamp: e.time, serverTimestamp: new Date() });
}

// A read that throws answers BadInternalError for its node; the server goes on.
function guarded(server, what, read) {
  try {
    return read();
  } catch (err) {
    server.log(`${what}: ${err.stack || err.message}`);
    return new HistoryReadResult({ statusCode: StatusCodes.BadInternalError });
  }
}

module.exports = { createServer, isLoopback, updateRefusal, endpointSecurity, NAMESPACE_URI };
