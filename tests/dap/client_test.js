// virlop-dap driven by the test client of the protocol's own adapters, on the demo cartridge and
// its sources: breakpoints, the call stack, variables, steps, timed keys, memory and the picture
// at a stop, each against what virlop-run gives for the same run.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const build = process.env.VIRLOP_BUILD_DIR;
const source = process.env.VIRLOP_SOURCE_DIR;
const adapter = path.join(build, 'virlop-dap');
const runner = path.join(build, 'virlop-run');
const cart = path.join(build, 'carts', 'demo.nes');
const dbg = path.join(build, 'carts', 'demo.dbg');
const demo = path.join(source, 'carts', 'demo', 'demo.s');
const lines = fs.readFileSync(demo, 'utf8').split('\n');

// The 1-based line of the source that is exactly text, after the line holding after (if given).
function lineOf(text, after) {
    let from = after ? lines.indexOf(after) + 1 : 0;
    const at = lines.indexOf(text, from);
    assert.ok(at >= 0, `no line "${text}" in demo.s`);
    return at + 1;
}
const readJoypad = lineOf('ReadJoypad:');
const callInNmi = lineOf('    jsr ReadJoypad', 'Nmi:');
const handleInNmi = callInNmi + 1;

async function withAdapter(name, body) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'virlop-dap-'));
    const client = new DebugClient('/usr/bin/env', adapter, 'virlop', { cwd: directory });
    client.defaultTimeout = 20000;
    await client.start();
    try {
        await body(client, directory);
        console.log(`ok - ${name}`);
    } finally {
        await client.stop();
        fs.rmSync(directory, { recursive: true, force: true });
    }
}

function launchArgs(directory, more) {
    return Object.assign({ program: cart, debugInfo: dbg, cwd: path.join(directory, 'run'),
                           screenshot: path.join(directory, 'stop.png'), clientOwnArgument: 42 }, more || {});
}

// Launches with a breakpoint on the line and waits for its stop.
async function stopAtLine(client, directory, line, more) {
    const [, , stack] = await Promise.all([
        client.waitForEvent('initialized').then(() => client.setBreakpointsRequest({
            source: { path: demo }, breakpoints: [{ line }] })).then(response => {
            assert.strictEqual(response.body.breakpoints[0].verified, true);
            return client.configurationDoneRequest();
        }),
        client.launch(launchArgs(directory, more)),
        client.assertStoppedLocation('breakpoint', { path: demo, line }),
    ]);
    return stack;
}

async function step(client, request, args, line) {
    const [, stack] = await Promise.all([
        client[request](Object.assign({ threadId: 1 }, args)),
        client.assertStoppedLocation('step', line === undefined ? {} : { path: demo, line }),
    ]);
    return stack;
}

async function variable(client, scopeName, name) {
    const stack = await client.stackTraceRequest({ threadId: 1 });
    const scopes = await client.scopesRequest({ frameId: stack.body.stackFrames[0].id });
    const scope = scopes.body.scopes.find(s => s.name === scopeName);
    assert.ok(scope, `no scope ${scopeName}`);
    const variables = await client.variablesRequest({ variablesReference: scope.variablesReference });
    return variables.body.variables.find(v => v.name === name);
}

function runnerOutput(args) {
    return execFileSync(runner, args, { encoding: 'utf8', timeout: 60000 });
}

// The project cartridge: built from its root with relative source names (src/main.s and the
// src/calls.inc it includes), the debug info in build/.
const project = path.join(source, 'carts', 'project');
const projectCart = path.join(build, 'carts', 'project', 'build', 'game.nes');
const projectDbg = path.join(build, 'carts', 'project', 'build', 'game.dbg');
function projectLine(file, text) {
    const at = fs.readFileSync(path.join(project, 'src', file), 'utf8').split('\n').indexOf(text);
    assert.ok(at >= 0, `no line "${text}" in ${file}`);
    return at + 1;
}

