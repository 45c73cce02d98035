// The page's side of VIRLOP in a web page. The program (virlop.js and virlop.wasm) owns its loop
// and its state; this script hands it keys, files and the page's address, keeps its working
// directory in the browser's IndexedDB, and draws the screen when the program says so: a palette
// lookup over the 640x480 colour indices into one ImageData, one putImageData a frame.
//
// The page's address: ?cartridge=URL starts that cartridge (relative to the page), ?chooser starts
// the cartridge chooser; without either the demo runs. Tests add keys=SCRIPT (the runner's timed
// key notation) and frame=N, at which the program holds still with the screen shown.
//
// The stored files: one tab at a time owns them (a Web Lock, or a BroadcastChannel where the
// browser has no locks); only that tab writes them back, and only what changed, at most once a
// second. Another tab runs with what was stored when it opened, keeps nothing and says so.
"use strict";

const WorkingDirectory = "/virlop";
const ProgramData = "/data";
const ConfigFile = WorkingDirectory + "/virlop.cfg";
// Where a ROM directory outside the working directory is kept ("/home/me/roms" in /virlop/drive/home/me/roms).
const KeptDrive = WorkingDirectory + "/drive";
const StorageLock = "virlop-files";
const KeyMapStore = "virlop-key-map";
const SyncMilliseconds = 1000;
const FailedSavesToGiveUp = 3;
const PanelMilliseconds = 50;
const PadMilliseconds = 16;
const Width = 640;
const Height = 480;

const element = (id) => document.getElementById(id);
const page = {
  canvas: element("screen"),
  rate: element("rate"),
  status: element("status"),
  notice: element("notice"),
  owner: element("owner"),
  ownerText: element("owner-text"),
  transcript: element("transcript"),
  messages: element("messages"),
  memory: element("memory"),
  memoryError: element("memory-error"),
  range: element("range"),
  downloads: element("downloads"),
  running: false,
  ready: false,
  // "owner": this tab keeps the files; "guest": another tab does; "none": the browser keeps nothing.
  keeping: "pending",
  saving: null,
  savedState: "",
  failedSaves: 0,
  storageError: "",
};
const context = page.canvas.getContext("2d", { alpha: false });
const image = context.createImageData(Width, Height);
const imagePixels = new Uint32Array(image.data.buffer);
const lookup = new Uint32Array(16);
const channel = new MessageChannel();
const channelWaiters = [];
channel.port1.onmessage = () => channelWaiters.shift()();

const address = new URLSearchParams(location.search);

// Calls into the program while it waits (its stack put aside) go straight to the exported function,
// not through ccall, which would wait for the program's wait to end: strings are passed in memory
// taken with malloc and given back at once.
function withText(text, use) {
  const bytes = new TextEncoder().encode(text + "\0");
  const at = Module._malloc(bytes.length);
  Module.HEAPU8.set(bytes, at);
  try {
    return use(at);
  } finally {
    Module._free(at);
  }
}

function say(line) {
  page.messages.textContent += line + "\n";
}

// One notice at the top of the page for what keeps the page from working as it should, said once.
function notify(text) {
  if (page.notice.textContent === text) return;
  page.notice.textContent = text;
  page.notice.hidden = false;
}

// A key of the program: by its KeyboardEvent.code (arrows, Enter, Esc, F-keys) or as typed text.
function sendCode(code) {
  if (!page.running) return false;
  return withText(code, (at) => Module._virlop_key(at, 0, 0)) === 1;
}
function sendText(text) {
  if (page.running) withText(text, (at) => Module._virlop_text(at));
}

// ---------------------------------------------------------------------------------------------
// The program's calls (programs/page/main.cpp).

