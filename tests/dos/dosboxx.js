// Runs DOS commands in DOSBox-X, compiled to WebAssembly (the npm package
// `emulators`), under Node, headless, and collects their exit codes.
// usage: node dosboxx.js DIST CONF DIR AUDIO TIMEOUT_S CMD...
//   DIST     the package's dist folder (emulators.js and the .wasm files)
//   CONF     a dosbox.conf without [autoexec]; the commands are appended
//   DIR      every file in DIR goes to the emulator's drive C:; files the
//            commands write there are copied back to DIR at the end
//   AUDIO    what the card played, as 32-bit float mono samples ((L+R)/2)
//            at the mixer's rate (44100 Hz)
// After the run DIR/RCn.TXT holds the exit code of command n (RC.BAT, as
// dosbox.sh makes it). The script prints "cmd N: EXIT" for each, and says
// plainly when the emulator itself crashed and whether that was before or
// after the commands ended. Exit 0 when the commands ran to their end.
const fs = require("fs"), path = require("path");
const [dist, confPath, dir, audioPath, timeoutS, ...cmds] = process.argv.slice(2);
const emulators = require(path.join(path.resolve(dist), "emulators.js")).emulators || global.emulators;
emulators.pathPrefix = path.resolve(dist) + "/";

const marker = "VESSIKO-RUN-ENDED";
let conf = fs.readFileSync(confPath, "utf8") + "[autoexec]\r\n@echo off\r\nmount c .\r\n";
if (fs.existsSync(path.join(dir, "DISC.CUE"))) conf += "imgmount d DISC.CUE -t iso\r\n";
conf += "c:\r\n";
cmds.forEach((c, n) => { conf += `${c}\r\ncall RC.BAT RC${n}.TXT\r\n`; });
conf += `echo ${marker}\r\n`;
const before = new Set(fs.readdirSync(dir));
const init = [conf];
for (const name of before) {
  const p = path.join(dir, name);
  if (fs.statSync(p).isFile()) init.push({ path: name, contents: new Uint8Array(fs.readFileSync(p)) });
}

const audio = fs.openSync(audioPath, "w");
const log = fs.openSync(path.join(dir, "dosboxx.log"), "w");
let done = false;
(async () => {
  const ci = await emulators.dosboxXNode(init);
  const events = ci.events();
  let text = "";
  const finish = (why) => {
    if (done) return;
    done = true;
    fs.writeSync(log, `end: ${why}\n`);
    const FS = ci.transport && ci.transport.module && ci.transport.module.FS;
    let ended = 0;
    if (FS) {
      const cwd = FS.cwd().replace(/\/$/, "");
      for (const name of FS.readdir(cwd)) {
        if (name === "." || name === ".." || before.has(name)) continue;
        try {
          fs.writeFileSync(path.join(dir, name), FS.readFile(cwd + "/" + name));
        } catch (e) {}
      }
    }
    cmds.forEach((c, n) => {
      const rc = path.join(dir, `RC${n}.TXT`);
      const code = fs.existsSync(rc) ? fs.readFileSync(rc, "latin1").replace(/[\r\n ]/g, "") : "missing";
      if (code !== "missing") ended++;
      console.log(`cmd ${n}: ${code}`);
    });
    if (why.startsWith("crash"))
      console.log(`DOSBox-X itself crashed (${why.slice(6)}) ` +
        (ended === cmds.length ? "after the commands had ended" : `after ${ended} of ${cmds.length} commands`));
    fs.closeSync(audio);
    fs.closeSync(log);
    process.exit(why === "ended" || (why.startsWith("crash") && ended === cmds.length) ? 0 : 1);
  };
  process.on("uncaughtException", (e) => finish("crash: " + e));
  events.onStdout((m) => {
    fs.writeSync(log, m);
    text += m;
    if (new RegExp(`(^|\\n)${marker}\\r?\\n`).test(text)) setTimeout(() => finish("ended"), 300);
  });
  events.onSoundPush((s) => { if (!done) fs.writeSync(audio, Buffer.from(s.buffer, s.byteOffset, s.byteLength)); });
  events.onExit(() => finish("the emulator exited"));
  setTimeout(() => { console.log(`DOSBox-X did not finish within ${timeoutS} s`); finish("timeout"); }, Number(timeoutS) * 1000);
})().catch((e) => { console.log("DOSBox-X did not start: " + e); process.exit(1); });
