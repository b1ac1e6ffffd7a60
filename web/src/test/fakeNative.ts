// A fake native side for tests: it speaks the page's wire protocol exactly as
// the desktop backend does (script-message requests with replies, pushes
// through window.__kivReceive).

import type { Snapshot } from '../snapshot';

export interface Call {
    cmd: string;
    args: Record<string, unknown> | undefined;
    bytes?: string;
}

/** Makes a handler reject the command with `value` (a text or an object). */
export class Reject {
    constructor(readonly value: unknown) {}
}

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

interface Listener {
    event: string;
    handler: number;
}

export interface FakeNative {
    calls: Call[];
    handlers: Record<string, Handler>;
    /** The commands called, in order, without the event plumbing. */
    commands(): string[];
    argsOf(cmd: string): Array<Record<string, unknown> | undefined>;
    emit(event: string, payload: unknown): void;
    push(message: unknown): void;
    listenerCount(event?: string): number;
    /** Holds the replies of plugin:event|listen until release() is called. */
    holdListens(): { release: () => void };
    uninstall(): void;
}

interface TestWindow {
    webkit?: unknown;
    __kivReceive?: (message: unknown) => void;
}

export function installFakeNative(handlers: Record<string, Handler> = {}): FakeNative {
    const calls: Call[] = [];
    const listeners = new Map<number, Listener>();
    let nextEventId = 1;
    let held: Array<() => void> | null = null;

    const answer = async (message: {
        cmd: string;
        payload?: Record<string, unknown>;
        bytes?: string;
    }): Promise<{ ok: boolean; value: unknown }> => {
        if (message.cmd === 'plugin:event|listen') {
            if (held) {
                await new Promise<void>((resolve) => held!.push(resolve));
            }
            const id = nextEventId++;
            const args = message.payload as { event: string; handler: number };
            listeners.set(id, { event: args.event, handler: args.handler });
            return { ok: true, value: id };
        }
        if (message.cmd === 'plugin:event|unlisten') {
            listeners.delete((message.payload as { eventId: number }).eventId);
            return { ok: true, value: null };
        }
        const handler = fake.handlers[message.cmd];
        if (!handler) {
            return { ok: false, value: `command ${message.cmd} not found` };
        }
        try {
            const value = await handler(message.payload ?? { bytes: message.bytes });
            return value instanceof Reject ? { ok: false, value: value.value } : { ok: true, value: value ?? null };
        } catch (error) {
            return { ok: false, value: error instanceof Reject ? error.value : String(error) };
        }
    };

    // Like the backends: the message is taken at once and the reply is pushed
    // to the page later, through window.__kivReceive.
    const postMessage = (text: string): void => {
        const message = JSON.parse(text) as {
            kind: string;
            id: number;
            cmd: string;
            payload?: Record<string, unknown>;
            bytes?: string;
        };
        calls.push({ cmd: message.cmd, args: message.payload, bytes: message.bytes });
        void answer(message).then(({ ok, value }) => {
            fake.push({ kind: 'reply', id: message.id, ok, json: value });
        });
    };

    (window as unknown as TestWindow).webkit = { messageHandlers: { kiv: { postMessage } } };

    const fake: FakeNative = {
        calls,
        handlers,
        commands: () => calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith('plugin:event|')),
        argsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
        emit(event, payload) {
            for (const [id, listener] of listeners) {
                if (listener.event === event) {
                    fake.push({ kind: 'event', id: listener.handler, listener: id, event, payload });
                }
            }
        },
        push(message) {
            (window as unknown as TestWindow).__kivReceive?.(JSON.stringify(message));
        },
        listenerCount(event) {
            return [...listeners.values()].filter((listener) => event === undefined || listener.event === event)
                .length;
        },
        holdListens() {
            held = [];
            return {
                release() {
                    const waiting = held ?? [];
                    held = null;
                    waiting.forEach((resolve) => resolve());
                },
            };
        },
        uninstall() {
            delete (window as unknown as TestWindow).webkit;
        },
    };
    return fake;
}

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? DeepPartial<T[K]> : T[K] };

function merge<T>(base: T, patch: unknown): T {
    if (patch === undefined) {
        return base;
    }
    if (patch === null || typeof patch !== 'object' || Array.isArray(patch) || base === null || typeof base !== 'object') {
        return patch as T;
    }
    const out: Record<string, unknown> = { ...(base as Record<string, unknown>) };
    for (const [key, value] of Object.entries(patch as Record<string, unknown>)) {
        out[key] = merge(out[key], value);
    }
    return out as T;
}

/** A snapshot of a running hub with everything in order; patch what a test needs. */
export function makeSnapshot(patch: DeepPartial<Snapshot> = {}): Snapshot {
    const base: Snapshot = {
        version: '0.5.0',
        hub: {
            switch_on: true,
            state: 'up',
            pid: 4242,
            by_app: true,
            launchd: false,
            uptime_s: 125,
            restart_in_s: null,
            restarts: 0,
            last_exit: null,
            last_crash: null,
            telegram: { state: 'polling', bot: 'kivbot' },
            guard: null,
            control_url: 'http://127.0.0.1:7877',
            hub_log: '/home/me/.local/share/kiv/logs/kiv.log',
            command: '/home/me/kiv/.venv/bin/python -m kiv_core hub run',
            problem: null,
            lines: ['Hub: up 2 min · pid 4242', 'Telegram: polling as kivbot', 'Last crash: none'],
            panel: {
                title: 'Up 2 min',
                detail: 'pid 4242 · started by the app',
                telegram: 'polling as kivbot',
                crash: 'none',
                guard: null,
            },
            guard_menu: { line: null, lock_now: false, grant_camera: false },
            run_at_start: true,
            settings: {
                python: '/home/me/kiv/.venv/bin/python',
                kiv_home: '/home/me/kiv',
                data_dir: null,
                port: null,
                path: null,
                env: {},
            },
        },
        sleep: {
            wanted: 'keep_awake_on_ac',
            effective: 'keep_awake_on_ac',
            lid_available: true,
            disabled_elsewhere: false,
            problem: null,
        },
        sleep_summary: 'Sleep: kept awake',
        login: { status: 'not_registered', problem: null },
        updates: { check: true, release_build: true },
        files: {
            settings: '/home/me/.local/share/com.kiv.app/settings.json',
            log: '/home/me/.local/share/com.kiv.app/logs/app.log',
        },
    };
    return merge(base, patch);
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
    let resolve!: (value: T) => void;
    let reject!: (reason: unknown) => void;
    const promise = new Promise<T>((ok, fail) => {
        resolve = ok;
        reject = fail;
    });
    return { promise, resolve, reject };
}
