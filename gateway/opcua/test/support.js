"use strict";
// What the gateway's tests share: a store made by qhda in a temporary
// directory, the server started on it on a free loopback port (stopped on
// every way out), a client session, and qhda's own answers to compare with.

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { promisify } = require("node:util");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua");

const gatewayDir = path.resolve(__dirname, "..");
// The built libraries and qhda: the build tree's bin/ unless the test run
// names it.
const binDir = path.resolve(process.env.QHDA_BIN_DIR || path.join(gatewayDir, "..", "..", "build", "bin"));
const qhdaPath = path.join(binDir, "qhda");

function missingTools() {
  if (!fs.existsSync(qhdaPath)) return `qhda is not built (${qhdaPath}); set QHDA_BIN_DIR`;
  if (!fs.existsSync(path.join(binDir, "qhda-opcua"))) return `no launcher bin/qhda-opcua in ${binDir}`;
  return null;
}

// A temporary directory of the test run, removed when the process ends.
const roots = [];
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `qhda-opcua-${prefix}-`));
  roots.push(dir);
  return dir;
}
process.on("exit", () => {
  for (const dir of roots) fs.rmSync(dir, { recursive: true, force: true });
});

// The environment of qhda and the server: the registry file and the trace
// log in the test's directory.
function storeEnv(root) {
  return { ...process.env, QRV_REGISTRY_FILE: path.join(root, "registry.ini"), QRV_LOG_DIR: path.join(root, "log") };
}

function qhda(store, args, options = {}) {
  const env = storeEnv(store.root);
  return execFileSync(qhdaPath, ["--store", store.dir, ...args], {
    env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...options,
  });
}

function qhdaJson(store, args) {
  return JSON.parse(qhda(store, [...args, "--json"]));
}

// A sample store (qhda init --sample); limits, when given, go into its
// registry file first (e.g. { Trend: 100 }: a read returns at most 100).
function sampleStore(limits = null) {
  const root = tempDir("store");
  const dir = path.join(root, "store");
  if (limits) {
    const lines = [`[OPCHDA\\${dir}\\NumRec]`, ...Object.entries(limits).map(([k, v]) => `${k}=${v}`)];
    fs.writeFileSync(path.join(root, "registry.ini"), lines.join("\n") + "\n");
  }
  const store = { root, dir };
  qhda(store, ["init", "--sample"]);
  return store;
}

const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

// Starts the server on the store; resolves when it says where it serves.
function startServer(store, args = []) {
  // Through the launcher CMake made, as a user starts it.
  const child = spawn(path.join(binDir, "qhda-opcua"), ["--store", store.dir, "--port", "0", ...args], {
    env: storeEnv(store.root), stdio: ["ignore", "pipe", "pipe"],
  });
  children.add(child);
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the server did not start in 60 s: ${stderr}`));
    }, 60000);
    child.on("exit", (code) => {
      children.delete(child);
      clearTimeout(timer);
      reject(new Error(`the server exited with ${code}: ${stderr}`));
    });
    child.stdout.on("data", (d) => {
      stdout += d;
      const m = /serving .* at (opc\.tcp:\/\/\S+) \(port (\d+)\)/.exec(stdout);
      if (m) {
        clearTimeout(timer);
        const port = Number(m[2]);
        resolve({
          child, port, url: `opc.tcp://127.0.0.1:${port}/qhda`, stderr: () => stderr,
          // SIGTERM (or signal), then the exit code; SIGKILL when it does
          // not stop in 20 s.
          stop: (signal = "SIGTERM") => new Promise((done) => {
            if (child.exitCode !== null) return done(child.exitCode);
            const kill = setTimeout(() => child.kill("SIGKILL"), 20000);
            child.removeAllListeners("exit");
            child.on("exit", (code, signal) => {
              clearTimeout(kill);
              children.delete(child);
              done(code ?? signal);
            });
            child.kill(signal);
          }),
        });
      }
    });
  });
}

let clientPki = null;
function clientCertificateManager() {
  if (!clientPki) clientPki = tempDir("client-pki");
  return new OPCUACertificateManager({ rootFolder: clientPki, automaticallyAcceptUnknownCertificate: true });
}

// A connected client and session: anonymous unless user is given;
// security None unless mode says otherwise.
async function connect(url, { user = null, mode = MessageSecurityMode.None, policy = SecurityPolicy.None } = {}) {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: mode,
    securityPolicy: policy,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager: clientCertificateManager(),
    requestedSessionTimeout: 60000,
  });
  await client.connect(url);
  try {
    const identity = user ? { type: UserTokenType.UserName, userName: user.name, password: user.password } : undefined;
    const session = await client.createSession(identity);
    const transaction = promisify(session.performMessageTransaction.bind(session));
    return {
      client, session, transaction,
      close: async () => {
        await session.close().catch(() => {});
        await client.disconnect();
      },
    };
  } catch (err) {
    await client.disconnect();
    throw err;
  }
}

module.exports = { missingTools, sampleStore, qhda, qhdaJson, startServer, connect, tempDir, storeEnv, binDir, gatewayDir, clientCertificateManager };
