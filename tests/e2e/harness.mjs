// The pieces of the browser tests: a temporary world for the app and the
// fake assistant, the test host driven over its line protocol, and browser
// pages wired to the host the way the desktop backend wires its web views.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { chromium } from 'playwright-core';

export const ORIGIN = 'http://kiv.test';

// Generous, but bounded: nothing in these tests may hang CI.
export const REQUEST_TIMEOUT_MS = 30_000;
export const WAIT_TIMEOUT_MS = 20_000;

/** A loopback port nobody listened on a moment ago. */
export async function freePort() {
    const server = net.createServer();
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    const { port } = server.address();
    server.close();
    await once(server, 'close');
    return port;
}

/** Polls `check` until it answers something truthy; fails with `what` after the deadline. */
export async function waitFor(what, check, timeoutMs = WAIT_TIMEOUT_MS) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            const value = await check();
            if (value) {
                return value;
            }
        } catch (error) {
            last = error;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

/** True while a process with that pid exists. */
export function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch (error) {
        return error.code === 'EPERM';
    }
}

/**
 * Temporary folders for the app (home, data folder, XDG folders) and a
 * checkout holding a copy of the fake assistant, with settings that run the
 * fake as the hub on a free port.
 */
export class World {
    static async create(repo) {
        const world = new World();
        world.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-e2e-'));
        const dir = (name) => {
            const p = path.join(world.root, name);
            fs.mkdirSync(p, { recursive: true });
            return p;
        };
        world.home = dir('home');
        world.appHome = dir('app');
        world.checkout = dir('checkout');
        world.dataDir = dir('data');
        world.xdgData = dir('xdg/data');
        world.xdgState = dir('xdg/state');
        world.xdgConfig = dir('xdg/config');
        world.runtime = dir('xdg/runtime');
        fs.chmodSync(world.runtime, 0o700);
        world.instanceDir = dir('instance');
        fs.cpSync(path.join(repo, 'tests/fakes/kiv_core'), path.join(world.checkout, 'kiv_core'), {
            recursive: true,
            filter: (source) => path.basename(source) !== '__pycache__',
        });
        world.port = await freePort();
        world.python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
        world.writeSettings({
            run_hub: false,
            hub: {
                python: world.python,
                kiv_home: world.checkout,
                data_dir: world.dataDir,
                port: world.port,
                path: null,
                env: {},
            },
        });
        return world;
    }

    get settingsFile() {
        return path.join(this.appHome, 'settings.json');
    }

    get hubLock() {
        return path.join(this.dataDir, 'hub', 'hub.lock');
    }

    writeSettings(settings) {
        fs.writeFileSync(this.settingsFile, JSON.stringify(settings, null, 2), { mode: 0o600 });
    }

    readSettings() {
        return JSON.parse(fs.readFileSync(this.settingsFile, 'utf8'));
    }

    /** The pid the running fake hub wrote into its lock, if one runs. */
    hubPid() {
        let text;
        try {
            text = fs.readFileSync(this.hubLock, 'utf8').trim();
        } catch {
            return null;
        }
        const pid = Number.parseInt(text, 10);
        return Number.isInteger(pid) && pid > 1 && alive(pid) ? pid : null;
    }

    env() {
        return {
            PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
            HOME: this.home,
            KIV_APP_HOME: this.appHome,
            XDG_DATA_HOME: this.xdgData,
            XDG_STATE_HOME: this.xdgState,
            XDG_CONFIG_HOME: this.xdgConfig,
            XDG_RUNTIME_DIR: this.runtime,
            LANG: 'C.UTF-8',
        };
    }

    /** SIGKILL to every process of the fake still working in this checkout. */
    killLeftovers() {
        let pids = [];
        try {
            pids = fs.readFileSync(path.join(this.checkout, 'kiv_fake.pids'), 'utf8').split('\n');
        } catch {
            return;
        }
        const here = fs.realpathSync(this.checkout);
        for (const line of pids) {
            const pid = Number.parseInt(line, 10);
            if (!(pid > 1)) {
                continue;
            }
            // The pid may have been reused since: only a process still
            // working in this checkout is ours.
            try {
                if (fs.readlinkSync(`/proc/${pid}/cwd`) === here) {
                    process.kill(pid, 'SIGKILL');
                }
            } catch {
                // gone already
            }
        }
    }

