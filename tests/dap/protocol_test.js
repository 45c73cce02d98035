// virlop-dap under a small client of our own, for what a real client never sends: broken framing,
// broken JSON, unknown commands, missing arguments, files that are not there or do not fit, and
// the command line. Every case ends, by an answer or by status 1 with one line on standard error.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const build = process.env.VIRLOP_BUILD_DIR;
const adapter = path.join(build, 'virlop-dap');
const cart = path.join(build, 'carts', 'demo.nes');
const dbg = path.join(build, 'carts', 'demo.dbg');
const source = process.env.VIRLOP_SOURCE_DIR;
const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'virlop-dap-protocol-'));

function frame(text) {
    return `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
}

// A session of requests, each answered before the next is sent.
class Session {
    constructor(cwd) {
        this.child = spawn(adapter, [], { cwd: cwd || directory });
        this.data = Buffer.alloc(0);
        this.messages = [];
        this.order = [];  // the events' names, in the order they came
        this.waiting = null;
        this.child.stdout.on('data', chunk => {
            this.data = Buffer.concat([this.data, chunk]);
            for (;;) {
                const end = this.data.indexOf('\r\n\r\n');
                if (end < 0) break;
                const length = Number(/Content-Length: (\d+)/.exec(this.data.subarray(0, end).toString())[1]);
                if (this.data.length < end + 4 + length) break;
                const message = JSON.parse(this.data.subarray(end + 4, end + 4 + length).toString());
                if (message.type === 'event') this.order.push(message.event);
                this.messages.push(message);
                this.data = this.data.subarray(end + 4 + length);
            }
            if (this.waiting) this.waiting();
        });
        this.seq = 1;
    }
    // The first message that matches, waiting for it up to 10 seconds.
    async next(match) {
        const deadline = Date.now() + 10000;
        for (;;) {
            const at = this.messages.findIndex(match);
            if (at >= 0) return this.messages.splice(at, 1)[0];
            if (Date.now() > deadline) throw new Error('no answer within 10 s');
            await new Promise(resolve => { this.waiting = resolve; setTimeout(resolve, 200); });
        }
    }
    async raw(text) {
        this.child.stdin.write(frame(text));
        return this.next(m => m.type === 'response');
    }
    async request(command, args) {
        const seq = this.seq++;
        this.child.stdin.write(frame(JSON.stringify({ seq, type: 'request', command, arguments: args })));
        return this.next(m => m.type === 'response' && m.request_seq === seq);
    }
    async end() {
        const exited = new Promise(resolve => this.child.on('exit', code => resolve(code)));
        this.child.stdin.end();
        return exited;
    }
}

function failsWith(response, pattern) {
    assert.strictEqual(response.success, false, JSON.stringify(response));
    assert.match(response.message, pattern);
}

async function requests() {
    const s = new Session();
    const init = await s.request('initialize', { adapterID: 'virlop' });
    assert.strictEqual(init.success, true);
    assert.strictEqual(init.body.supportsConfigurationDoneRequest, true);
    failsWith(await s.raw('{"seq": 5, "type": "request", "comm'), /^the message is not JSON$/);
    failsWith(await s.raw('[1, 2]'), /^not a request/);
    failsWith(await s.raw('['.repeat(256) + ']'.repeat(256)), /^not a request/);  // as deep as a message may be
    failsWith(await s.request('flyToTheMoon', {}), /^unknown command "flyToTheMoon"$/);
    failsWith(await s.request('stackTrace', { threadId: 1 }), /^no program has been launched$/);
    failsWith(await s.request('launch', {}), /^the argument "program" is missing$/);
    failsWith(await s.request('launch', { program: 42 }), /^the argument "program" is not a string$/);
    failsWith(await s.request('launch', { program: 'missing.nes' }), /^cannot read the program .*missing\.nes: No such file or directory$/);
    failsWith(await s.request('launch', { program: cart, debugInfo: 'missing.dbg' }), /^cannot read the debugInfo .*missing\.dbg: No such file or directory$/);
    // A device that never ends is refused at its bound, not read into memory without end.
    failsWith(await s.request('launch', { program: cart, debugInfo: '/dev/zero' }),
              /^cannot read the debugInfo \/dev\/zero: larger than 64 MiB, the most a debug-info file may hold$/);
    failsWith(await s.request('launch', { program: '/dev/zero' }),
              /^cannot read the program \/dev\/zero: larger than 16 MiB, the most a cartridge image may hold$/);
    fs.writeFileSync(path.join(directory, 'broken.dbg'), 'version\tmajor=2,minor=0\nline\tid=0,file=7,line=1\n');
    failsWith(await s.request('launch', { program: cart, debugInfo: path.join(directory, 'broken.dbg') }),
              /^debugInfo: .*broken\.dbg:2: refers to a record that is not there: 7$/);
    failsWith(await s.request('launch', { program: cart, debugInfo: path.join(build, 'carts', 'sprites.dbg') }),
              /^the debugInfo .*sprites\.dbg does not fit the program .*demo\.nes: segment CODE differs at \$C[0-9A-F]{3}$/);
    // The picture of the stops never replaces what the session reads.
    failsWith(await s.request('launch', { program: cart, debugInfo: dbg, cwd: 'run', screenshot: dbg }),
              /^the screenshot .*demo\.dbg names the same file as the debugInfo: .*demo\.dbg would be replaced$/);
    failsWith(await s.request('launch', { program: cart, cwd: 'run', screenshot: path.join(directory, 'run', 'MEMORY.VRL') }),
              /^the screenshot .*MEMORY\.VRL names the same file as MEMORY\.VRL: /);
    assert.ok(fs.readFileSync(dbg, 'utf8').startsWith('version'), 'the debug info is still itself');
    // The session goes on: the right files launch.
    const launched = await s.request('launch', { program: cart, debugInfo: dbg, cwd: 'run', stopOnEntry: true, unknownToUs: [1] });
    assert.strictEqual(launched.success, true, JSON.stringify(launched));
    await s.next(m => m.type === 'event' && m.event === 'initialized');
    failsWith(await s.request('setBreakpoints', { source: { path: '/elsewhere/other.s' }, breakpoints: [{ line: 3 }] }),
              /^\/elsewhere\/other\.s is not a source file of the debugInfo .*demo\.dbg$/);
    failsWith(await s.request('setBreakpoints', { breakpoints: [{ line: 3 }] }), /^the argument "path" is missing$/);
    const labels = await s.request('setFunctionBreakpoints', { breakpoints: [{ name: 'Nowhere' }, { name: 'Nmi', hitCondition: 'often' }] });
    assert.strictEqual(labels.body.breakpoints[0].verified, false);
    assert.match(labels.body.breakpoints[0].message, /^no label Nowhere$/);
    assert.match(labels.body.breakpoints[1].message, /^the hit condition "often" is not a count/);
    const address = await s.request('setInstructionBreakpoints', { breakpoints: [{ instructionReference: '0xC000' }, { instructionReference: 'zz' }] });
    assert.strictEqual(address.body.breakpoints[0].verified, true);
    assert.strictEqual(address.body.breakpoints[1].verified, false);
    assert.strictEqual((await s.request('configurationDone', {})).success, true);
    await s.next(m => m.type === 'event' && m.event === 'stopped' && m.body.reason === 'entry');
    failsWith(await s.request('evaluate', { expression: 'Nowhere' }), /^"Nowhere": column 1: no register, flag, counter or label "Nowhere"$/);
    failsWith(await s.request('evaluate', { expression: 'A + (1' }), /^"A \+ \(1": column 7: "\)" expected$/);
    assert.strictEqual((await s.request('evaluate', { expression: 'PanX + 1 == PanX + 1' })).body.result, '1 ($01)');
    failsWith(await s.request('stackTrace', { threadId: 1, levels: 'many' }), /^the argument "levels" is not a whole number$/);
    // Keys wait for the program within a bound.
    assert.strictEqual((await s.request('virlop/keys', { keys: 'z'.repeat(60000) })).success, true);
    failsWith(await s.request('virlop/keys', { keys: 'z'.repeat(10000) }), /^keys: more than 65536 keys would wait for the program$/);
    failsWith(await s.request('variables', {}), /^the argument "variablesReference" is missing$/);
    failsWith(await s.request('writeMemory', { memoryReference: '0xFFFF', data: 'AAAA' }), /^the bytes run outside/);
    failsWith(await s.request('disassemble', { memoryReference: '0xC000', instructionCount: 1e9 }), /instructionCount/);
    // Numbers near the ends of 64 bits: refused or cut to the space, never a sum that overflows.
    const huge = '9223372036854775807';
    const far = await s.raw(`{"seq": 900, "type": "request", "command": "readMemory", "arguments": {"memoryReference": "0xFFF0", "count": ${huge}}}`);
    assert.strictEqual(far.success, true, JSON.stringify(far));
    assert.strictEqual(Buffer.from(far.body.data, 'base64').length, 16);
    for (const [command, args] of [
        ['readMemory', `"memoryReference": "0x0010", "offset": ${huge}, "count": 4`],
        ['readMemory', `"memoryReference": "0x0010", "offset": -${huge}, "count": ${huge}`],
        ['writeMemory', `"memoryReference": "0x0010", "offset": ${huge}, "data": "AAAA"`],
        ['disassemble', `"memoryReference": "0xC000", "offset": ${huge}, "instructionCount": 2`],
    ]) {
        failsWith(await s.raw(`{"seq": 901, "type": "request", "command": "${command}", "arguments": {${args}}}`), /offset/);
    }
    const deepLine = await s.request('setBreakpoints', { source: { path: path.join(source, 'carts', 'demo', 'demo.s') },
                                                        breakpoints: [{ line: 2 ** 32 + 200 }] });
    assert.strictEqual(deepLine.body.breakpoints[0].verified, false);
    // A register is no memory: no data breakpoint for A or the C flag.
    for (const [name, variablesReference] of [['A', 1], ['C', 5], ['A', undefined], ['D', undefined]]) {
        const info = await s.request('dataBreakpointInfo', { name, variablesReference });
        assert.strictEqual(info.body.dataId, null, `${name}: ${JSON.stringify(info.body)}`);
    }
    const word = await s.request('dataBreakpointInfo', { name: 'PanX' });
    assert.match(word.body.dataId, /^0x00[0-9A-F]{2}\/2$/);
    const conditioned = await s.request('setBreakpoints', { source: { path: path.join(source, 'carts', 'demo', 'demo.s') },
                                                           breakpoints: [{ line: 200, condition: 'A == 1' }, { line: 200, condition: 'A ==' },
                                                                         { line: 200, logMessage: 'A {A' }] });
    assert.deepStrictEqual(conditioned.body.breakpoints.map(b => b.verified), [true, false, false]);
    assert.match(conditioned.body.breakpoints[1].message, /^the condition "A ==": column 5: an operand is missing at the end$/);
    assert.match(conditioned.body.breakpoints[2].message, /^the log message "A \{A": column 5: /);
    // And still answers.
    assert.strictEqual((await s.request('threads', {})).success, true);
    assert.strictEqual((await s.request('terminate', {})).success, true);
    await s.next(m => m.type === 'event' && m.event === 'terminated');
    assert.ok(s.order.indexOf('exited') >= 0 && s.order.indexOf('exited') < s.order.indexOf('terminated'), s.order.join());
    // The run directory is free once the program has ended: another program may take it.
    const other = spawnSync(path.join(build, 'virlop-run'), ['--frames', '1', '--dir', path.join(directory, 'run'), cart],
                            { encoding: 'utf8', timeout: 30000 });
    assert.strictEqual(other.status, 0, other.stderr);
    failsWith(await s.request('continue', { threadId: 1 }), /^the program has ended$/);
    assert.strictEqual((await s.request('disconnect', {})).success, true);
    assert.strictEqual(await s.end(), 0);
}

// Input that is not the protocol: status 1 and one line, never a hang.
function framing() {
    const cases = [
        ['Content-Lenght: 2\r\n\r\n{}', /^virlop-dap: a message header without Content-Length$/],
        ['Content-Length: two\r\n\r\n{}', /^virlop-dap: Content-Length is not a number: "two"$/],
        ['Content-Length: 99999999\r\n\r\n{}', /^virlop-dap: a message of 99999999 bytes, more than the 1 MiB allowed$/],
        ['Hello there\r\n\r\n', /^virlop-dap: a header line without ":": "Hello there"$/],
        ['Content-Length: 50\r\n\r\n{"seq":1', /^virlop-dap: the input ended inside a message$/],
        ['x'.repeat(10000), /^virlop-dap: a message header longer than 8192 bytes$/],
        ['Content-Length: 1099511627776\r\n\r\n{}', /^virlop-dap: a message of 1099511627776 bytes, more than the 1 MiB allowed$/],
        // Nesting within the 1 MiB bound that would take more stack than a thread has.
        [frame('{"a":'.repeat(100000) + '1' + '}'.repeat(100000)), /^virlop-dap: the input is not the protocol: a message nested deeper than 256 levels$/],
        [frame('['.repeat(257) + ']'.repeat(257)), /nested deeper than 256 levels$/],
    ];
    for (const [input, message] of cases) {
        const run = spawnSync(adapter, [], { input, cwd: directory, timeout: 10000, encoding: 'utf8' });
        assert.strictEqual(run.status, 1, `${JSON.stringify(input.slice(0, 40))}: status ${run.status}`);
        const lines = run.stderr.trimEnd().split('\n');
        assert.strictEqual(lines.length, 1, run.stderr);
        assert.match(lines[0], message);
        assert.strictEqual(run.stdout, '');
    }
    // Input that ends between messages is a normal end.
    assert.strictEqual(spawnSync(adapter, [], { input: '', cwd: directory, timeout: 10000 }).status, 0);
}

// A client that stops reading: the adapter's write fails, and it says so in one line, status 1.
async function closedOutput() {
    const child = spawn(adapter, [], { cwd: directory, stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', chunk => { stderr += chunk; });
    child.stdout.destroy();
    const exited = new Promise(resolve => child.on('exit', (code, signal) => resolve([code, signal])));
    for (let i = 0; i < 20; i++) child.stdin.write(frame(JSON.stringify({ seq: i + 1, type: 'request', command: 'threads' })));
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    const [code, signal] = await exited;
    clearTimeout(timer);
    assert.strictEqual(signal, null, 'killed by a signal');
    assert.strictEqual(code, 1);
    assert.strictEqual(stderr, 'virlop-dap: standard output: Broken pipe\n');
}

// The signals a user ends a program with, while stops write their picture: 128 + n, and no
// half-written picture left beside the one that is whole.
async function signals() {
    const numbers = { SIGINT: 2, SIGTERM: 15, SIGHUP: 1, SIGQUIT: 3, SIGUSR1: 10 };
    for (const [name, number] of Object.entries(numbers)) {
        const place = fs.mkdtempSync(path.join(directory, 'signal-'));
        const s = new Session(place);
        await s.request('initialize', {});
        await s.request('launch', { program: cart, debugInfo: dbg, cwd: 'run', stopOnEntry: true, screenshot: 'shot.png' });
        await s.request('configurationDone', {});
        await s.next(m => m.type === 'event' && m.event === 'stopped');
        const exited = new Promise(resolve => s.child.on('exit', (code, signal) => resolve([code, signal])));
        // Steps one after another, each writing the picture; the signal comes among them.
        for (let i = 0; i < 40; i++)
            s.child.stdin.write(frame(JSON.stringify({ seq: 100 + i, type: 'request', command: 'next', arguments: { threadId: 1, granularity: 'instruction' } })));
        await new Promise(resolve => setTimeout(resolve, 5));
        s.child.kill(name);
        const timer = setTimeout(() => s.child.kill('SIGKILL'), 10000);
        const [code, signal] = await exited;
        clearTimeout(timer);
        assert.deepStrictEqual([code, signal], [128 + number, null], name);
        const left = fs.readdirSync(place).filter(f => f.startsWith('shot.png.'));
        assert.deepStrictEqual(left, [], `${name} left ${left}`);
    }
}

// Memory that runs out: one line and status 1 (the sanitizers reserve more than the bound allows).
function outOfMemory() {
    if (process.env.VIRLOP_SANITIZE === 'ON') return;
    const launch = JSON.stringify({ seq: 1, type: 'request', command: 'launch',
                                    arguments: { program: cart, debugInfo: dbg, cwd: 'memory-run' } });
    const run = spawnSync('bash', ['-c', 'ulimit -v 8192; exec "$0"', adapter],
                          { input: frame(launch), cwd: directory, timeout: 10000, encoding: 'utf8' });
    assert.strictEqual(run.status, 1, run.stderr);
    assert.strictEqual(run.stderr, 'virlop-dap: out of memory\n');
}

function commandLine() {
    const help = spawnSync(adapter, ['--help'], { encoding: 'utf8', timeout: 10000 });
    assert.strictEqual(help.status, 0);
    assert.match(help.stdout, /^Usage: virlop-dap/);
    const version = spawnSync(adapter, ['--version'], { encoding: 'utf8', timeout: 10000 });
    assert.match(version.stdout, /^VIRLOP /);
    const wrong = spawnSync(adapter, ['--fly'], { encoding: 'utf8', timeout: 10000 });
    assert.strictEqual(wrong.status, 2);
    assert.strictEqual(wrong.stderr, "virlop-dap: unknown option --fly\nTry 'virlop-dap --help' for more information.\n");
    // Usage errors in the words virlop-run and virlop-mem use.
    for (const [args, message] of [
        [['--fly=high'], 'unknown option --fly'],
        [['-x'], 'unknown option -x'],
        [['--help=yes'], 'option --help takes no value'],
        [['--font'], 'option --font needs a value'],
        [['--font='], '--font needs a value, not ""'],
        [['game.nes'], 'no arguments are taken, not "game.nes"'],
    ]) {
        const run = spawnSync(adapter, args, { encoding: 'utf8', timeout: 10000 });
        assert.strictEqual(run.status, 2, args.join(' '));
        assert.strictEqual(run.stderr, `virlop-dap: ${message}\nTry 'virlop-dap --help' for more information.\n`);
    }
    // --help and --version into a full output: status 1 and the reason.
    for (const option of ['--help', '--version']) {
        const full = fs.openSync('/dev/full', 'w');
        const run = spawnSync(adapter, [option], { encoding: 'utf8', timeout: 10000, stdio: ['ignore', full, 'pipe'] });
        fs.closeSync(full);
        assert.strictEqual(run.status, 1, option);
        assert.strictEqual(run.stderr, 'virlop-dap: standard output: No space left on device\n');
    }
}

(async () => {
    let failed = 0;
    for (const [name, test] of [['requests', requests], ['framing', framing], ['closed output', closedOutput],
                                ['signals', signals], ['out of memory', outOfMemory], ['command line', commandLine]]) {
        try {
            await test();
            console.log(`ok - ${name}`);
        } catch (error) {
            failed++;
            console.log(`not ok - ${name}\n${error.stack}`);
        }
    }
    fs.rmSync(directory, { recursive: true, force: true });
    process.exit(failed === 0 ? 0 : 1);
})();
