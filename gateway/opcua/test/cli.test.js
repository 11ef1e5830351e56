"use strict";
// The launcher's command line: what it refuses (exit 2) and what it cannot
// do (exit 1), each said on stderr; --version and --help.

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { missingTools, sampleStore, tempDir, storeEnv, binDir } = require("./support");

const skip = missingTools();
const launcher = path.join(binDir, "qhda-opcua");

function run(args, env, input = "") {
  const r = spawnSync(launcher, args, { env, input, encoding: "utf8", timeout: 60000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.split("\n").filter((l) => !/W27|CVE-2023/.test(l)).join("\n") };
}

test.test("refusals and failures, each with its exit code and message", { skip: skip ?? false, timeout: 120000 }, async () => {
  const store = sampleStore();
  const env = storeEnv(store.root);
  const empty = tempDir("empty");
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, "127.0.0.1", resolve));
  const busyPort = String(busy.address().port);
  const noStoreEnv = { ...env };
  delete noStoreEnv.QHDA_STORE;
  try {
    const cases = [
      { args: [], env: noStoreEnv, status: 2, stderr: /no store: name it with --store DIR or \$QHDA_STORE/ },
      { args: ["--store", store.dir, "--port", "http"], status: 2, stderr: /--port 'http' is no number/ },
      { args: ["--store", store.dir, "--port", "70000"], status: 2, stderr: /--port 70000 is not in 0 to 65535/ },
      { args: ["--store", store.dir, "--frobnicate"], status: 2, stderr: /Unknown option '--frobnicate'/ },
      { args: ["--store", store.dir, "extra"], status: 2, stderr: /Unexpected argument 'extra'/ },
      { args: ["--store", empty], status: 2, stderr: /has no Historian\.conf: make a store with `qhda --store/ },
      { args: ["--store", store.dir, "--add-user", "bad name"], input: "pw\n", status: 2, stderr: /user name 'bad name'/ },
      { args: ["--store", store.dir, "--add-user", "ok"], input: "", status: 2, stderr: /no password on standard input/ },
      { args: ["--store", store.dir, "--port", busyPort], status: 1, stderr: /the server did not start/ },
      { args: ["--version"], status: 0, stdout: /^qhda-opcua \d+\.\d+\.\d+\n$/ },
      { args: ["--help"], status: 0, stdout: /--writable/ },
    ];
    for (const k of cases) {
      const r = run(k.args, k.env ?? env, k.input);
      assert.equal(r.status, k.status, `${k.args.join(" ")}: exit ${r.status}, ${r.stderr}`);
      if (k.stderr) assert.match(r.stderr, new RegExp("^qhda-opcua: .*" + k.stderr.source, "m"), k.args.join(" "));
      if (k.stdout) assert.match(r.stdout, k.stdout, k.args.join(" "));
    }
    // A users file that is not one is refused before the server starts.
    const bad = path.join(empty, "users");
    fs.writeFileSync(bad, "someone:plain:secret\n");
    const r = run(["--store", store.dir, "--users", bad], env);
    assert.equal(r.status, 2);
    assert.match(r.stderr, /line 1: expected name:scrypt:N:r:p:salt:hash/);
  } finally {
    busy.close();
  }
});
