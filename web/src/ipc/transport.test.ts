import { afterEach, describe, expect, it, vi } from 'vitest';

import { installFakeNative, Reject, type FakeNative } from '../test/fakeNative';
import { Channel, base64ToBytes, bytesToBase64, invoke, isInApp } from './transport';

interface TestWindow {
    webkit?: unknown;
    __kivReceive?: (message: unknown) => void;
}

interface SentMessage {
    kind: string;
    id: number;
    cmd: string;
    payload?: unknown;
    bytes?: string;
}

/** A native side that records what the page sends and answers by hand. */
function recordingNative(returned: (message: SentMessage) => unknown = () => undefined) {
    const sent: SentMessage[] = [];
    (window as unknown as TestWindow).webkit = {
        messageHandlers: {
            kiv: {
                postMessage: (text: string) => {
                    const message = JSON.parse(text) as SentMessage;
                    sent.push(message);
                    return returned(message);
                },
            },
        },
    };
    return sent;
}

function receive(message: unknown) {
    (window as unknown as TestWindow).__kivReceive!(message);
}

afterEach(() => {
    delete (window as unknown as TestWindow).webkit;
});

describe('invoke', () => {
    let fake: FakeNative | undefined;
    afterEach(() => fake?.uninstall());

    it('is refused with a text outside the app', async () => {
        expect(isInApp()).toBe(false);
        const failure = await invoke('snapshot').catch((error: unknown) => error);
        expect(typeof failure).toBe('string');
    });

    it('sends one invoke message per call and resolves with the reply pushed for its id', async () => {
        const sent = recordingNative();
        expect(isInApp()).toBe(true);
        const first = invoke('log_tail', { lines: 3 });
        const second = invoke('quit');
        expect(sent).toEqual([
            { kind: 'invoke', id: expect.any(Number), cmd: 'log_tail', payload: { lines: 3 } },
            { kind: 'invoke', id: sent[0].id + 1, cmd: 'quit', payload: {} },
        ]);
        // Replies may come in any order; each settles its own call.
        receive({ kind: 'reply', id: sent[1].id, ok: true, json: null });
        receive(JSON.stringify({ kind: 'reply', id: sent[0].id, ok: true, json: ['a', 'b'] }));
        await expect(first).resolves.toEqual(['a', 'b']);
        await expect(second).resolves.toBeNull();
    });

    it('rejects with the raw error value: a text or an object, never an Error', async () => {
        fake = installFakeNative({
            lock_guard: () => new Reject('the hub does not answer'),
            wizard_status: () => new Reject({ code: 'failed', message: 'no python' }),
        });
        const text = await invoke('lock_guard').catch((error: unknown) => error);
        expect(text).toBe('the hub does not answer');
        const object = await invoke('wizard_status', { lang: 'en' }).catch((error: unknown) => error);
        expect(object).toEqual({ code: 'failed', message: 'no python' });
        expect(object).not.toBeInstanceOf(Error);
    });

    it('sends a byte array as the raw body in base64, and takes a bytes reply as an ArrayBuffer', async () => {
        const sent = recordingNative();
        const one = invoke('pty_write', new TextEncoder().encode('hé\u0011'));
        const two = invoke('pty_write', new Uint8Array([0, 1, 2, 3, 255]).subarray(1, 4));
        expect(sent[0]).toEqual({ kind: 'invoke', id: expect.any(Number), cmd: 'pty_write', bytes: 'aMOpEQ==' });
        expect('payload' in sent[0]).toBe(false);
        expect(sent[1].bytes).toBe(bytesToBase64(new Uint8Array([1, 2, 3])));
        receive({ kind: 'reply', id: sent[0].id, ok: true, json: null });
        receive({ kind: 'reply', id: sent[1].id, ok: true, bytes: 'aGk=' });
        await expect(one).resolves.toBeNull();
        const buffer = await two;
        expect(buffer).toBeInstanceOf(ArrayBuffer);
        expect([...new Uint8Array(buffer as ArrayBuffer)]).toEqual([104, 105]);
    });

    it('takes a reply that postMessage itself resolves with', async () => {
        recordingNative((message) =>
            Promise.resolve(JSON.stringify({ kind: 'reply', id: message.id, ok: false, json: 'refused' })),
        );
        await expect(invoke('quit')).rejects.toBe('refused');
    });

    it('turns transport failures and unreadable replies into texts', async () => {
        recordingNative(() => {
            throw new Error('handler went away');
        });
        await expect(invoke('snapshot')).rejects.toBe('handler went away');
        recordingNative(() => Promise.reject(new Error('no handler')));
        await expect(invoke('snapshot')).rejects.toBe('no handler');
        const sent = recordingNative();
        const call = invoke('snapshot');
        receive({ kind: 'reply', id: sent[0].id, json: 1 });
        await expect(call).rejects.toBeTypeOf('string');
    });

    it('round-trips bytes through base64', () => {
        const bytes = new Uint8Array(40000).map((_, i) => (i * 7) % 256);
        expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
    });
});

describe('channels', () => {
    it('are passed by number and deliver messages in the order sent', async () => {
        const sent = recordingNative();
        const got: unknown[] = [];
        const channel = new Channel<unknown>((message) => got.push(message));
        void invoke('pty_start', { cols: 80, rows: 24, output: channel });
        expect(sent[0].payload).toEqual({ cols: 80, rows: 24, output: { __kiv_channel: channel.id } });

        receive({ kind: 'channel', id: channel.id, json: 1 });
        receive(JSON.stringify({ kind: 'channel', id: channel.id, json: { n: 2 } }));
        receive({ kind: 'channel', id: channel.id, bytes: bytesToBase64(new Uint8Array([104, 105])) });
        expect(got.slice(0, 2)).toEqual([1, { n: 2 }]);
        expect(got[2]).toBeInstanceOf(ArrayBuffer);
        expect([...new Uint8Array(got[2] as ArrayBuffer)]).toEqual([104, 105]);
    });

    it('restore the order of indexed messages and stop after close', () => {
        const got: unknown[] = [];
        const channel = new Channel<unknown>();
        channel.onmessage = (message) => got.push(message);
        receive({ kind: 'channel', id: channel.id, index: 2, json: 'third' });
        receive({ kind: 'channel', id: channel.id, index: 1, json: 'second' });
        expect(got).toEqual([]);
        receive({ kind: 'channel', id: channel.id, index: 0, json: 'first' });
        expect(got).toEqual(['first', 'second', 'third']);
        receive({ kind: 'channel', id: channel.id, index: 1, json: 'again' });
        expect(got).toHaveLength(3);
        channel.close();
        receive({ kind: 'channel', id: channel.id, index: 3, json: 'late' });
        expect(got).toHaveLength(3);
    });

    it('ignore pushes they cannot read', () => {
        const onmessage = vi.fn();
        const channel = new Channel(onmessage);
        receive('{broken');
        receive(null);
        receive({ kind: 'channel', id: channel.id + 1000, json: 1 });
        receive({ kind: 'channel', json: 1 });
        receive({ kind: 'event', id: 99999, payload: 1 });
        receive({ kind: 'reply', id: 99999, ok: true, json: 1 });
        expect(onmessage).not.toHaveBeenCalled();
    });
});
