// Starts virlop-dap (found on PATH, or at the setting virlop.adapterPath) as the debug adapter of
// the "virlop" debugger type; the adapter speaks the protocol on its standard input and output.
'use strict';
const vscode = require('vscode');

function activate(context) {
    context.subscriptions.push(vscode.debug.registerDebugAdapterDescriptorFactory('virlop', {
        createDebugAdapterDescriptor() {
            const path = vscode.workspace.getConfiguration('virlop').get('adapterPath') || 'virlop-dap';
            return new vscode.DebugAdapterExecutable(path, []);
        },
    }));
}

function deactivate() {}

module.exports = { activate, deactivate };
