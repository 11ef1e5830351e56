"use strict";
// The users who may change history: a text file of lines
//   name:scrypt:N:r:p:salt:hash
// (salt and hash in base64; '#' starts a comment), written by
// `qhda-opcua --users FILE --add-user NAME`.

const crypto = require("node:crypto");
const fs = require("node:fs");

const SCRYPT = { N: 16384, r: 8, p: 1, keyLength: 32 };
const NAME = /^[A-Za-z0-9._@-]{1,64}$/;

class UsersFileError extends Error {}

function parseUsers(text, file) {
  const users = new Map();
  text.split(/\r?\n/).forEach((line, i) => {
    const trimmed = line.trim();
    if (trimmed === "" || trimmed.startsWith("#")) return;
    const parts = trimmed.split(":");
    const [name, scheme, n, r, p, salt, hash] = parts;
    if (parts.length !== 7 || scheme !== "scrypt" || !NAME.test(name) || ![n, r, p].every((x) => /^[0-9]+$/.test(x))) {
      throw new UsersFileError(`${file}: line ${i + 1}: expected name:scrypt:N:r:p:salt:hash`);
    }
    users.set(name, { N: Number(n), r: Number(r), p: Number(p), salt: Buffer.from(salt, "base64"), hash: Buffer.from(hash, "base64") });
  });
  return users;
}

// The users of file (none when it does not exist), with verify().
function loadUsers(file) {
  let users = new Map();
  if (file && fs.existsSync(file)) users = parseUsers(fs.readFileSync(file, "utf8"), file);
  return {
    count: users.size,
    // Calls back with whether name and password match a line of the file.
    verify(name, password, callback) {
      const user = users.get(name);
      // An unknown name costs a derivation too, so it takes as long as a
      // wrong password.
      const u = user || { ...SCRYPT, salt: Buffer.alloc(16), hash: Buffer.alloc(SCRYPT.keyLength) };
      crypto.scrypt(String(password ?? ""), u.salt, u.hash.length || SCRYPT.keyLength,
        { N: u.N, r: u.r, p: u.p, maxmem: 64 * 1024 * 1024 }, (err, derived) => {
          if (err) return callback(null, false);
          callback(null, !!user && derived.length === u.hash.length && crypto.timingSafeEqual(derived, u.hash));
        });
    },
  };
}

function hashLine(name, password) {
  if (!NAME.test(name)) throw new UsersFileError(`user name '${name}': letters, digits and . _ @ - only, 1 to 64 of them`);
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, SCRYPT.keyLength, { N: SCRYPT.N, r: SCRYPT.r, p: SCRYPT.p });
  return `${name}:scrypt:${SCRYPT.N}:${SCRYPT.r}:${SCRYPT.p}:${salt.toString("base64")}:${hash.toString("base64")}`;
}

// Adds or replaces a user's line; the file is written whole to a temporary
// file beside it and renamed, readable by its owner only.
function setUser(file, name, password) {
  const existing = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  parseUsers(existing, file);
  const kept = existing.split(/\r?\n/).filter((line) => line !== "" && line.trim().split(":")[0] !== name);
  const text = [...kept, hashLine(name, password)].join("\n") + "\n";
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, text, { mode: 0o600 });
  fs.renameSync(temporary, file);
}

module.exports = { loadUsers, setUser, hashLine, parseUsers, UsersFileError };
