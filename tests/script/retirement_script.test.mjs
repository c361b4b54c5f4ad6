// The retirement script as the program ships it (src/migration/retirement_script.ps1), parsed
// with the PowerShell grammar for tree-sitter: it parses without errors, defines the seven
// functions at its top level, begins by making every failure terminating, fails with every
// message the C++ layer knows (src/migration/retirement.hpp), puts no value inside an
// expandable string except the signature status of its one interpolated message, writes its
// receipt whole, names a signer by every common name of its certificate (the check itself runs
// here, turned into JavaScript, on real DER names), tests the type of every field it reads from
// its records, when it rolls back takes its receipt away first and writes the registration's
// name and publisher last, and takes a key beside a "prepared" record for a roll-back that stopped
// half-way only while the backup holds no receipt.
//
// Environment: VELMORA_SOURCE_DIR (the repository), VELMORA_UI_DIR (ui/, whose node_modules
// hold tree-sitter and tree-sitter-powershell).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const sourceDir = process.env.VELMORA_SOURCE_DIR;
const uiDir = process.env.VELMORA_UI_DIR ?? join(sourceDir, "ui");
const require = createRequire(join(uiDir, "package.json"));
const load = async (name) => (await import(pathToFileURL(require.resolve(name)).href)).default;
const Parser = await load("tree-sitter");
const PowerShell = await load("tree-sitter-powershell");

const script = readFileSync(join(sourceDir, "src/migration/retirement_script.ps1"), "utf8");
const header = readFileSync(join(sourceDir, "src/migration/retirement.hpp"), "utf8");

const parser = new Parser();
parser.setLanguage(PowerShell);
// The script is larger than the binding's default input buffer.
const tree = parser.parse(script, undefined, { bufferSize: script.length * 2 + 1024 });

function* nodes(node) {
  yield node;
  for (const child of node.children) yield* nodes(child);
}