const tests = [
    ['a breakpoint inside the joypad routine stops there; the stack shows the caller\'s line; Buttons is a variable',
     async (client, directory) => {
        // The routine's label line has no code: the breakpoint moves to its first instruction.
        const [response] = await Promise.all([
            client.waitForEvent('initialized').then(() => client.setBreakpointsRequest({
                source: { path: demo }, breakpoints: [{ line: readJoypad }, { line: lines.length + 50 }] })),
            client.launch(launchArgs(directory)),
        ]);
        const [moved, none] = response.body.breakpoints;
        assert.strictEqual(moved.verified, true);
        assert.strictEqual(moved.line, readJoypad + 1);
        assert.strictEqual(none.verified, false);
        const [, stack] = await Promise.all([
            client.configurationDoneRequest(),
            client.assertStoppedLocation('breakpoint', { path: demo, line: readJoypad + 1 }),
        ]);
        const frames = stack.body.stackFrames;
        assert.strictEqual(frames[0].name, 'ReadJoypad');
        assert.strictEqual(frames[1].name, 'Nmi');
        assert.strictEqual(frames[1].line, callInNmi);
        assert.strictEqual(frames[1].source.path, demo);
        assert.ok(frames.length >= 3, 'the NMI interrupted the main loop');
        const buttons = await variable(client, 'Zero page', 'Buttons');
        assert.match(buttons.value, /^\$[0-9A-F]{2}$/);
        const a = await variable(client, 'Registers', 'A');
        assert.match(a.value, /^\$[0-9A-F]{2}$/);
    }],

    ['next goes over a JSR, stepIn into it, stepOut back to the caller', async (client, directory) => {
        await stopAtLine(client, directory, callInNmi);
        await step(client, 'nextRequest', {}, handleInNmi);
        // Into the next call, and out of it again to the line after the call.
        let stack = await step(client, 'stepInRequest', {});
        assert.strictEqual(stack.body.stackFrames[0].name, 'HandleButtons');
        await step(client, 'nextRequest', {});
        stack = await step(client, 'stepOutRequest', {});
        assert.strictEqual(stack.body.stackFrames[0].name, 'Nmi');
        assert.ok(stack.body.stackFrames[0].line > handleInNmi);
        // By instruction: one instruction further.
        const before = (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames[0].instructionPointerReference;
        stack = await step(client, 'nextRequest', { granularity: 'instruction' });
        assert.notStrictEqual(stack.body.stackFrames[0].instructionPointerReference, before);
    }],

    ['a timed key reaches the joypad routine as in virlop-run, and the memory and picture are the runner\'s',
     async (client, directory) => {
        const keys = '{frame 3}z';
        // The fifth call of HandleButtons, after the key has been read.
        await Promise.all([
            client.waitForEvent('initialized').then(() => client.setFunctionBreakpointsRequest({
                breakpoints: [{ name: 'HandleButtons', hitCondition: '== 5' }] })).then(response => {
                assert.strictEqual(response.body.breakpoints[0].verified, true);
                return client.configurationDoneRequest();
            }),
            client.launch(launchArgs(directory, { keys })),
            client.waitForEvent('stopped').then(event => assert.strictEqual(event.body.reason, 'function breakpoint')),
        ]);
        // Five frames of calls and returns later the call stack is exactly the NMI's.
        const names = (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames.map(f => f.name);
        assert.deepStrictEqual(names, ['HandleButtons', 'Nmi', 'MainLoop (interrupted)']);
        const buttons = await client.evaluateRequest({ expression: 'Buttons', context: 'hover' });
        assert.strictEqual(buttons.body.result, '$80');  // A held
        const instructions = Number((await variable(client, 'Counters', 'instructions')).value);
        assert.ok(instructions > 0);

        const zeroPage = Buffer.from((await client.customRequest('readMemory', { memoryReference: '0x0000', count: 256 })).body.data, 'base64');
        const file = fs.readFileSync(path.join(directory, 'run', 'MEMORY.VRL'));
        assert.deepStrictEqual(zeroPage, file.subarray(0, 256), 'readMemory against MEMORY.VRL');

        const picture = path.join(directory, 'runner.png');
        const peeked = runnerOutput(['--dir', path.join(directory, 'runner'), '--keys', keys, '--instructions',
                                     String(instructions), '--peek', '0:100', '--screenshot', picture, cart]);
        const runnerBytes = Buffer.from(peeked.trim().split(': ')[1].split(' ').map(h => parseInt(h, 16)));
        assert.deepStrictEqual(zeroPage, runnerBytes, 'the zero page against virlop-run\'s');
        assert.ok(fs.readFileSync(path.join(directory, 'stop.png')).equals(fs.readFileSync(picture)),
                  'the picture at the stop against virlop-run\'s');
    }],

    ['writeMemory changes what the next instruction reads; setVariable changes a register', async (client, directory) => {
        await stopAtLine(client, directory, readJoypad + 1);  // lda Buttons
        const address = (await client.evaluateRequest({ expression: 'Buttons' })).body.memoryReference;
        await client.customRequest('writeMemory', { memoryReference: address, data: Buffer.from([0x5A]).toString('base64') });
        await step(client, 'stepInRequest', { granularity: 'instruction' });
        assert.strictEqual((await variable(client, 'Registers', 'A')).value, '$5A');
        const registers = (await client.scopesRequest({ frameId: 1 })).body.scopes[0].variablesReference;
        const set = await client.setVariableRequest({ variablesReference: registers, name: 'X', value: '$21' });
        assert.strictEqual(set.body.value, '$21');
        assert.strictEqual((await client.evaluateRequest({ expression: 'X' })).body.result, '$21');
        // The flags one by one.
        const p = await variable(client, 'Registers', 'P');
        const flags = (await client.variablesRequest({ variablesReference: p.variablesReference })).body.variables;
        assert.deepStrictEqual(flags.map(f => f.name), ['N', 'V', 'B', 'D', 'I', 'Z', 'C']);
        // Disassembly with labels and source lines.
        const pc = (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames[0].instructionPointerReference;
        const listing = (await client.disassembleRequest({ memoryReference: pc, instructionOffset: -1,
                                                           instructionCount: 3 })).body.instructions;
        assert.strictEqual(listing.length, 3);
        assert.match(listing[0].instruction, /^LDA Buttons/);
        assert.strictEqual(listing[0].symbol, 'ReadJoypad');
        assert.strictEqual(listing[0].line, readJoypad + 1);
        assert.strictEqual(listing[1].address, pc);
    }],

    ['stopOnEntry, pause, a data breakpoint on a RAM label', async (client, directory) => {
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { stopOnEntry: true })),
            client.waitForEvent('stopped').then(event => assert.strictEqual(event.body.reason, 'entry')),
        ]);
        const info = await client.dataBreakpointInfoRequest({ name: 'PlayerX' });
        assert.ok(info.body.dataId);
        await client.setDataBreakpointsRequest({ breakpoints: [{ dataId: info.body.dataId, accessType: 'write' }] });
        const [, stopped] = await Promise.all([client.continueRequest({ threadId: 1 }), client.waitForEvent('stopped')]);
        assert.strictEqual(stopped.body.reason, 'data breakpoint');
        await client.setDataBreakpointsRequest({ breakpoints: [] });
        await client.continueRequest({ threadId: 1 });
        const [, paused] = await Promise.all([client.pauseRequest({ threadId: 1 }), client.waitForEvent('stopped')]);
        assert.strictEqual(paused.body.reason, 'pause');
        const frames = (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames;
        assert.ok(frames.length >= 1);
    }],

    ['restart runs the program from its start again and stops at the entry as launched', async (client, directory) => {
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { stopOnEntry: true })),
            client.waitForEvent('stopped'),
        ]);
        await step(client, 'stepInRequest', { granularity: 'instruction' });
        assert.notStrictEqual((await variable(client, 'Counters', 'instructions')).value, '0');
        const [, stopped] = await Promise.all([client.customRequest('restart', {}), client.waitForEvent('stopped')]);
        assert.strictEqual(stopped.body.reason, 'entry');
        assert.strictEqual((await variable(client, 'Counters', 'instructions')).value, '0');
    }],

    ['q in the keys ends the session with status 0', async (client, directory) => {
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { keys: '{frame 5}q' })),
            client.waitForEvent('terminated'),
            client.waitForEvent('exited').then(event => assert.strictEqual(event.body.exitCode, 0)),
        ]);
        // Before the client disconnects, the run directory is free for another program.
        runnerOutput(['--frames', '1', '--dir', path.join(directory, 'run'), cart]);
    }],

    ['the error exit stops with its line; continuing ends with status 1', async (client, directory) => {
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { stopOnEntry: true })),
            client.waitForEvent('stopped'),
        ]);
        // BNE -128 at $0000 with Z clear sends pc below the address space, which no memory holds.
        await client.customRequest('writeMemory', { memoryReference: '0x0000', data: Buffer.from([0xD0, 0x80]).toString('base64') });
        const registers = (await client.scopesRequest({ frameId: 1 })).body.scopes[0].variablesReference;
        await client.setVariableRequest({ variablesReference: registers, name: 'PC', value: '$0000' });
        const p = (await client.variablesRequest({ variablesReference: registers })).body.variables.find(v => v.name === 'P');
        await client.setVariableRequest({ variablesReference: p.variablesReference, name: 'Z', value: '0' });
        const [, stopped] = await Promise.all([client.continueRequest({ threadId: 1 }), client.waitForEvent('stopped')]);
        assert.strictEqual(stopped.body.reason, 'exception');
        assert.match(stopped.body.text, /^virlop-dap: MEMORY\.VRL: /);
        await Promise.all([
            client.continueRequest({ threadId: 1 }),
            client.waitForEvent('terminated'),
            client.waitForEvent('exited').then(event => assert.strictEqual(event.body.exitCode, 1)),
        ]);
    }],

    ['relative source names are found from the launch\'s cwd: breakpoints by line in both files, absolute paths back',
     async (client, directory) => {
        // The project's sources where the launch says the project is.
        fs.cpSync(path.join(project, 'src'), path.join(directory, 'src'), { recursive: true });
        const main = path.join(directory, 'src', 'main.s');
        const calls = path.join(directory, 'src', 'calls.inc');
        const args = { program: projectCart, debugInfo: projectDbg, cwd: directory };
        const store = projectLine('main.s', '    sta (Pointer),y         ; Table+5, whatever x holds');
        await client.hitBreakpoint(args, { path: main, line: store });
        const sources = (await client.customRequest('loadedSources', {})).body.sources.map(s => s.path);
        assert.deepStrictEqual(sources, [main, calls]);
        const text = await client.sourceRequest({ source: { path: calls }, sourceReference: 0 });
        assert.strictEqual(text.body.content, fs.readFileSync(calls, 'utf8'));
        // The second file, through the caller's frame.
        const inc = projectLine('calls.inc', '    inc Counter');
        await client.setBreakpointsRequest({ source: { path: main }, breakpoints: [] });
        await client.setBreakpointsRequest({ source: { path: calls }, breakpoints: [{ line: inc }] });
        const [, stack] = await Promise.all([
            client.continueRequest({ threadId: 1 }),
            client.assertStoppedLocation('breakpoint', { path: calls, line: inc }),
        ]);
        const caller = stack.body.stackFrames[1];
        assert.strictEqual(caller.source.path, main);
    }],

    ['a sourceRoot finds the sources wherever the memory files go', async (client, directory) => {
        const calls = path.join(project, 'src', 'calls.inc');
        await client.hitBreakpoint({ program: projectCart, debugInfo: projectDbg, cwd: path.join(directory, 'run'), sourceRoot: project },
                                   { path: calls, line: projectLine('calls.inc', '    inc Counter') });
        const listing = (await client.disassembleRequest({ memoryReference: (await client.stackTraceRequest({ threadId: 1 }))
            .body.stackFrames[0].instructionPointerReference, instructionCount: 1 })).body.instructions;
        assert.strictEqual(listing[0].location.path, calls);
    }],

    ['a conditional breakpoint stops only when the value is there; a logpoint prints and goes on', async (client, directory) => {
        const calls = path.join(project, 'src', 'calls.inc');
        const inc = projectLine('calls.inc', '    inc Counter');
        const outputs = [];
        client.on('output', event => outputs.push(event.body.output));
        await Promise.all([
            client.waitForEvent('initialized').then(() => client.setBreakpointsRequest({ source: { path: calls }, breakpoints: [
                { line: inc, logMessage: 'Counter={[Counter]} X={X}' },
                { line: inc + 1, condition: '[Counter] == 7' }] })).then(response => {
                assert.deepStrictEqual(response.body.breakpoints.map(b => b.verified), [true, true]);
                return client.configurationDoneRequest();
            }),
            client.launch({ program: projectCart, debugInfo: projectDbg, cwd: path.join(directory, 'run'), sourceRoot: project }),
            client.assertStoppedLocation('breakpoint', { path: calls, line: inc + 1 }),
        ]);
        assert.strictEqual((await client.evaluateRequest({ expression: '[Counter]' })).body.result, '7 ($07)');
        const logged = outputs.filter(o => o.startsWith('Counter='));
        assert.deepStrictEqual(logged.map(o => o.split(' ')[0]), [0, 1, 2, 3, 4, 5, 6].map(n => `Counter=${n}`));
    }],

    ['a key pressed during the session reaches the joypad port', async (client, directory) => {
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { stopOnEntry: true })),
            client.waitForEvent('stopped'),
        ]);
        await client.customRequest('virlop/keys', { keys: 'z' });
        await client.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'HandleButtons', condition: '[Buttons] != 0' }] });
        const [, stopped] = await Promise.all([client.continueRequest({ threadId: 1 }), client.waitForEvent('stopped')]);
        assert.strictEqual(stopped.body.reason, 'function breakpoint');
        assert.strictEqual((await client.evaluateRequest({ expression: 'Buttons' })).body.result, '$80');  // A held
        const bad = await client.customRequest('virlop/keys', { keys: '{frame 9}z' }).catch(error => error);
        assert.match(String(bad.message), /^keys: /);
    }],

    ['the PPU, the palette and the sprites while stopped; ppu: memory is VRAM.VRL', async (client, directory) => {
        await stopAtLine(client, directory, readJoypad + 1);
        const scopes = (await client.scopesRequest({ frameId: 1 })).body.scopes;
        const scope = name => scopes.find(s => s.name === name).variablesReference;
        const ppu = (await client.variablesRequest({ variablesReference: scope('PPU') })).body.variables;
        assert.match(ppu.find(v => v.name === 'PPUCTRL').value, /^\$[0-9A-F]{2}$/);
        const palette = (await client.variablesRequest({ variablesReference: scope('Palette') })).body.variables;
        assert.strictEqual(palette.length, 32);
        const sprites = (await client.variablesRequest({ variablesReference: scope('Sprites') })).body.variables;
        assert.strictEqual(sprites.length, 64);
        const fields = (await client.variablesRequest({ variablesReference: sprites[0].variablesReference })).body.variables;
        assert.deepStrictEqual(fields.slice(0, 4).map(f => f.name), ['Y', 'tile', 'attributes', 'X']);
        const colours = await client.customRequest('readMemory', { memoryReference: 'ppu:0x3F00', count: 32 });
        assert.strictEqual(colours.body.address, 'ppu:0x3F00');
        const file = fs.readFileSync(path.join(directory, 'run', 'VRAM.VRL'));
        assert.deepStrictEqual(Buffer.from(colours.body.data, 'base64'), file.subarray(0x3F00, 0x3F20));
        assert.strictEqual(palette[1].value, '$' + file[0x3F01].toString(16).toUpperCase().padStart(2, '0'));
        // Values in decimal when the client asks.
        const decimal = (await client.variablesRequest({ variablesReference: scope('Registers'), format: { hex: false } })).body.variables;
        assert.match(decimal.find(v => v.name === 'A').value, /^\d+$/);
    }],

    ['set the next statement, set a watch, the lines with code, exception filters', async (client, directory) => {
        const main = path.join(project, 'src', 'main.s');
        const calls = path.join(project, 'src', 'calls.inc');
        await Promise.all([
            client.configurationSequence(),
            client.launch({ program: projectCart, debugInfo: projectDbg, cwd: path.join(directory, 'run'), sourceRoot: project,
                            stopOnEntry: true }),
            client.waitForEvent('stopped'),
        ]);
        const line = projectLine('main.s', '    ldx #$F0');
        const targets = (await client.gotoTargetsRequest({ source: { path: main }, line })).body.targets;
        assert.strictEqual(targets.length, 1);
        await Promise.all([client.gotoRequest({ threadId: 1, targetId: targets[0].id }), client.waitForEvent('stopped')]);
        const top = (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames[0];
        assert.deepStrictEqual([top.source.path, top.line], [main, line]);
        assert.strictEqual((await client.customRequest('setExpression', { expression: '[Counter]', value: '4 + 5' })).body.value, '$09');
        assert.strictEqual((await client.evaluateRequest({ expression: '[Counter]' })).body.result, '9 ($09)');
        const locations = (await client.customRequest('breakpointLocations', { source: { path: calls }, line: 1, endLine: 10 })).body.breakpoints;
        assert.deepStrictEqual(locations.map(l => l.line), [projectLine('calls.inc', '    inc Counter'), projectLine('calls.inc', '    rts')]);
        const info = (await client.initializeRequest()).body;  // answered again: the capabilities
        assert.strictEqual(info.exceptionBreakpointFilters[0].filter, 'undecoded');
    }],

    ['exceptionInfo names the undecoded opcode; without the filter the run goes past it', async (client, directory) => {
        const undecoded = path.join(build, 'carts', 'undecoded.nes');
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { program: undecoded, debugInfo: undefined })),
            client.waitForEvent('stopped'),
        ]);
        const info = (await client.exceptionInfoRequest({ threadId: 1 })).body;
        assert.strictEqual(info.exceptionId, 'undecoded');
        assert.match(info.description, /^undecoded opcode/);
        await client.setExceptionBreakpointsRequest({ filters: [] });
        const stops = [];
        client.on('stopped', event => stops.push(event.body.reason));
        await client.continueRequest({ threadId: 1 });
        await new Promise(resolve => setTimeout(resolve, 500));
        await Promise.all([client.pauseRequest({ threadId: 1 }), client.waitForEvent('stopped')]);
        assert.deepStrictEqual(stops, ['pause']);
    }],

    ['stepBack and reverseContinue give back the states of the run: the previous hit, the instruction before',
     async (client, directory) => {
        const capabilities = await client.initializeRequest();
        assert.strictEqual(capabilities.body.supportsStepBack, true);
        const ip = async () => (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames[0].instructionPointerReference;
        const state = async () => ({
            ip: await ip(),
            instructions: (await variable(client, 'Counters', 'instructions')).value,
            cycles: (await variable(client, 'Counters', 'cycles')).value,
            buttons: (await variable(client, 'Zero page', 'Buttons')).value,
            a: (await variable(client, 'Registers', 'A')).value,
        });
        await stopAtLine(client, directory, readJoypad + 1, { keys: '{frame 3}z' });
        const hits = [await state()];
        for (let i = 0; i < 3; i++) {
            await Promise.all([client.continueRequest({ threadId: 1 }),
                               client.assertStoppedLocation('breakpoint', { path: demo, line: readJoypad + 1 })]);
            hits.push(await state());
        }
        // A key pressed now is part of the record too.
        await client.customRequest('virlop/keys', { keys: 'x' });
        await step(client, 'nextRequest', { granularity: 'instruction' });
        const after = await state();
        await step(client, 'stepBackRequest', {});
        assert.deepStrictEqual(await state(), hits[3]);
        for (const i of [2, 1]) {
            await Promise.all([client.reverseContinueRequest({ threadId: 1 }),
                               client.assertStoppedLocation('breakpoint', { path: demo, line: readJoypad + 1 })]);
            assert.deepStrictEqual(await state(), hits[i]);
        }
        // One instruction back from a hit is one instruction fewer; forward again is the hit.
        await step(client, 'stepBackRequest', {});
        assert.strictEqual(Number((await state()).instructions), Number(hits[1].instructions) - 1);
        await step(client, 'nextRequest', { granularity: 'instruction' });
        assert.deepStrictEqual(await state(), hits[1]);
        // Forward over the same keys to where the walk turned back.
        for (let i = 0; i < 2; i++)
            await Promise.all([client.continueRequest({ threadId: 1 }),
                               client.assertStoppedLocation('breakpoint', { path: demo, line: readJoypad + 1 })]);
        assert.deepStrictEqual(await state(), hits[3]);
        await step(client, 'nextRequest', { granularity: 'instruction' });
        assert.deepStrictEqual(await state(), after);
    }],

    ['without a record stepBack is refused with its reason; a negative rewindMemory is no launch',
     async (client, directory) => {
        const refused = await client.launch(launchArgs(directory, { rewindMemory: -1 })).then(() => null, e => e);
        assert.ok(refused && /rewindMemory/.test(refused.message), String(refused));
        await stopAtLine(client, directory, readJoypad + 1, { rewindMemory: 0 });
        const answer = await client.stepBackRequest({ threadId: 1 }).then(() => null, e => e);
        assert.ok(answer && /nothing is recorded/.test(answer.message), String(answer));
    }],

    ['an undecoded opcode stops with its reason', async (client, directory) => {
        await Promise.all([
            client.configurationSequence(),
            client.launch(launchArgs(directory, { program: path.join(build, 'carts', 'undecoded.nes'), debugInfo: undefined })),
            client.waitForEvent('stopped').then(event => {
                assert.strictEqual(event.body.reason, 'exception');
                assert.match(event.body.text, /^undecoded opcode \$[0-9A-F]{2} at \$[0-9A-F]{4}$/);
            }),
        ]);
    }],
];

(async () => {
    let failed = 0;
    for (const [name, body] of tests) {
        try {
            await withAdapter(name, body);
        } catch (error) {
            failed++;
            console.log(`not ok - ${name}\n${error.stack}`);
        }
    }
    process.exit(failed === 0 ? 0 : 1);
})();