    remove() {
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

/**
 * kiv-testhost with --watch-pages: one request per line, one answer per
 * request in order; `page <label> <message>` lines go to the page of that
 * label.
 */
export class Host {
    static async start(binary, world) {
        const host = new Host();
        host.child = spawn(binary, ['--instance-dir', world.instanceDir, '--watch-pages'], {
            env: world.env(),
            stdio: ['pipe', 'pipe', 'pipe'],
        });
        host.stderr = '';
        host.child.stderr.on('data', (chunk) => {
            host.stderr = (host.stderr + chunk).slice(-20_000);
        });
        host.pending = [];
        host.pageHandlers = new Map();
        host.pageBacklog = new Map();
        host.pageLog = [];
        host.exited = new Promise((resolve) => host.child.once('exit', (code, signal) => resolve({ code, signal })));
        host.exited.then(({ code, signal }) => {
            for (const waiter of host.pending.splice(0)) {
                waiter.reject(new Error(`kiv-testhost ended (${code ?? signal}) before answering ${waiter.line}`));
            }
        });

        let onReady;
        const ready = new Promise((resolve, reject) => {
            onReady = resolve;
            host.exited.then(({ code, signal }) =>
                reject(new Error(`kiv-testhost ended (${code ?? signal}) before it was ready:\n${host.stderr}`)),
            );
        });
        const lines = readline.createInterface({ input: host.child.stdout });
        lines.on('line', (line) => {
            if (line.startsWith('ready ')) {
                onReady(JSON.parse(line.slice('ready '.length)));
            } else if (line.startsWith('page ')) {
                const rest = line.slice('page '.length);
                const space = rest.indexOf(' ');
                host.deliver(rest.slice(0, space), rest.slice(space + 1));
            } else if (line.startsWith('ok ') || line.startsWith('err ')) {
                const waiter = host.pending.shift();
                if (waiter) {
                    clearTimeout(waiter.timer);
                    const ok = line.startsWith('ok ');
                    const value = JSON.parse(line.slice(ok ? 3 : 4));
                    if (ok) {
                        waiter.resolve(value);
                    } else {
                        waiter.reject(new Error(`${waiter.line}: ${value}`));
                    }
                }
            }
        });
        host.ready = await withTimeout(ready, REQUEST_TIMEOUT_MS, 'kiv-testhost to be ready');
        return host;
    }

    /** Sends one request line; resolves with the `ok` value, rejects with the `err` text. */
    request(line) {
        if (/[\r\n]/.test(line)) {
            return Promise.reject(new Error('a request is one line'));
        }
        return new Promise((resolve, reject) => {
            const waiter = { line, resolve, reject };
            waiter.timer = setTimeout(() => {
                reject(new Error(`no answer to ${line} in ${REQUEST_TIMEOUT_MS} ms`));
            }, REQUEST_TIMEOUT_MS);
            this.pending.push(waiter);
            this.child.stdin.write(`${line}\n`);
        });
    }

    deliver(label, message) {
        this.pageLog.push({ label, message: JSON.parse(message) });
        const handler = this.pageHandlers.get(label);
        if (handler) {
            handler(message);
        } else {
            const backlog = this.pageBacklog.get(label) ?? [];
            backlog.push(message);
            this.pageBacklog.set(label, backlog);
        }
    }

    onPage(label, handler) {
        this.pageHandlers.set(label, handler);
        for (const message of this.pageBacklog.get(label) ?? []) {
            handler(message);
        }
        this.pageBacklog.delete(label);
    }

    /** The messages the page of `label` received so far (parsed). */
    received(label) {
        return this.pageLog.filter((m) => m.label === label).map((m) => m.message);
    }

    async stop() {
        if (this.child.exitCode === null && this.child.signalCode === null) {
            this.request('quit').catch(() => {});
            this.child.stdin.end();
            const ended = await Promise.race([
                this.exited,
                new Promise((resolve) => setTimeout(() => resolve(null), 10_000)),
            ]);
            if (!ended) {
                this.child.kill('SIGKILL');
                await this.exited;
            }
        }
        return this.exited;
    }
}

function withTimeout(promise, ms, what) {
    let timer;
    return Promise.race([
        promise,
        new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
        }),
    ]).finally(() => clearTimeout(timer));
}

