// The page's side of VIRLOP in a web page. The program (virlop.js and virlop.wasm) owns its loop
// and its state; this script hands it keys, files and the page's address, keeps its working
// directory in the browser's IndexedDB, and draws the screen when the program says so: a palette
// lookup over the 640x480 colour indices into one ImageData, one putImageData a frame.
//
// The page's address: ?cartridge=URL starts that cartridge (relative to the page), ?chooser starts
// the cartridge chooser; without either the demo runs. Tests add keys=SCRIPT (the runner's timed
// key notation) and frame=N, at which the program holds still with the screen shown.
"use strict";

const WorkingDirectory = "/virlop";
const SyncMilliseconds = 1000;
const PanelMilliseconds = 50;
const Width = 640;
const Height = 480;

const page = {
  canvas: document.getElementById("screen"),
  rate: document.getElementById("rate"),
  status: document.getElementById("status"),
  transcript: document.getElementById("transcript"),
  messages: document.getElementById("messages"),
  memory: document.getElementById("memory"),
  memoryError: document.getElementById("memory-error"),
  range: document.getElementById("range"),
  downloads: document.getElementById("downloads"),
  running: false,
  syncing: false,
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

// The program's calls (src/platform/web/main.cpp).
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
      listDownloads();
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
    document.getElementById("restart").hidden = false;
    sync();
    listDownloads();
  },
  held(frame) {
    document.body.dataset.held = String(frame);
  },
  // What the text screen shows, for the page's tests.
  screenText() {
    return page.running ? Module.UTF8ToString(Module._virlop_screen_text()) : "";
  },
  // The browser's turn: a timer for a wait of some length, a message to the page itself otherwise
  // (timers set again and again are held to 4 ms or more by the browser; messages are not).
  pause(milliseconds) {
    return new Promise((resolve) => {
      if (milliseconds > 0) {
        setTimeout(resolve, milliseconds);
      } else {
        channelWaiters.push(resolve);
        channel.port2.postMessage(0);
      }
    });
  },
};

// The ROM directory as virlop.cfg names it, as a path in the page's file system ("roms" while the
// question has not been answered).
function romDirectory() {
  let line = "-";
  try {
    line = Module.FS.readFile(WorkingDirectory + "/virlop.cfg", { encoding: "utf8" }).split(/\r?\n/)[0];
  } catch (error) {
    // no virlop.cfg yet
  }
  if (line === "-" || line === "") line = "roms";
  let path = line.replace(/\\/g, "/").replace(/^[A-Za-z]:/, "").replace(/\/+$/, "");
  if (!path.startsWith("/")) path = WorkingDirectory + "/" + path;
  return path;
}

function makeDirectories(path) {
  let at = "";
  for (const part of path.split("/").filter((p) => p)) {
    at += "/" + part;
    try {
      Module.FS.mkdir(at);
    } catch (error) {
      // already there
    }
  }
}

// Writes the program's mapped files through and keeps the working directory in IndexedDB.
function sync() {
  return new Promise((resolve) => {
    if (page.syncing) return resolve();
    page.syncing = true;
    if (page.running) Module._virlop_sync();
    Module.FS.syncfs(false, (error) => {
      page.syncing = false;
      if (error) say("virlop: the browser's storage: " + error);
      resolve();
    });
  });
}

function filesUnder(path) {
  const found = [];
  for (const name of Module.FS.readdir(path)) {
    if (name === "." || name === "..") continue;
    const full = path + "/" + name;
    const stat = Module.FS.stat(full);
    if (Module.FS.isDir(stat.mode)) found.push(...filesUnder(full));
    else found.push(full);
  }
  return found;
}

// The files a user makes: F12's pictures, the register dumps and the two memory files.
function listDownloads() {
  const files = filesUnder(WorkingDirectory).filter((path) => /(\.png|\.ust|\/MEMORY\.VRL|\/VRAM\.VRL)$/i.test(path));
  const shown = [...page.downloads.querySelectorAll("a")].map((a) => a.dataset.path).join("\n");
  if (shown === files.join("\n")) return;
  page.downloads.replaceChildren(...files.map((path) => {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = "#";
    link.dataset.path = path;
    link.textContent = path.slice(WorkingDirectory.length + 1);
    link.addEventListener("click", (event) => {
      event.preventDefault();
      if (page.running) Module._virlop_sync();
      const bytes = Module.FS.readFile(path);
      const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
      const save = document.createElement("a");
      save.href = url;
      save.download = path.slice(path.lastIndexOf("/") + 1);
      document.body.append(save);
      save.click();
      save.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    });
    item.append(link);
    return item;
  }));
}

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

