/*
 * The page's only way to the native side: commands, ordered channels and
 * events. The messages are those of the native IPC layer
 * (src/platform/ipc_wire.h); this comment adds how they travel, which the
 * desktop backend (WebKitGTK) and the test host (Chromium driven by
 * Playwright) implement alike.
 *
 * TRANSPORT
 *   Page -> native: window.webkit.messageHandlers.kiv.postMessage(text),
 *     `text` being one JSON message as a string. WebKitGTK: a script message
 *     handler named "kiv"; the test host defines the same object with an init
 *     script over an exposed binding. Whatever postMessage returns is ignored,
 *     except that a returned Promise which resolves to a reply message (text
 *     or object) is taken as that reply, and one that rejects fails the call.
 *   Native -> page: the native side evaluates window.__kivReceive(message),
 *     `message` being one JSON message as a string or an object literal, in
 *     the order sent. Script evaluated by the native side is not subject to
 *     the page's content security policy.
 *   The page never names its window: the native side knows which web view a
 *   message came from and checks that window's grants itself.
 *
 * MESSAGES FROM THE PAGE
 *   {"kind":"invoke","id":N,"cmd":"<command>","payload":<JSON value>}
 *   {"kind":"invoke","id":N,"cmd":"<command>","bytes":"<base64>"}
 *     N counts up from 1 per page load. `payload` is normally an object keyed
 *     by argument name ({} for a command without arguments); a command
 *     called with a byte array (pty_write) sends the raw request body as
 *     standard base64 in `bytes` instead. A channel argument is written as
 *     {"__kiv_channel":C}, C being the channel's number in this page.
 *   Framework commands travel the same way: "plugin:event|listen" with
 *     {"event":E,"target":T,"handler":H} (H: the page's handler number)
 *     answers the event id; "plugin:event|unlisten" takes {"event":E,
 *     "eventId":I}; "plugin:dialog|open" takes {"options":{...}} and answers
 *     a path or null.
 *
 * MESSAGES TO THE PAGE
 *   {"kind":"reply","id":N,"ok":true,"json":<value>}      answer (null: none)
 *   {"kind":"reply","id":N,"ok":true,"bytes":"<base64>"}  answer as bytes
 *   {"kind":"reply","id":N,"ok":false,"json":<value>}     rejection
 *     invoke() rejects with the rejection's value exactly as sent: a text, or
 *     the wizard status check's {"code","message"} object; never an Error.
 *   {"kind":"channel","id":C,"json":<value>}
 *   {"kind":"channel","id":C,"bytes":"<base64>"}
 *     handed to the channel's onmessage in the order received (bytes as an
 *     ArrayBuffer). An optional "index" (0, 1, 2, ... per channel) makes the
 *     page restore the order of messages that arrive out of order.
 *   {"kind":"event","id":H,"listener":I,"event":"<name>","payload":<value>}
 *     delivered to the handler H registered with "plugin:event|listen".
 */

import { errorText } from './errors';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** The arguments of a command: an object (channels inside it), or raw bytes. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

interface NativeHandler {
    postMessage(message: string): unknown;
}

interface KivWindow {
    webkit?: { messageHandlers?: { kiv?: NativeHandler } };
    __kivReceive?: (message: unknown) => void;
}

const NO_NATIVE_SIDE = 'This page is not running inside kiv, so it cannot reach the app.';
const BAD_REPLY = 'The app sent a reply this page cannot read.';

function kivWindow(): KivWindow {
    return window as unknown as KivWindow;
}

function nativeHandler(): NativeHandler | undefined {
    const handler = kivWindow().webkit?.messageHandlers?.kiv;
    return handler && typeof handler.postMessage === 'function' ? handler : undefined;
}

/** True when the page runs inside the app (the native side is reachable). */
export function isInApp(): boolean {
    return nativeHandler() !== undefined;
}

// ---- base64 --------------------------------------------------------------

export function bytesToBase64(bytes: Uint8Array): string {
    let binary = '';
    const step = 0x8000;
    for (let i = 0; i < bytes.length; i += step) {
        binary += String.fromCharCode(...bytes.subarray(i, i + step));
    }
    return btoa(binary);
}

/** A raw channel message as bytes; a JSON array of numbers is read the same way. */
export function messageBytes(message: unknown): Uint8Array {
    if (message instanceof ArrayBuffer) {
        return new Uint8Array(message);
    }
    if (ArrayBuffer.isView(message)) {
        return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
    }
    if (Array.isArray(message)) {
        return Uint8Array.from(message as number[]);
    }
    return new Uint8Array(0);
}

export function base64ToBytes(text: string): Uint8Array {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
        bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
}

function base64ToBuffer(text: string): ArrayBuffer {
    return base64ToBytes(text).buffer as ArrayBuffer;
}

function asBytes(args: InvokeArgs): Uint8Array | undefined {
    if (args instanceof ArrayBuffer) {
        return new Uint8Array(args);
    }
    if (ArrayBuffer.isView(args)) {
        return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    }
    return undefined;
}

// ---- channels ------------------------------------------------------------

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