// The C++ messages between the two marks of retirement.hpp, adjacent literals joined.
function headerMessages() {
  const block = header.split("// messages: begin")[1].split("// messages: end")[0];
  const messages = {};
  for (const m of block.matchAll(/(k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
    messages[m[1]] = [...m[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((l) => l[1]).join("");
  }
  return messages;
}

// The text of every string literal, without its quotes.
function stringLiterals() {
  const out = [];
  for (const n of nodes(tree.rootNode)) {
    if (n.type === "string_literal") out.push(n.text.slice(1, -1));
  }
  return out;
}

test("the script parses without errors", () => {
  const errors = [...nodes(tree.rootNode)]
    .filter((n) => n.type === "ERROR" || n.isMissing)
    .map((n) => `${n.type} at ${n.startPosition.row + 1}:${n.startPosition.column + 1}`);
  assert.deepEqual(errors, []);
  assert.equal(tree.rootNode.hasError, false);
});

test("the script defines its seven functions at the top level", () => {
  const statements = tree.rootNode.namedChildren[0].namedChildren;
  const functions = statements
    .filter((n) => n.type === "function_statement")
    .map((n) => n.namedChildren.find((c) => c.type === "function_name").text);
  assert.deepEqual(functions.sort(), [
    "Assert-LegacyManagerSignature",
    "Assert-MigrationTree",
    "Invoke-LegacyMigration",
    "Move-MigrationTree",
    "Resolve-LegacyManagerRoot",
    "Restore-MigrationTransaction",
    "Save-MigrationTransaction",
  ]);
  assert.match(statements[0].text, /^\$ErrorActionPreference = 'Stop'$/);
  const last = statements[statements.length - 1];
  assert.equal(last.type, "if_statement");
  assert.match(last.text, /^if \(-not \$MigrationFunctionsOnly\)/);
  assert.match(last.text, /Invoke-LegacyMigration -Removal \(\$RemoveLegacy -eq \$true\)/);
});

test("the script fails with every message of the C++ layer", () => {
  const messages = headerMessages();
  assert.ok(Object.keys(messages).length >= 25, "the header's messages were found");
  const literals = new Set(stringLiterals());
  const missing = Object.entries(messages)
    .map(([name, text]) => [name, text.replace("{}", "$($sig.Status)")])
    .filter(([, text]) => !literals.has(text))
    .map(([name, text]) => `${name}: ${text}`);
  assert.deepEqual(missing, []);
  assert.ok(literals.has("legacy-executable-missing"));
});

test("no value reaches the script's commands inside quoted text", () => {
  const interpolated = [...nodes(tree.rootNode)]
    .filter((n) => n.type === "expandable_string_literal" && n.text.includes("$"))
    .map((n) => n.text);
  assert.deepEqual(interpolated, [
    '"The old Manager signature could not be verified (Windows status: $($sig.Status)). The old Manager has been kept."',
  ]);
  // Every path-taking command names its path literally.
  const pathless = [...nodes(tree.rootNode)]
    .filter((n) => n.type === "command")
    .map((n) => n.text)
    .filter((t) => /^(Get-Item|Get-ChildItem|Test-Path|Remove-Item|Set-Content|Get-AuthenticodeSignature)\b/.test(t))
    .filter((t) => !/ -LiteralPath /.test(t));
  assert.deepEqual(pathless, []);
});

// The function of that name, as a node.
function functionNamed(name) {
  const found = [...nodes(tree.rootNode)].find(
    (n) =>
      n.type === "function_statement" &&
      n.namedChildren.find((c) => c.type === "function_name")?.text === name,
  );
  assert.ok(found, `function ${name}`);
  return found;
}

test("the receipt is written whole, flushed under a temporary name and then renamed", () => {
  const invoke = functionNamed("Invoke-LegacyMigration");
  const commands = [...nodes(invoke)].filter((n) => n.type === "command").map((n) => n.text);
  assert.ok(commands.some((t) => /^Save-MigrationTransaction \$receipt\b/.test(t)));
  // Nothing else writes to it.
  const writers = [...nodes(invoke)]
    .filter((n) => n.type === "command" || n.type === "invokation_expression")
    .map((n) => n.text)
    .filter((t) => /\$receipt\b/.test(t))
    .filter((t) => /Set-Content|Add-Content|Out-File|::(WriteAll|AppendAll|Create|Open)/.test(t));
  assert.deepEqual(writers, []);
  // The writer: a ".tmp" sibling, flushed to the disk, then renamed or replaced into place.
  const save = functionNamed("Save-MigrationTransaction").text;
  const at = (needle) => {
    const i = save.indexOf(needle);
    assert.ok(i >= 0, needle);
    return i;
  };
  assert.ok(at("$tmp = $Path + '.tmp'") < at(".Flush($true)"));
  assert.ok(at(".Flush($true)") < at("[System.IO.File]::Replace($tmp, $Path"));
  assert.ok(at(".Flush($true)") < at("[System.IO.File]::Move($tmp, $Path)"));
});

test("a signer is named by every common name of its certificate, never found in the subject's text", () => {
  assert.ok(!script.includes("GetNameInfo"), "GetNameInfo reads one name only, or another attribute");
  const check = functionNamed("Assert-LegacyManagerSignature");
  assert.ok(
    [...nodes(check)].some(
      (n) =>
        n.type === "command" &&
        n.text === "& $NamesOnlyMaker $sig.SignerCertificate.SubjectName.RawData $MakerSigningName",
    ),
  );
  const subjectSearches = [...nodes(tree.rootNode)]
    .filter((n) => n.type === "comparison_expression" && n.childCount === 3)
    .filter((n) => /^-[ic]?(not)?(match|like)$/i.test(n.children[1].text))
    .filter((n) => /subject/i.test(n.children[0].text) || /subject/i.test(n.children[2].text))
    .map((n) => n.text);
  assert.deepEqual(subjectSearches, []);
  assert.ok(![...nodes(check)].some((n) => /Subject\.(Contains|IndexOf|StartsWith)\(/.test(n.text)));
});

// The `$NamesOnlyMaker` block as JavaScript. The block keeps to a small part of the language
// (assignments, if, for, while and return; arithmetic and comparisons of numbers; arrays; calls of
// its own inner block; one .NET comparison), which this turns over piece by piece, so that the
// script's own text runs here on real DER names.
function namesOnlyMaker() {
  const begin = script.indexOf("$NamesOnlyMaker = {\n");
  assert.ok(begin >= 0, "the block");
  let js = script.slice(begin, script.indexOf("\n}\n", begin) + 2);
  js = js.replace(/^\s*#.*\n/gm, "");
  // Every variable a block assigns is its own, as in a PowerShell scope.
  const assigned = (text) => [...new Set([...text.matchAll(/(\$\w+)\s*(?:=|\+=|\+\+)/g)].map((m) => m[1]))];
  js = js.replace(/(\$\w+) = \{\s*param\(([^)]*)\)/g, (_, name, params) => {
    const names = params.split(",").map((p) => p.trim().replace(/^\[[^$]*\]/, ""));
    return `${name} = function (${names.join(", ")}) {`;
  });
  js = js
    .replace(/& (\$\w+) ([^\n]+)$/gm, (_, f, args) => `${f}(${args.split(" ").join(", ")})`)
    .replace(/@\(((?:[^()\n]|\([^()\n]*\))*)\)/g, "[$1]")
    .replace(/(\[[^\]\n]*\]) -contains ([^)\s]+)/g, "$1.includes($2)")
    .replace(/\[string\]::Equals\((\$\w+), (\$\w+), \[StringComparison\]::OrdinalIgnoreCase\)/g,
      "($1.toLowerCase() === $2.toLowerCase())")
    .replace(/\[char\](\$\w+)/g, "String.fromCharCode($1)")
    .replace(/\[int\]/g, "")
    .replace(/\.Length\b/g, ".length")
    .replace(/\belseif\b/g, "else if")
    .replace(/\$null\b/g, "null")
    .replace(/\$false\b/g, "false")
    .replace(/\$true\b/g, "true");
  const operators = { eq: "==", ne: "!=", lt: "<", gt: ">", le: "<=", ge: ">=", and: "&&", or: "||", band: "&" };
  js = js.replace(/ -(eq|ne|lt|gt|le|ge|and|or|band) /g, (_, op) => ` ${operators[op]} `).replace(/-not /g, "!");
  // Declarations: each function's own assignments (an inner function's are its own again).
  const functions = [...js.matchAll(/= function \(([^)]*)\) \{/g)].map((m) => {
    let depth = 0;
    let at = m.index + m[0].length - 1;
    for (; at < js.length; at++) {
      if (js[at] === "{") depth++;
      if (js[at] === "}" && --depth === 0) break;
    }
    const params = m[1].split(", ");
    return { at: m.index + m[0].length, vars: assigned(js.slice(m.index + m[0].length, at)).filter((v) => !params.includes(v)) };
  });
  for (const f of functions.reverse()) {
    js = js.slice(0, f.at) + ` var ${f.vars.join(", ")};` + js.slice(f.at);
  }
  assert.doesNotMatch(js, / -[a-z]+ |\[(?:int|char|string|byte)/i, "everything was turned over");
  return new Function(`${js.replace(/^\$NamesOnlyMaker = /, "return ")}`)();
}

// The subject name of a certificate, as DER, from the whole certificate's DER.
function subjectOf(der) {
  const elements = (start, end) => {
    const out = [];
    for (let at = start; at < end; ) {
      let length = der[at + 1];
      let head = 2;
      if (length & 0x80) {
        head += length & 0x7f;
        length = [...der.subarray(at + 2, at + head)].reduce((a, b) => a * 256 + b, 0);
      }
      out.push({ tag: der[at], start: at, content: at + head, end: at + head + length });
      at += head + length;
    }
    return out;
  };
  const [certificate] = elements(0, der.length);
  const [signed] = elements(certificate.content, certificate.end);
  const fields = elements(signed.content, signed.end).filter((e) => e.tag !== 0xa0);
  const subject = fields[4]; // serial number, signature algorithm, issuer, validity, subject
  return der.subarray(subject.start, subject.end);
}

// A certificate made now by the openssl command for `subject` (openssl's -subj form), its subject
// name as DER.
function madeSubject(subject) {
  const pem = execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", "/dev/null", "-days", "1", "-subj", subject,
  ], { stdio: ["ignore", "pipe", "ignore"] });
  return subjectOf(Buffer.from(new X509Certificate(pem).raw));
}

// DER put together by hand, for the string kinds and faults openssl does not make.
const der = (tag, ...parts) => {
  const body = Buffer.concat(parts.map((p) => Buffer.from(p)));
  const n = body.length;
  const length = n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : [0x82, n >> 8, n & 0xff];
  return Buffer.concat([Buffer.from([tag, ...length]), body]);
};
const commonName = (tag, bytes) => der(0x31, der(0x30, [0x06, 3, 0x55, 4, 3], der(tag, bytes)));
const utf16 = (text) => Buffer.from(text, "utf16le").swap16();
const utf32 = (text) => Buffer.concat([...text].map((c) => Buffer.from([0, 0, 0, c.charCodeAt(0)])));

test("the script's own common-name check reads every common name of real DER names", () => {
  const check = namesOnlyMaker();
  const maker = "Velmora Software Ltd.";
  const cases = [
    ["the maker", madeSubject("/C=SE/L=Gothenburg/O=Velmora Software Ltd./CN=Velmora Software Ltd."), true],
    ["letter case", madeSubject("/C=SE/CN=VELMORA software LTD."), true],
    ["the name twice", madeSubject("/CN=Velmora Software Ltd./CN=Velmora Software Ltd."), true],
    ["a long name", madeSubject(`/O=${"x".repeat(60)}/OU=${"y".repeat(60)}/L=${"z".repeat(60)}/CN=Velmora Software Ltd.`), true],
    ["one letter more", madeSubject("/C=SE/O=Velmora Software Ltds/CN=Velmora Software Ltds"), false],
    ["a blank more", madeSubject("/CN=Velmora Software Ltd. "), false],
    ["the earlier identity", madeSubject("/C=SE/ST=Vastergotland/L=Boras/O=Velmora/CN=Velmora Simulations"), false],
    ["the maker's text in O", madeSubject("/CN=Evil Tools Ltd./O=x, CN=Velmora Software Ltd.,y"), false],
    ["the maker's text in OU", madeSubject("/CN=Evil Tools Ltd./OU=x, CN=Velmora Software Ltd.,y"), false],
    ["the maker's name in O only", madeSubject("/C=SE/O=Velmora Software Ltd."), false],
    ["a multi-valued part", madeSubject("/C=GB/O=Evil Tools Ltd.+CN=Velmora Software Ltd./CN=Evil Tools Ltd."), false],
    ["a second, other name", madeSubject("/C=GB/CN=Velmora Software Ltd./CN=Evil Tools Ltd."), false],
    ["the other name first", madeSubject("/C=GB/CN=Evil Tools Ltd./CN=Velmora Software Ltd."), false],
    ["a BMPString", der(0x30, commonName(0x1e, utf16(maker))), true],
    ["a UniversalString", der(0x30, commonName(0x1c, utf32(maker))), true],
    ["a letter that folds to S only outside ASCII", der(0x30, commonName(0x0c, Buffer.from("Velmora \u017Foftware Ltd."))), false],
    ["a BMPString of odd length", der(0x30, commonName(0x1e, Buffer.concat([utf16(maker), Buffer.from([0])]))), false],
    ["a VisibleString", der(0x30, commonName(0x1a, Buffer.from(maker))), true],
    ["an octet string", der(0x30, commonName(0x04, Buffer.from(maker))), false],
    ["a VideotexString", der(0x30, commonName(0x15, Buffer.from(maker))), false],
    ["no parts", der(0x30), false],
    ["cut short", der(0x30, commonName(0x0c, Buffer.from(maker))).subarray(0, 20), false],
    ["bytes after the name", Buffer.concat([der(0x30, commonName(0x0c, Buffer.from(maker))), Buffer.from([0])]), false],
    ["nothing", null, false],
  ];
  for (const [label, name, expected] of cases) {
    assert.equal(check(name, maker), expected, label);
  }
});

test("the records' fields are compared only once their type is known", () => {
  // Compared as they stand, a text "1" passes for the version 1, a list holding "prepared" for
  // that phase and a text "true" for a complete receipt: every read of a field of the undo record
  // or of the receipt comes after a type test of that field in the same function.
  const unchecked = [];
  for (const f of [...nodes(tree.rootNode)].filter((n) => n.type === "function_statement")) {
    const text = f.text;
    for (const m of text.matchAll(/\$(pending|peek|done|Record)\.(phase|version|complete|original)\b(?! -is \[| = )/g)) {
      const test = text.indexOf(`${m[0]} -is [`);
      if (test < 0 || test > m.index) unchecked.push(`${m[0]} at ${m.index}`);
    }
  }
  assert.deepEqual(unchecked, []);
  const invoke = functionNamed("Invoke-LegacyMigration").text;
  assert.ok(invoke.includes("($done.complete -is [bool])"), "a complete receipt says true, not a text");
  assert.ok(invoke.includes("(($pending.version -is [int]) -or ($pending.version -is [long]))"));
});

test("a roll-back writes the registration's name and publisher last, and a half one is finished", () => {
  // Until every other value is back, the key does not read as the old manager's registration.
  const restore = functionNamed("Restore-MigrationTransaction");
  const loop = [...nodes(restore)].find(
    (n) => n.type === "foreach_statement" && n.text.includes("$registrationHandle.SetValue("),
  );
  assert.ok(loop, "the loop that writes the registration");
  assert.match(loop.text, /^foreach \(\$entry in \$ordered\)/);
  const assignments = (name) =>
    [...nodes(restore)]
      .filter((n) => n.type === "assignment_expression" && n.namedChildren[0].text === name)
      .map((n) => n.text);
  assert.deepEqual(assignments("$identifying"), ["$identifying = @('DisplayName', 'Publisher')"]);
  assert.deepEqual(assignments("$ordered"), [
    "$ordered = @($entries | Where-Object { $identifying -notcontains [string]$_.name }) + " +
      "@($entries | Where-Object { $identifying -contains [string]$_.name })",
  ]);
  // A key with the name and the publisher but no location, beside a "prepared" record, is a
  // roll-back that stopped half-way: it is finished from the record.
  const invoke = functionNamed("Invoke-LegacyMigration").text;
  assert.ok(invoke.includes("if ($unfinished -and -not ($recognised -and $hasLocation)) {"));
});

test("a roll-back takes the receipt away before anything else, then moves the backup back", () => {
  const restore = functionNamed("Restore-MigrationTransaction").text;
  const own = restore.match(/foreach \(\$own in @\(([^)]*)\)\)/);
  assert.ok(own, "the list of the retirement's own files");
  assert.deepEqual(
    [...own[1].matchAll(/'([^']*)'/g)].map((m) => m[1]),
    ["velmora-migration-receipt.json", "velmora-migration-receipt.json.tmp", "migration-registration.json"],
  );
  assert.ok(own.index < restore.indexOf("[System.IO.Directory]::Move($Backup, $Folder)"));
});

test("a key beside a prepared record is taken for a half-written roll-back only while the backup holds no receipt", () => {
  // A completed retirement leaves its record "prepared" too, with the receipt in the backup, and a
  // roll-back takes the receipt away before anything goes back. The receipt looked for is the one
  // this run reads for the folder the record names: the run's own, with that folder for $root.
  const invoke = functionNamed("Invoke-LegacyMigration");
  const assigned = (name) =>
    [...nodes(invoke)].filter((n) => n.type === "assignment_expression" && n.namedChildren[0].text === name);
  const value = (n) => n.namedChildren[n.namedChildren.length - 1].text;
  const only = (name) => {
    const found = assigned(name);
    assert.equal(found.length, 1, `one assignment of ${name}`);
    return found[0];
  };
  const backup = value(only("$backup"));
  assert.match(backup, /^\$root \+ '/);
  const ownReceipt = value(only("$receipt"));
  assert.match(ownReceipt, /\(\$backup, /);
  const peekReceipt = only("$peekReceipt");
  assert.equal(value(peekReceipt), ownReceipt.replace("$backup", backup.replace("$root", "$peek.original")));

  // Its presence ends the half-written reading: the test narrows a record that says "prepared"
  // and names its folder, and nothing but the failure to read the record sets the flag after it.
  const decision = [...nodes(invoke)].find(
    (n) => n.type === "if_statement" && n.namedChildren[0].text === "$unfinished -and -not ($recognised -and $hasLocation)",
  );
  assert.ok(decision, "the decision on the key");
  const flags = assigned("$unfinished").filter((n) => n.startIndex < decision.startIndex);
  const receiptTest = flags.findIndex((n) => value(n) === "-not (Test-Path -LiteralPath $peekReceipt)");
  assert.ok(receiptTest > 0, "the flag is the receipt's absence");
  assert.ok(peekReceipt.startIndex < flags[receiptTest].startIndex);
  let around = flags[receiptTest].parent;
  while (around && around.type !== "if_statement") around = around.parent;
  assert.equal(around?.namedChildren[0].text, "$unfinished", "the receipt test only narrows the flag");
  assert.ok(value(flags[receiptTest - 1]).includes("($peek.phase -ceq 'prepared')"));
  assert.ok(value(flags[receiptTest - 1]).includes("($peek.original -is [string])"));
  assert.deepEqual(flags.slice(receiptTest + 1).map(value), ["$false"]);
});