// Whole-number scale, as large as fits beside the panel; sharp pixels (image-rendering: pixelated).
function fitScreen() {
  const panel = document.getElementById("panel").offsetWidth;
  const across = Math.floor((window.innerWidth - panel - 64) / Width);
  const down = Math.floor((window.innerHeight - 80) / Height);
  const scale = Math.max(1, Math.min(across, down));
  page.canvas.style.width = Width * scale + "px";
  page.canvas.style.height = Height * scale + "px";
  if (page.running) Module._virlop_expose();
}

// Saves a cartridge the user chose or dropped into the ROM directory and starts the chooser.
async function takeCartridge(file) {
  if (!page.ready) return;
  const directory = romDirectory();
  makeDirectories(directory);
  const name = file.name.replace(/[\/\\]/g, "_");
  Module.FS.writeFile(directory + "/" + name, new Uint8Array(await file.arrayBuffer()));
  say(`virlop: ${name} is now in the ROM directory`);
  await sync();
  location.search = "?chooser";
}

function startAgain(search) {
  sync().then(() => {
    if (location.search === search) location.reload();
    else location.search = search;
  });
}

document.addEventListener("keydown", (event) => {
  if (!page.running || event.target === page.range || event.ctrlKey || event.metaKey) return;
  const taken = withText(event.code, (at) => Module._virlop_key(at, event.altKey ? 1 : 0, event.repeat ? 1 : 0));
  if (taken) {
    event.preventDefault();
  } else if ([...event.key].length === 1 && !event.altKey) {
    withText(event.key, (at) => Module._virlop_text(at));
    event.preventDefault();
  }
});
document.getElementById("rom").addEventListener("change", (event) => {
  if (event.target.files.length > 0) takeCartridge(event.target.files[0]);
});
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", (event) => {
  event.preventDefault();
  if (event.dataTransfer.files.length > 0) takeCartridge(event.dataTransfer.files[0]);
});
document.getElementById("restart").addEventListener("click", () => startAgain(location.search));
document.getElementById("chooser").addEventListener("click", () => startAgain("?chooser"));
document.getElementById("demo").addEventListener("click", () => startAgain(""));
window.addEventListener("resize", fitScreen);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") sync();
});
window.addEventListener("pagehide", () => sync());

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
  preRun: [() => {
    // Emscripten's in-memory files fail to map a file with nothing in it yet (a memory file or a
    // dump just made): such a file gets its empty contents first, which maps as any other.
    const files = Module.FS.filesystems.MEMFS.ops_table.file.stream;
    const map = files.mmap;
    files.mmap = function (stream, ...rest) {
      if (!stream.node.contents) stream.node.contents = new Uint8Array(0);
      return map.call(this, stream, ...rest);
    };
    Module.FS.mkdir(WorkingDirectory);
    Module.FS.mount(Module.FS.filesystems.IDBFS, {}, WorkingDirectory);
    Module.addRunDependency("storage");
    Module.FS.syncfs(true, (error) => {
      if (error) say("virlop: the browser's storage: " + error);
      Module.removeRunDependency("storage");
    });
  }],
  onRuntimeInitialized: () => {
    page.ready = true;
    fitScreen();
    commandTail().then((tail) => {
      page.running = true;
      document.body.dataset.state = "running";
      page.status.textContent = "Running.";
      setInterval(drawPanel, PanelMilliseconds);
      setInterval(() => { if (page.running) sync(); listDownloads(); }, SyncMilliseconds);
      Module.callMain([tail, address.get("keys") || "", address.get("frame") || "0"]);
    }, (error) => {
      page.status.textContent = "The program did not start: " + error.message;
      document.body.dataset.state = "ended";
      document.body.dataset.how = "not started";
      document.getElementById("restart").hidden = false;
    });
  },
};
