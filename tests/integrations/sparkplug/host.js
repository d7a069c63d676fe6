// A Sparkplug B host application that checks the bridge's edge node with an
// independent decoder: every NBIRTH, NDATA, DBIRTH, DDATA, DDEATH and
// NDEATH of the group is decoded, the node's seq must run 0 to 255 without a
// gap (an NBIRTH starts it at 0), an NDEATH must carry the bdSeq of the
// NBIRTH before it, and every alias in data must resolve to a metric of the
// last birth. It prints one JSON line per event and, on "report", the
// summary; commands come as lines on standard input:
//   rebirth                  an NCMD Node Control/Rebirth
//   send NODE TYPE HEX       a DCMD send/TYPE to node-NODE
//   report                   the summary as one JSON line
//   quit
// usage: node host.js BROKER_URL GROUP EDGE [PRIMARY_HOST_ID]
'use strict';
const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const readline = require('readline');

const [url, group, edge, primary] = process.argv.slice(2);
if (!url || !group || !edge) {
    console.error('usage: node host.js BROKER_URL GROUP EDGE [PRIMARY_HOST_ID]');
    process.exit(2);
}

const num = (v) => (v !== null && typeof v === 'object' && 'low' in v ? v.toNumber() : v);
const summary = {
    decoded: {NBIRTH: 0, NDATA: 0, NDEATH: 0, DBIRTH: 0, DDATA: 0, DDEATH: 0},
    undecodable: 0, seqGaps: 0, bdSeqMismatch: 0, unresolvedAliases: 0, dataBeforeBirth: 0,
    births: [], deaths: [], rtdb: {}, metricsInLastBirth: {}, devicesBorn: [], devicesDead: [],
};
let seq = null;          // the next seq expected; null before an NBIRTH
let bdSeq = null;        // the NBIRTH's of the session now
let nodeAliases = new Map();
const deviceAliases = new Map();   // device -> Map(alias -> {name, type})

function say(event) { process.stdout.write(JSON.stringify(event) + '\n'); }

function checkSeq(kind, payload) {
    const s = num(payload.seq);
    if (kind === 'NBIRTH') {
        if (s !== 0) summary.seqGaps++;
        seq = 1;
        return;
    }
    if (seq === null) { summary.dataBeforeBirth++; return; }
    if (s !== seq) { summary.seqGaps++; say({event: 'seq', kind, got: s, want: seq}); }
    seq = (s + 1) % 256;
}

function resolve(aliases, metric, device) {
    if (metric.name) return metric.name;
    const a = aliases && aliases.get(num(metric.alias));
    if (!a) { summary.unresolvedAliases++; say({event: 'alias', device, alias: num(metric.alias)}); return null; }
    return a.name;
}

function onMessage(topic, message) {
    const parts = topic.split('/');
    if (parts[0] !== 'spBv1.0' || parts[1] !== group || parts[3] !== edge) return;
    const kind = parts[2];
    const device = parts[4];
    if (!(kind in summary.decoded)) return;
    let payload;
    try { payload = sparkplug.decodePayload(message); } catch (e) { summary.undecodable++; return; }
    summary.decoded[kind]++;
    const metrics = payload.metrics || [];
    if (kind === 'NDEATH') {
        const bd = metrics.find((m) => m.name === 'bdSeq');
        const b = bd ? num(bd.value) : null;
        summary.deaths.push(b);
        if (b !== bdSeq) summary.bdSeqMismatch++;
        seq = null;
        say({event: 'NDEATH', bdSeq: b});
        return;
    }
    checkSeq(kind, payload);
    if (kind === 'NBIRTH') {
        const bd = metrics.find((m) => m.name === 'bdSeq');
        bdSeq = bd ? num(bd.value) : null;
        summary.births.push(bdSeq);
        nodeAliases = new Map(metrics.filter((m) => m.alias !== undefined).map((m) => [num(m.alias), m]));
        deviceAliases.clear();
        say({event: 'NBIRTH', bdSeq, metrics: metrics.map((m) => m.name)});
    } else if (kind === 'NDATA') {
        for (const m of metrics) resolve(nodeAliases, m, null);
    } else if (kind === 'DBIRTH') {
        deviceAliases.set(device, new Map(metrics.map((m) => [num(m.alias), m])));
        summary.metricsInLastBirth[device] = metrics.length;
        summary.devicesBorn.push(device);
        say({event: 'DBIRTH', device, metrics: metrics.map((m) => m.name).sort()});
    } else if (kind === 'DDATA') {
        const aliases = deviceAliases.get(device);
        if (!aliases) summary.dataBeforeBirth++;
        for (const m of metrics) {
            const name = resolve(aliases, m, device);
            if (name && name.startsWith('rtdb/')) {
                const key = device + ' ' + name;
                (summary.rtdb[key] = summary.rtdb[key] || []).push(num(m.value));
            }
        }
    } else if (kind === 'DDEATH') {
        deviceAliases.delete(device);
        summary.devicesDead.push(device);
        say({event: 'DDEATH', device});
    }
}

const client = mqtt.connect(url, {clientId: 'veltram-test-host-' + process.pid, reconnectPeriod: 200});
client.on('connect', () => {
    client.subscribe('spBv1.0/' + group + '/+/' + edge + '/#', {qos: 1});
    client.subscribe('spBv1.0/' + group + '/+/' + edge, {qos: 1}, () => {
        if (primary)
            client.publish('spBv1.0/STATE/' + primary, JSON.stringify({online: true, timestamp: Date.now()}),
                           {qos: 1, retain: true});
        say({event: 'ready'});
    });
});
client.on('message', onMessage);
client.on('error', (e) => say({event: 'error', text: String(e)}));

function command(line) {
    const w = line.trim().split(/\s+/);
    if (w[0] === 'rebirth') {
        const p = sparkplug.encodePayload({timestamp: Date.now(),
                                           metrics: [{name: 'Node Control/Rebirth', type: 'Boolean', value: true}]});
        client.publish('spBv1.0/' + group + '/NCMD/' + edge, Buffer.from(p), {qos: 0});
    } else if (w[0] === 'send') {
        const p = sparkplug.encodePayload({timestamp: Date.now(),
                                           metrics: [{name: 'send/' + w[2], type: 'Bytes', value: Buffer.from(w[3] || '', 'hex')}]});
        client.publish('spBv1.0/' + group + '/DCMD/' + edge + '/node-' + w[1], Buffer.from(p), {qos: 0});
    } else if (w[0] === 'offline' && primary) {
        client.publish('spBv1.0/STATE/' + primary, JSON.stringify({online: false, timestamp: Date.now()}),
                       {qos: 1, retain: true});
    } else if (w[0] === 'online' && primary) {
        client.publish('spBv1.0/STATE/' + primary, JSON.stringify({online: true, timestamp: Date.now()}),
                       {qos: 1, retain: true});
    } else if (w[0] === 'report') {
        say(Object.assign({event: 'summary'}, summary));
    } else if (w[0] === 'quit') {
        client.end(true, () => process.exit(0));
    }
}
readline.createInterface({input: process.stdin}).on('line', command);
// Never outlive the test that started it.
setTimeout(() => process.exit(3), 600 * 1000).unref();
