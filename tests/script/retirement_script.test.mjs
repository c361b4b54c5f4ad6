// The retirement script as the program ships it (src/migration/retirement_script.ps1), parsed
// with the PowerShell grammar for tree-sitter: it parses without errors, defines the seven
// functions at its top level, begins by making every failure terminating, fails with every
// message the C++ layer knows (src/migration/retirement.hpp), puts no value inside an
// expandable string except the signature status of its one interpolated message, writes its
// receipt whole, names a signer by its certificate rather than by searching the subject's text,
// and takes its receipt away first when it rolls back.
//
// Environment: VELMORA_SOURCE_DIR (the repository), VELMORA_UI_DIR (ui/, whose node_modules
// hold tree-sitter and tree-sitter-powershell).
import { test } from "node:test";
import assert from "node:assert/strict";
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

test("a signer is named by its certificate's simple name, never found in the subject's text", () => {
  const check = functionNamed("Assert-LegacyManagerSignature");
  assert.ok(
    [...nodes(check)].some(
      (n) =>
        n.type === "invokation_expression" &&
        /\.GetNameInfo\(\[System\.Security\.Cryptography\.X509Certificates\.X509NameType\]::SimpleName, \$false\)$/.test(
          n.text,
        ),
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