export async function launchBrowser(userDataDir) {
    const executablePath = process.env.KIV_CHROMIUM ?? '/usr/bin/chromium';
    return chromium.launchPersistentContext(userDataDir, {
        executablePath,
        headless: true,
        timeout: REQUEST_TIMEOUT_MS,
        args: [
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

/**
 * Serves the app's content on ORIGIN from the host's embedded table: the
 * bytes, content type and content security policy a web view gets.
 */
export async function serveApp(context, host) {
    await context.route(`${ORIGIN}/**`, async (route) => {
        const url = new URL(route.request().url());
        const asset = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
        let answer;
        try {
            answer = await host.request(`asset ${asset}`);
        } catch (error) {
            await route.fulfill({ status: 404, contentType: 'text/plain', body: String(error.message) });
            return;
        }
        const headers = {};
        if (answer.csp) {
            headers['Content-Security-Policy'] = answer.csp;
        }
        await route.fulfill({
            status: 200,
            contentType: answer.content_type,
            headers,
            body: Buffer.from(answer.base64, 'base64'),
        });
    });
    // Nothing but the app's own content is reachable.
    await context.route(
        (url) => !url.href.startsWith(`${ORIGIN}/`),
        (route) => route.abort('blockedbyclient'),
    );
}

/**
 * A browser page standing for the host window `label`: its calls go to the
 * host as `feed <label> ...`, and the host's messages for that window come
 * back through window.__kivReceive, in order. The label is the harness's,
 * never the page's.
 */
export async function openWindow(context, host, label, hash = '') {
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_TIMEOUT_MS);
    page.consoleLines = [];
    page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));

    await page.exposeBinding('__kivToHost', async (_source, text) => {
        const message = String(text);
        // One message is one request line: a line break would smuggle a
        // second request past the window's label.
        if (/[\r\n]/.test(message)) {
            page.consoleLines.push('refused a message with a line break');
            return;
        }
        await host.request(`feed ${label} ${message}`);
    });
    await page.addInitScript(() => {
        const toHost = window.__kivToHost;
        delete window.__kivToHost;
        window.webkit = {
            messageHandlers: {
                kiv: {
                    postMessage(text) {
                        toHost(String(text)).catch(() => {});
                    },
                },
            },
        };
    });

    let queue = Promise.resolve();
    host.onPage(label, (message) => {
        queue = queue
            .then(() => page.evaluate((m) => window.__kivReceive?.(m), message))
            .catch((error) => page.consoleLines.push(`delivery failed: ${error.message}`));
    });

    const windows = await host.request('windows');
    const win = windows.find((w) => w.label === label);
    if (win && win.width > 0 && win.height > 0) {
        await page.setViewportSize({ width: Math.round(win.width), height: Math.round(win.height) });
    }
    await page.goto(`${ORIGIN}/index.html${hash}`);
    return page;
}

/**
 * Ends a test file's world, each step bounded: a stuck browser must not keep
 * the host and the fake hub alive. Says how the host ended when it failed.
 */
export async function tearDown({ context, host, world }) {
    await Promise.race([context?.close().catch(() => {}), new Promise((r) => setTimeout(r, 15_000))]);
    const ended = await host?.stop();
    if (host && ended?.code !== 0) {
        console.log(`kiv-testhost ended with ${ended?.code ?? ended?.signal}:\n${host.stderr}`);
    }
    world?.killLeftovers();
    world?.remove();
}