/**
 * An ordered stream of messages from the native side, passed to a command
 * inside its arguments. Messages reach `onmessage` in the order they were sent.
 */
export class Channel<T = unknown> {
    readonly id: number;
    onmessage: (message: T) => void = () => {};
    private nextIndex = 0;
    private early = new Map<number, T>();

    constructor(onmessage?: (message: T) => void) {
        this.id = nextChannelId++;
        if (onmessage) {
            this.onmessage = onmessage;
        }
        channels.set(this.id, this as unknown as Channel<unknown>);
    }

    /** Stops delivery and forgets the channel. */
    close(): void {
        channels.delete(this.id);
        this.early.clear();
    }

    toJSON(): { __kiv_channel: number } {
        return { __kiv_channel: this.id };
    }

    /** @internal Delivers a message; `index` (when given) restores the order. */
    deliver(index: number | undefined, message: T): void {
        if (index === undefined) {
            this.onmessage(message);
            return;
        }
        if (!Number.isInteger(index) || index < this.nextIndex) {
            return;
        }
        this.early.set(index, message);
        while (this.early.has(this.nextIndex)) {
            const next = this.early.get(this.nextIndex) as T;
            this.early.delete(this.nextIndex);
            this.nextIndex++;
            this.onmessage(next);
        }
    }
}

// ---- callbacks (events) --------------------------------------------------

export interface EventMessage<T = unknown> {
    event: string;
    id: number;
    payload: T;
}

let nextCallbackId = 1;
const callbacks = new Map<number, (event: EventMessage<never>) => void>();

/** Registers a callback for pushed events and returns its id. */
export function transformCallback<T>(callback: (event: EventMessage<T>) => void): number {
    const id = nextCallbackId++;
    callbacks.set(id, callback as (event: EventMessage<never>) => void);
    return id;
}

export function unregisterCallback(id: number): void {
    callbacks.delete(id);
}

// ---- pushes --------------------------------------------------------------

interface PushMessage {
    kind?: unknown;
    id?: unknown;
    ok?: unknown;
    index?: unknown;
    json?: unknown;
    bytes?: unknown;
    listener?: unknown;
    event?: unknown;
    payload?: unknown;
}

interface PendingCall {
    resolve: (value: unknown) => void;
    reject: (reason: unknown) => void;
}

const pending = new Map<number, PendingCall>();

function parse(raw: unknown): PushMessage | undefined {
    try {
        const message = typeof raw === 'string' ? JSON.parse(raw) : raw;
        return message && typeof message === 'object' ? (message as PushMessage) : undefined;
    } catch {
        return undefined;
    }
}

function body(message: PushMessage): unknown {
    return typeof message.bytes === 'string' ? base64ToBuffer(message.bytes) : (message.json ?? null);
}

function receive(raw: unknown): void {
    const message = parse(raw);
    if (!message || typeof message.id !== 'number') {
        return;
    }
    if (message.kind === 'reply') {
        const call = pending.get(message.id);
        if (!call) {
            return;
        }
        pending.delete(message.id);
        if (message.ok === true) {
            call.resolve(body(message));
        } else if (message.ok === false) {
            call.reject(message.json ?? null);
        } else {
            call.reject(BAD_REPLY);
        }
    } else if (message.kind === 'channel') {
        const channel = channels.get(message.id);
        if (channel) {
            channel.deliver(typeof message.index === 'number' ? message.index : undefined, body(message));
        }
    } else if (message.kind === 'event') {
        const callback = callbacks.get(message.id);
        if (callback) {
            callback({
                event: String(message.event ?? ''),
                id: Number(message.listener ?? 0),
                payload: (message.payload ?? null) as never,
            });
        }
    }
}

kivWindow().__kivReceive = receive;

// ---- invoke --------------------------------------------------------------

let nextInvokeId = 1;

function isThenable(value: unknown): value is PromiseLike<unknown> {
    return !!value && typeof (value as { then?: unknown }).then === 'function';
}

/**
 * Sends a command to the native side. Resolves with its reply; rejects with
 * the command's error value exactly as the native side sent it (a text, or
 * the wizard status check's object), never wrapped in an Error.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
    const native = nativeHandler();
    if (!native) {
        return Promise.reject(NO_NATIVE_SIDE);
    }
    const id = nextInvokeId++;
    const message: Record<string, unknown> = { kind: 'invoke', id, cmd };
    const bytes = asBytes(args);
    if (bytes) {
        message.bytes = bytesToBase64(bytes);
    } else {
        message.payload = args;
    }
    let text: string;
    try {
        text = JSON.stringify(message);
    } catch (error) {
        return Promise.reject(errorText(error));
    }
    return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
        const fail = (error: unknown) => {
            if (pending.delete(id)) {
                reject(errorText(error));
            }
        };
        let returned: unknown;
        try {
            returned = native.postMessage(text);
        } catch (error) {
            fail(error);
            return;
        }
        if (isThenable(returned)) {
            returned.then((value) => {
                const reply = parse(value);
                if (reply && reply.kind === 'reply' && reply.id === id) {
                    receive(reply);
                }
            }, fail);
        }
    });
}