const hiddenWaiters = [];
window.VirlopPage = {
  present(indices, colours) {
    if (this.firstFrame === undefined) this.firstFrame = performance.now();
    for (let i = 0; i < 16; ++i) {
      const c = colours[i];
      lookup[i] = 0xff000000 | (c & 0xff) << 16 | (c & 0xff00) | (c >> 16 & 0xff);
    }
    for (let i = 0; i < Width * Height; ++i) imagePixels[i] = lookup[indices[i]];
    context.putImageData(image, 0, 0);
  },
  captions: 0,
  caption(text) {
    ++this.captions;
    page.rate.textContent = text;
    document.title = text;
  },
  command(number) {
    if (number === 1) {
      if (document.fullscreenElement) document.exitFullscreen();
      else page.canvas.requestFullscreen().catch((error) => say("virlop: full screen: " + error.message));
    } else if (number === 2) {
      listFiles();
    }
  },
  ended(status, how, transcript) {
    page.running = false;
    const told = {
      "quit": "after q (or Esc in the cartridge chooser)",
      "error exit": "with the error exit",
      "rejected image": "with a rejected image: the loader does not take this cartridge",
      "failure": "with a failure",
    }[how] || how;
    page.status.textContent = `The program ended ${told}; exit status ${status}.`;
    document.body.dataset.state = "ended";
    document.body.dataset.how = how;
    if (transcript) {
      page.transcript.textContent = transcript;
      page.transcript.hidden = false;
    }
    element("restart").hidden = false;
    save().then(listFiles);
  },
  held(frame) {
    document.body.dataset.held = String(frame);
  },
  // What the text screen shows, for the page's tests.
  screenText() {
    return page.running ? Module.UTF8ToString(Module._virlop_screen_text()) : "";
  },
  // The browser's turn: a timer for a wait of some length, a message to the page itself otherwise
  // (timers set again and again are held to 4 ms or more by the browser; messages are not). While
  // the tab is hidden the turn lasts until it is shown again: the program stands still.
  pause(milliseconds) {
    return new Promise((resolve) => {
      if (document.hidden) {
        hiddenWaiters.push(resolve);
      } else if (milliseconds > 0) {
        setTimeout(resolve, milliseconds);
      } else {
        channelWaiters.push(resolve);
        channel.port2.postMessage(0);
      }
    });
  },
};

// ---------------------------------------------------------------------------------------------
// The page's file system.

function exists(path) {
  try {
    Module.FS.lstat(path);
    return true;
  } catch {
    return false;
  }
}
function isDirectory(path) {
  try {
    return Module.FS.isDir(Module.FS.stat(path).mode);
  } catch {
    return false;
  }
}

function makeDirectories(path) {
  let at = "";
  for (const part of path.split("/").filter((p) => p)) {
    at += "/" + part;
    if (!exists(at)) Module.FS.mkdir(at);
  }
}

function filesUnder(path) {
  const found = [];
  for (const name of Module.FS.readdir(path)) {
    if (name === "." || name === "..") continue;
    const full = path + "/" + name;
    const stat = Module.FS.lstat(full);
    if (Module.FS.isDir(stat.mode)) found.push(...filesUnder(full));
    else if (Module.FS.isFile(stat.mode)) found.push(full);
  }
  return found;
}

