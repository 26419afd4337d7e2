// The official SDK's own client timing tools/call "echo" against a server,
// for the client benchmark:
//   node mcp_sdk_client.js <node_modules> <calls> stdio <server command...>
//   node mcp_sdk_client.js <node_modules> <calls> http <url>
// Prints {"cpuUsPerCall": ..., "wallUsPerCall": ...} of this process alone,
// measured over the calls after a warm-up.
'use strict';
const path = require('path');
const [modules, callsText, mode, ...rest] = process.argv.slice(2);
const sdk = (p) => require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs', p));
const { Client } = sdk('client/index.js');

async function main() {
  let transport;
  if (mode === 'stdio') {
    const { StdioClientTransport } = sdk('client/stdio.js');
    transport = new StdioClientTransport({ command: rest[0], args: rest.slice(1) });
  } else {
    const { StreamableHTTPClientTransport } = sdk('client/streamableHttp.js');
    transport = new StreamableHTTPClientTransport(new URL(rest[0]));
  }
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const calls = Number(callsText);
  const one = () => client.callTool({ name: 'echo', arguments: { text: 'hi' } });
  for (let i = 0; i < Math.min(200, calls); i++) await one();
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) await one();
  const wall = Number(process.hrtime.bigint() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  console.log(JSON.stringify({ cpuUsPerCall: (cpu.user + cpu.system) / calls, wallUsPerCall: wall / calls }));
  await client.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
