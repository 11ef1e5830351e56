#!/usr/bin/env node
"use strict";
// qhda-opcua: serves a historian store over OPC UA TCP. Started by the
// launcher (bin/qhda-opcua), which names the libraries in QHDA_OPCUA_LIB_DIR.
//
// Exit codes: 0 stopped by SIGINT/SIGTERM (or --help, --add-user done),
// 1 the library or the server failed to start, 2 bad usage.

const fs = require("node:fs");
const path = require("node:path");
const { parseArgs } = require("node:util");

const VERSION = require("../package.json").version;

const USAGE = `Usage: qhda-opcua --store DIR [options]
Serves the historian store DIR over OPC UA TCP (history reads of its items
and messages; history changes with --writable).

Options:
  --store DIR        the store (default $QHDA_STORE)
  --port N           TCP port (default 4840; 0 takes a free one)
  --listen ADDRESS   address to listen on (default 127.0.0.1); off this
                     machine every channel must be signed and encrypted
  --writable         allow history changes by user sessions
  --users FILE       the users file (default DIR/opcua/users)
  --pki DIR          certificates: the server's own, trusted and rejected
                     clients (default DIR/opcua/pki)
  --max-sessions N   sessions at once (default 50)
  --add-user NAME    add or replace NAME in the users file, the password
                     read from standard input, and exit
  --version, --help`;

class UsageError extends Error {}

function fail(message, code) {
  process.stderr.write(`qhda-opcua: ${message}\n`);
  process.exit(code);
}

function parseOptions(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: {
        store: { type: "string" }, port: { type: "string" }, listen: { type: "string" },
        writable: { type: "boolean" }, users: { type: "string" }, pki: { type: "string" },
        "max-sessions": { type: "string" }, "add-user": { type: "string" },
        help: { type: "boolean", short: "h" }, version: { type: "boolean" },
      },
      strict: true,
      allowPositionals: false,
    });
  } catch (err) {
    throw new UsageError(err.message.replace(/\. To specify a positional argument.*$/s, ""));
  }
  const v = parsed.values;
  if (v.help || v.version) return v;
  const store = v.store ?? process.env.QHDA_STORE;
  if (!store) throw new UsageError("no store: name it with --store DIR or $QHDA_STORE");
  const integer = (text, name, min, max) => {
    if (!/^[0-9]+$/.test(text)) throw new UsageError(`${name} '${text}' is no number`);
    const n = Number(text);
    if (n < min || n > max) throw new UsageError(`${name} ${n} is not in ${min} to ${max}`);
    return n;
  };
  const storeDir = path.resolve(store);
  return {
    store: storeDir,
    port: integer(v.port ?? "4840", "--port", 0, 65535),
    listen: v.listen ?? "127.0.0.1",
    writable: !!v.writable,
    usersFile: path.resolve(v.users ?? path.join(storeDir, "opcua", "users")),
    pkiDir: path.resolve(v.pki ?? path.join(storeDir, "opcua", "pki")),
    maxSessions: integer(v["max-sessions"] ?? "50", "--max-sessions", 1, 1000),
    addUser: v["add-user"],
  };
}

function readPassword() {
  const text = fs.readFileSync(0, "utf8");
  const line = text.split(/\r?\n/)[0];
  if (!line) throw new UsageError("no password on standard input");
  return line;
}

async function main() {
  let options;
  try {
    options = parseOptions(process.argv.slice(2));
  } catch (err) {
    if (err instanceof UsageError) fail(`${err.message}\n${USAGE}`, 2);
    throw err;
  }
  if (options.help) {
    process.stdout.write(USAGE + "\n");
    return;
  }
  if (options.version) {
    process.stdout.write(`qhda-opcua ${VERSION}\n`);
    return;
  }
  const users = require("./users");
  if (options.addUser !== undefined) {
    try {
      fs.mkdirSync(path.dirname(options.usersFile), { recursive: true, mode: 0o700 });
      users.setUser(options.usersFile, options.addUser, readPassword());
    } catch (err) {
      if (err instanceof UsageError || err instanceof users.UsersFileError) fail(err.message, 2);
      fail(`${options.usersFile}: ${err.message}`, 1);
    }
    process.stderr.write(`qhda-opcua: ${options.addUser} set in ${options.usersFile}\n`);
    return;
  }
  if (!fs.existsSync(path.join(options.store, "Historian.conf"))) {
    fail(`${options.store} has no Historian.conf: make a store with \`qhda --store ${options.store} init\` ` +
      "(or init --sample), or name another with --store DIR", 2);
  }
  try {
    options.users = users.loadUsers(options.usersFile);
  } catch (err) {
    fail(err.message, 2);
  }
  const libraryDir = process.env.QHDA_OPCUA_LIB_DIR;
  if (!libraryDir) fail("QHDA_OPCUA_LIB_DIR is not set: start the server with the qhda-opcua launcher", 2);
  options.version = VERSION;
  options.log = (line) => process.stderr.write(`qhda-opcua: ${line}\n`);

  const hda = require("./hda").open(libraryDir);
  const started = [];
  const stopAll = () => {
    for (const stop of started.reverse()) stop();
    started.length = 0;
  };
  for (const [name, start, stop] of [
    ["trend historian", hda.startHistorian, hda.stopHistorian],
    ["close historian", hda.startCloseHistorian, hda.stopClose],
    ["message historian", hda.startMessageHistorian, hda.stopMessageHistorian],
  ]) {
    const code = start(options.store);
    if (code < 0) {
      stopAll();
      fail(`starting the ${name} on ${options.store}: ${hda.hex(code)}`, 1);
    }
    started.push(stop);
  }

  let server;
  try {
    fs.mkdirSync(options.pkiDir, { recursive: true, mode: 0o700 });
    server = await require("./server").createServer(hda, options);
    await server.start();
  } catch (err) {
    stopAll();
    fail(`the server did not start: ${err.message}`, 1);
  }
  const port = server.endpoints[0].port;
  const url = server.getEndpointUrl();
  process.stdout.write(`qhda-opcua: serving ${options.store} at ${url} (port ${port})` +
    `${options.writable ? ", history changes allowed to users" : ", read only"}\n`);

  let stopping = false;
  const shutdown = async (signal) => {
    if (stopping) return;
    stopping = true;
    process.stderr.write(`qhda-opcua: ${signal}: closing the sessions and stopping\n`);
    try {
      await server.shutdown(1000);
    } catch (err) {
      process.stderr.write(`qhda-opcua: shutting down: ${err.message}\n`);
    }
    stopAll();
    process.exit(0);
  };
  process.on("SIGINT", () => shutdown("SIGINT"));
  process.on("SIGTERM", () => shutdown("SIGTERM"));
}

main().catch((err) => fail(err.stack || err.message, 1));