// The ROM directory as the program finds it: the first line of virlop.cfg with either separator,
// absolute from / or relative to the working directory, each part that is there matched as the
// program matches it (as spelled first, else without regard to case). Null while unanswered.
function romDirectoryOf(line) {
  if (line === undefined || line === "-") return null;
  const text = line.replace(/\\/g, "/");
  const parts = [];
  for (const part of (text.startsWith("/") ? "" : WorkingDirectory + "/").concat(text).split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  let at = "";
  for (const part of parts) {
    let chosen = part;
    if (!exists(at + "/" + part) && isDirectory(at || "/")) {
      const same = Module.FS.readdir(at || "/").find((name) => name.toLowerCase() === part.toLowerCase());
      if (same) chosen = same;
    }
    at += "/" + chosen;
  }
  return at || "/";
}

function configLine() {
  try {
    return Module.FS.readFile(ConfigFile, { encoding: "utf8" }).split(/\r?\n/)[0];
  } catch {
    return undefined;
  }
}

const inWorkingDirectory = (path) => path === WorkingDirectory || path.startsWith(WorkingDirectory + "/");

// Makes the ROM directory that virlop.cfg names, in the page's storage, and gives where cartridges
// for it are kept. Inside the working directory it is made where it is; elsewhere it is kept under
// /virlop/drive and reached from where the program looks by a link made at every start (the first
// part of the path that is not there links to its kept place), or, for a directory that is there
// already (/ for an empty answer), by a link to each kept cartridge. A directory the page makes gets
// the demo, so that the chooser has something to list.
function prepareRomDirectory() {
  const directory = romDirectoryOf(configLine());
  if (directory === null) return WorkingDirectory + "/roms";
  const kept = inWorkingDirectory(directory) ? directory : KeptDrive + (directory === "/" ? "" : directory);
  const made = !isDirectory(kept);
  if (made) {
    makeDirectories(kept);
    Module.FS.writeFile(kept + "/demo.nes", Module.FS.readFile(ProgramData + "/demo.nes"));
  }
  if (kept !== directory) {
    let at = "";
    let linked = false;
    for (const part of directory.split("/").filter((p) => p)) {
      at += "/" + part;
      if (!exists(at)) {
        Module.FS.symlink(KeptDrive + at, at);
        linked = true;
        break;
      }
    }
    if (!linked) linkCartridges(kept, directory);
  }
  return kept;
}

function linkCartridges(kept, directory) {
  if (kept === directory) return;
  for (const name of Module.FS.readdir(kept)) {
    const from = kept + "/" + name;
    const to = (directory === "/" ? "" : directory) + "/" + name;
    if (Module.FS.isFile(Module.FS.stat(from).mode) && !exists(to)) Module.FS.symlink(from, to);
  }
}

// The ROM directory, made and linked, when the question has just been answered: the program writes
// virlop.cfg and lists the directory in one go, so this runs when the written virlop.cfg is put in
// place (the program writes a file beside it and renames that over it).
function watchConfigFile() {
  const rename = Module.FS.rename;
  Module.FS.rename = function (from, to) {
    const result = rename.call(this, from, to);
    const full = (to.startsWith("/") ? to : Module.FS.cwd() + "/" + to).replace(/\/(\.\/)+/g, "/");
    if (full === ConfigFile) {
      try {
        prepareRomDirectory();
        element("ask-again").hidden = configLine() === "-";
      } catch (error) {
        say("virlop: the ROM directory: " + error);
      }
    }
    return result;
  };
}

// Emscripten's in-memory files fail to map a file with nothing in it yet (a memory file or a
// dump just made): such a file gets its empty contents first, which maps as any other. A shared
// mapping is a copy, written back by msync (and by munmap) over its whole length: only the bytes
// within the file's own size are written back, and only when they differ from the file's, so the
// file keeps the size the program gave it and its time changes only when its bytes do.
function adjustMappedFiles() {
  const files = Module.FS.filesystems.MEMFS.ops_table.file.stream;
  const map = files.mmap;
  files.mmap = function (stream, ...rest) {
    if (!stream.node.contents) stream.node.contents = new Uint8Array(0);
    return map.call(this, stream, ...rest);
  };
  const msync = files.msync;
  files.msync = function (stream, buffer, offset, length, flags) {
    const node = stream.node;
    const end = Math.min(offset + length, node.usedBytes);
    if (end <= offset) return 0;
    const mapped = buffer.subarray(0, end - offset);
    const held = node.contents.subarray(offset, end);
    let same = held.length === mapped.length;
    for (let i = 0; same && i < mapped.length; ++i) same = held[i] === mapped[i];
    if (same) return 0;
    return msync.call(this, stream, mapped, offset, end - offset, flags);
  };
}

// What the stored copy would need to match: every entry under the working directory with its time.
function fileState() {
  const entries = [];
  const walk = (path) => {
    for (const name of Module.FS.readdir(path)) {
      if (name === "." || name === "..") continue;
      const full = path + "/" + name;
      const stat = Module.FS.lstat(full);
      entries.push(`${full} ${stat.mode} ${stat.mtime.getTime()} ${stat.size}`);
      if (Module.FS.isDir(stat.mode)) walk(full);
    }
  };
  walk(WorkingDirectory);
  return entries.join("\n");
}

// Writes back what changed since the last save, when this tab keeps the files. With the memory
// files: the program's mappings are brought into MEMORY.VRL and VRAM.VRL first (at the end, when
// the tab is hidden or closed, before a download); the once-a-second save leaves them as they are,
// so that a running cartridge alone writes nothing.
function save({ memory = true } = {}) {
  if (!page.ready) return Promise.resolve();
  if (memory && page.running) Module._virlop_sync();
  if (page.keeping !== "owner") return Promise.resolve();
  if (page.saving) return page.saving.then(() => save({ memory: false }));
  const state = fileState();
  if (state === page.savedState) return Promise.resolve();
  page.saving = new Promise((resolve) => {
    Module.FS.syncfs(false, (error) => {
      page.saving = null;
      // A file the program removed while the save went on fails that save alone: the next one
      // takes the directory as it is then. Failing again and again, the storage is gone.
      if (error && ++page.failedSaves >= FailedSavesToGiveUp) storageFailed(error);
      if (!error) {
        page.savedState = state;
        page.failedSaves = 0;
      }
      resolve();
    });
  });
  return page.saving;
}

function storageFailed(error) {
  page.keeping = "none";
  page.storageError = String(error && error.message || error);
  showKeeping();
}

// ---------------------------------------------------------------------------------------------
// Which tab keeps the files.

function showKeeping() {
  const guest = page.keeping === "guest";
  page.owner.hidden = !guest;
  if (guest) page.ownerText.textContent = page.lostOwnership
    ? "Another tab took over VIRLOP's files: what you do here is no longer kept."
    : "VIRLOP is open in another tab, which keeps its files: this tab runs with them as they were stored and keeps nothing.";
  if (page.keeping === "none") {
    notify(`The browser keeps no files for this page (${page.storageError || "no storage"}): VIRLOP runs, but nothing will be kept when the page closes. ` +
           (location.protocol === "file:" ? "Serve the page instead: make web-serve, then open http://127.0.0.1:8000/."
                                          : "Allow this site to store data, or use a browser that does."));
  }
  document.body.dataset.keeping = page.keeping;
  for (const button of document.querySelectorAll("[data-needs-owner]")) button.disabled = page.keeping !== "owner";
}

// Resolves to "owner" or "guest". A tab that was asked to take over steals the lock.
function claimStorage() {
  const stealing = sessionStorage.getItem("virlop-take-over") === "1";
  sessionStorage.removeItem("virlop-take-over");
  if (navigator.locks) {
    // A tab that reloads itself may find its own lock not yet let go: it asks once more.
    const ask = (options, again) => new Promise((resolve) => {
      navigator.locks.request(StorageLock, options, (lock) => {
        if (!lock) {
          if (again) setTimeout(() => ask(options, false).then(resolve), 300);
          else resolve("guest");
          return undefined;
        }
        resolve("owner");
        return new Promise(() => {}); // held as long as the page lives
      }).catch(() => lostStorage());
    });
    return ask(stealing ? { steal: true } : { ifAvailable: true }, true);
  }
  if (typeof BroadcastChannel === "function") return claimByChannel(stealing);
  return Promise.resolve("owner");
}

// Without locks: the owner answers "owned" to a tab that asks; a tab taking over says "take" and
// the owner becomes a guest.
function claimByChannel(stealing) {
  const tabs = new BroadcastChannel(StorageLock);
  return new Promise((resolve) => {
    let answered = false;
    tabs.onmessage = (event) => {
      if (event.data === "owned" && !stealing && !answered) {
        answered = true;
        resolve("guest");
      } else if (event.data === "who" && page.keeping === "owner") {
        tabs.postMessage("owned");
      } else if (event.data === "take" && page.keeping === "owner") {
        lostStorage();
      }
    };
    tabs.postMessage(stealing ? "take" : "who");
    setTimeout(() => {
      if (!answered) {
        answered = true;
        resolve("owner");
      }
    }, stealing ? 50 : 300);
  });
}

function lostStorage() {
  if (page.keeping !== "owner") return;
  page.keeping = "guest";
  page.lostOwnership = true;
  showKeeping();
}

// ---------------------------------------------------------------------------------------------
// The stored files: what the page keeps, with size, download and delete.

const ownFiles = new Set([WorkingDirectory + "/vrl.dat", WorkingDirectory + "/demo.nes"]);

function sizeText(bytes) {
  if (bytes < 10240) return `${bytes} bytes`;
  if (bytes < 10 * 1048576) return `${Math.round(bytes / 1024)} KiB`;
  return `${(bytes / 1048576).toFixed(1)} MiB`;
}

function downloadFile(path) {
  if (page.running) Module._virlop_sync();
  const bytes = Module.FS.readFile(path);
  const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = path.slice(path.lastIndexOf("/") + 1);
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function deleteFile(path) {
  if (page.keeping !== "owner") return;
  Module.FS.unlink(path);
  for (const link of romLinks()) if (link.target === path) Module.FS.unlink(link.path);
  save({ memory: false }).then(listFiles);
}

// The links the page made into the kept ROM directory of /.
function romLinks() {
  const links = [];
  for (const name of Module.FS.readdir("/")) {
    const path = "/" + name;
    if (Module.FS.isLink(Module.FS.lstat(path).mode)) links.push({ path, target: Module.FS.readlink(path) });
  }
  return links;
}

function listFiles() {
  if (!page.ready) return;
  const files = filesUnder(WorkingDirectory).filter((path) => !ownFiles.has(path))
    .map((path) => ({ path, size: Module.FS.stat(path).size }));
  const shown = files.map((file) => `${file.path} ${file.size}`).join("\n") + page.keeping;
  if (page.downloads.dataset.shown === shown) return;
  page.downloads.dataset.shown = shown;
  page.downloads.replaceChildren(...files.map(({ path, size }) => {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = "#";
    link.dataset.path = path;
    link.textContent = path.slice(WorkingDirectory.length + 1);
    link.addEventListener("click", (event) => {
      event.preventDefault();
      downloadFile(path);
    });
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "Delete";
    remove.dataset.delete = path;
    remove.dataset.needsOwner = "";
    remove.disabled = page.keeping !== "owner";
    remove.setAttribute("aria-label", "Delete " + link.textContent);
    remove.addEventListener("click", () => deleteFile(path));
    item.append(link, ` (${sizeText(size)}) `, remove);
    return item;
  }));
}

// Everything the page keeps goes: the stored files, the key map; the page starts afresh.
async function forgetEverything() {
  if (page.keeping !== "owner" && page.keeping !== "none") return;
  if (!confirm("Forget every file VIRLOP keeps in this browser (cartridges, pictures, dumps, the ROM directory's answer)?")) return;
  page.keeping = "forgetting";
  localStorage.removeItem(KeyMapStore);
  await new Promise((resolve) => {
    const request = indexedDB.deleteDatabase(WorkingDirectory);
    request.onsuccess = request.onerror = request.onblocked = () => resolve();
  });
  location.search = "";
}

// ---------------------------------------------------------------------------------------------
// The memory panel and the screen's size.

function drawPanel() {
  if (!page.running) return;
  const answer = JSON.parse(Module.UTF8ToString(withText(page.range.value, (at) => Module._virlop_panel(at))));
  page.memoryError.textContent = answer.error || "";
  if (!answer.lines) return;
  const nodes = [];
  for (const line of answer.lines) {
    let at = 0;
    for (const [from, to] of line.changed) {
      nodes.push(document.createTextNode(line.text.slice(at, from)));
      const mark = document.createElement("mark");
      mark.textContent = line.text.slice(from, to);
      nodes.push(mark);
      at = to;
    }
    nodes.push(document.createTextNode(line.text.slice(at) + "\n"));
  }
  page.memory.replaceChildren(...nodes);
}

// As large as the space there is: beside the panel when both fit, the whole width otherwise (the
// panel then goes below). In whole device pixels per screen pixel where there is room for one or
// more, drawn sharp; smaller than one (a phone), scaled smoothly so that text stays readable.
function fitScreen() {
  const box = element("screen-box");
  const ratio = window.devicePixelRatio || 1;
  const wide = document.documentElement.clientWidth;
  // The panel's own width (36em), not what the narrow layout stretches it to.
  const panel = 36 * parseFloat(getComputedStyle(element("panel")).fontSize);
  const beside = wide >= Width + panel + 48;
  document.body.classList.toggle("narrow", !beside);
  const across = beside ? wide - panel - 48 : box.parentElement.clientWidth;
  const controls = element("touch").hidden ? 0 : element("touch").offsetHeight;
  const down = Math.max(Height / 2, window.innerHeight - box.getBoundingClientRect().top - controls - 16);
  let scale = Math.min(across / Width, beside ? down / Height : Infinity);
  const devicePixels = Math.floor(scale * ratio);
  if (devicePixels >= 1 && devicePixels >= 0.75 * scale * ratio) scale = devicePixels / ratio;
  page.canvas.style.width = Math.floor(Width * scale) + "px";
  page.canvas.style.height = Math.floor(Height * scale) + "px";
  page.canvas.classList.toggle("smooth", scale * ratio < 1);
  if (page.running) Module._virlop_expose();
}

// ---------------------------------------------------------------------------------------------
// Cartridges and starting again.

// Saves a cartridge the user chose or dropped into the ROM directory and starts the chooser.
async function takeCartridge(file) {
  if (!page.ready) return;
  if (page.keeping !== "owner") {
    say(`virlop: ${file.name} is not kept: ` + (page.keeping === "guest"
      ? "another tab keeps the files (take over here first)" : "the browser keeps no files for this page"));
    return;
  }
  const directory = prepareRomDirectory();
  const name = file.name.replace(/[\/\\]/g, "_");
  Module.FS.writeFile(directory + "/" + name, new Uint8Array(await file.arrayBuffer()));
  say(`virlop: ${name} is now in the ROM directory`);
  await save({ memory: false });
  location.search = "?chooser";
}

function startAgain(search) {
  save().then(() => {
    if (location.search === search) location.reload();
    else location.search = search;
  });
}

// Asked again at the next start, as "-" in virlop.cfg does; what the old directory holds stays.
function askAgain() {
  if (!page.ready) return;
  Module.FS.writeFile(ConfigFile, "-\n");
  startAgain(location.search);
}

// ---------------------------------------------------------------------------------------------
// Keys: the program's while the screen has focus. Tab and Shift+Tab move on through the page;
// Escape is the program's Esc and then leaves the screen; F9, F11 and F12 work wherever the focus
// is. A key map (kept in the browser) puts other keys on the joypad's buttons.

const JoypadButtons = [
  { name: "Up", code: "ArrowUp" }, { name: "Down", code: "ArrowDown" },
  { name: "Left", code: "ArrowLeft" }, { name: "Right", code: "ArrowRight" },
  { name: "A", text: "z" }, { name: "B", text: "x" }, { name: "Select", text: "c" }, { name: "Start", text: "v" },
];
const HostCommandKeys = new Set(["F9", "F11", "F12"]);
let keyMap = {};
try {
  keyMap = JSON.parse(localStorage.getItem(KeyMapStore) || "{}");
} catch {
  keyMap = {};
}

function pressButton(button) {
  if (button.code) sendCode(button.code);
  else sendText(button.text);
}

page.canvas.addEventListener("keydown", (event) => {
  if (!page.running || event.ctrlKey || event.metaKey) return;
  if (event.key === "Tab") return;
  const mapped = JoypadButtons.find((button) => button.name === keyMap[event.code]);
  if (mapped) {
    if (!event.repeat) pressButton(mapped);
    event.preventDefault();
    return;
  }
  const taken = withText(event.code, (at) => Module._virlop_key(at, event.altKey ? 1 : 0, event.repeat ? 1 : 0));
  if (taken) {
    event.preventDefault();
  } else if ([...event.key].length === 1 && !event.altKey) {
    sendText(event.key);
    event.preventDefault();
  }
  if (event.key === "Escape") page.canvas.blur();
});
document.addEventListener("keydown", (event) => {
  if (event.target === page.canvas || !page.running || !HostCommandKeys.has(event.code)) return;
  if (withText(event.code, (at) => Module._virlop_key(at, 0, event.repeat ? 1 : 0))) event.preventDefault();
});
page.canvas.addEventListener("pointerdown", () => page.canvas.focus());

// The key map: a button of the list, then the key to put on it; Escape takes the key off.
function showKeyMap() {
  const list = element("key-map");
  list.replaceChildren(...JoypadButtons.map((button) => {
    const item = document.createElement("li");
    const keys = Object.keys(keyMap).filter((code) => keyMap[code] === button.name);
    const set = document.createElement("button");
    set.type = "button";
    set.textContent = `${button.name}: ${keys.length ? keys.join(", ") : "-"}`;
    set.addEventListener("click", () => {
      set.textContent = `${button.name}: press a key (Escape: none)`;
      set.addEventListener("keydown", (event) => {
        event.preventDefault();
        for (const code of Object.keys(keyMap)) if (keyMap[code] === button.name) delete keyMap[code];
        if (event.code !== "Escape" && event.code !== "Tab") keyMap[event.code] = button.name;
        localStorage.setItem(KeyMapStore, JSON.stringify(keyMap));
        showKeyMap();
      }, { once: true });
    });
    item.append(set);
    return item;
  }));
}

// ---------------------------------------------------------------------------------------------
// Touch: an on-screen joypad whose buttons toggle as the keys do, and a text field for the question,
// the chooser and the program's letters.

function setUpTouch() {
  const touch = element("touch");
  const coarse = window.matchMedia("(pointer: coarse)").matches || navigator.maxTouchPoints > 0;
  touch.hidden = !coarse;
  element("touch-toggle").setAttribute("aria-pressed", String(coarse));
  for (const control of touch.querySelectorAll("[data-button]")) {
    const button = JoypadButtons.find((b) => b.name === control.dataset.button);
    control.setAttribute("aria-pressed", "false");
    control.addEventListener("click", () => {
      pressButton(button);
      control.setAttribute("aria-pressed", String(control.getAttribute("aria-pressed") !== "true"));
    });
  }
  for (const control of touch.querySelectorAll("[data-code]"))
    control.addEventListener("click", () => sendCode(control.dataset.code));
  const field = element("type-in");
  element("type-form").addEventListener("submit", (event) => {
    event.preventDefault();
    for (const letter of field.value) sendText(letter);
    field.value = "";
    sendCode("Enter");
  });
  element("type-letters").addEventListener("click", () => {
    for (const letter of field.value) sendText(letter);
    field.value = "";
  });
  element("touch-toggle").addEventListener("click", () => {
    touch.hidden = !touch.hidden;
    element("touch-toggle").setAttribute("aria-pressed", String(!touch.hidden));
    fitScreen();
  });
}

// ---------------------------------------------------------------------------------------------
// Gamepads: a standard pad's d-pad, A (the lower button), B (the right one), Select and Start,
// each press and each release a toggle of the joypad's button, so that it is held as the pad's is.

const PadButtons = { 12: "Up", 13: "Down", 14: "Left", 15: "Right", 0: "A", 1: "B", 8: "Select", 9: "Start" };
const padHeld = new Map();
function pollPads() {
  if (!page.running || !navigator.getGamepads) return;
  for (const pad of navigator.getGamepads()) {
    if (!pad) continue;
    for (const [index, name] of Object.entries(PadButtons)) {
      const key = `${pad.index}:${index}`;
      const down = Boolean(pad.buttons[index] && pad.buttons[index].pressed);
      if (down !== (padHeld.get(key) || false)) {
        padHeld.set(key, down);
        pressButton(JoypadButtons.find((button) => button.name === name));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The page's own wiring.

element("rom").addEventListener("change", (event) => {
  if (event.target.files.length > 0) takeCartridge(event.target.files[0]);
});
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", (event) => {
  event.preventDefault();
  if (event.dataTransfer.files.length > 0) takeCartridge(event.dataTransfer.files[0]);
});
element("restart").addEventListener("click", () => startAgain(location.search));
element("chooser").addEventListener("click", () => startAgain("?chooser"));
element("demo").addEventListener("click", () => startAgain(""));
element("ask-again").addEventListener("click", askAgain);
element("forget").addEventListener("click", forgetEverything);
element("take-over").addEventListener("click", () => {
  sessionStorage.setItem("virlop-take-over", "1");
  location.reload();
});
window.addEventListener("resize", fitScreen);
document.addEventListener("visibilitychange", () => {
  if (document.hidden) {
    save();
  } else {
    while (hiddenWaiters.length > 0) hiddenWaiters.shift()();
  }
});
window.addEventListener("pagehide", () => save());
setUpTouch();
showKeyMap();

// Offline: the page's files are kept by a service worker once the page has been opened.
if ("serviceWorker" in navigator && location.protocol !== "file:")
  navigator.serviceWorker.register("sw.js").catch((error) => say("virlop: offline use: " + error.message));

if (location.protocol === "file:") {
  notify("This page is opened from a file (file://), from which the browser lets it neither load virlop.wasm nor keep files. " +
         "Serve the folder instead: make web-serve, then open http://127.0.0.1:8000/.");
  page.status.textContent = "The program is not loaded.";
}

// The command tail: the cartridge the address names (fetched into the working directory), none for
// the chooser, the demo otherwise.
async function commandTail() {
  if (address.has("chooser")) return "";
  const given = address.get("cartridge");
  if (!given) return "demo.nes";
  const response = await fetch(new URL(given, location.href));
  if (!response.ok) throw new Error(`${given}: ${response.status} ${response.statusText}`);
  const name = decodeURIComponent(new URL(given, location.href).pathname.split("/").pop()) || "cartridge.nes";
  makeDirectories(WorkingDirectory + "/given");
  const path = WorkingDirectory + "/given/" + name.replace(/\\/g, "_");
  Module.FS.writeFile(path, new Uint8Array(await response.arrayBuffer()));
  return path;
}

var Module = {
  print: (text) => say(text),
  printErr: (text) => say(text),
  onAbort: () => {
    page.status.textContent = "The program could not be loaded.";
    document.body.dataset.state = "ended";
    document.body.dataset.how = "not started";
  },
  preRun: [() => {
    adjustMappedFiles();
    watchConfigFile();
    Module.FS.mkdir(WorkingDirectory);
    Module.FS.mount(Module.FS.filesystems.IDBFS, {}, WorkingDirectory);
    Module.addRunDependency("storage");
    if (typeof indexedDB === "undefined" || !indexedDB) {
      page.keeping = "none";
      page.storageError = "this browser has no IndexedDB";
      Module.removeRunDependency("storage");
      return;
    }
    claimStorage().then((keeping) => {
      Module.FS.syncfs(true, (error) => {
        page.keeping = error ? "none" : keeping;
        if (error) page.storageError = String(error && error.message || error);
        else page.savedState = fileState();
        Module.removeRunDependency("storage");
      });
    });
  }],
  onRuntimeInitialized: () => {
    page.ready = true;
    showKeeping();
    if (page.keeping === "owner" && navigator.storage && navigator.storage.persist) navigator.storage.persist();
    fitScreen();
    commandTail().then((tail) => {
      try {
        prepareRomDirectory();
      } catch (error) {
        say("virlop: the ROM directory: " + error);
      }
      element("ask-again").hidden = configLine() === "-";
      page.running = true;
      document.body.dataset.state = "running";
      page.status.textContent = "Running.";
      page.canvas.focus();
      setInterval(drawPanel, PanelMilliseconds);
      setInterval(pollPads, PadMilliseconds);
      setInterval(() => save({ memory: false }).then(listFiles), SyncMilliseconds);
      Module.callMain([tail, address.get("keys") || "", address.get("frame") || "0"]);
    }, (error) => {
      page.status.textContent = "The program did not start: " + error.message;
      document.body.dataset.state = "ended";
      document.body.dataset.how = "not started";
      element("restart").hidden = false;
    });
  },
};
