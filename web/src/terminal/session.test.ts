import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { errorText } from '../ipc/errors';
import { deferred } from '../test/fakeNative';
import { TerminalSession, type Emulator, type SessionHandlers } from './session';
import type { PtyBackend, PtyExit } from './terminal';

class FakeEmulator implements Emulator {
    cols = 80;
    rows = 24;
    writes: number[][] = [];
    resets = 0;
    write(data: Uint8Array) {
        this.writes.push([...data]);
    }
    reset() {
        this.resets++;
        this.writes = [];
    }
    get text() {
        return this.writes.map((w) => new TextDecoder().decode(Uint8Array.from(w))).join('');
    }
}

interface Start {
    cols: number;
    rows: number;
    output: (bytes: Uint8Array) => void;
    exit: (exit: PtyExit) => void;
    reply: ReturnType<typeof deferred<unknown>>;
}

class FakePty implements PtyBackend {
    starts: Start[] = [];
    writes: string[] = [];
    writeReplies: Array<ReturnType<typeof deferred<unknown>>> = [];
    resizes: Array<[number, number]> = [];
    holdWrites = false;
    failResize = false;

    start(cols: number, rows: number, output: (b: Uint8Array) => void, exit: (e: PtyExit) => void) {
        const reply = deferred<unknown>();
        this.starts.push({ cols, rows, output, exit, reply });
        return reply.promise;
    }
    write(bytes: Uint8Array) {
        this.writes.push(new TextDecoder().decode(bytes));
        const reply = deferred<unknown>();
        this.writeReplies.push(reply);
        if (!this.holdWrites) {
            reply.resolve(null);
        }
        return reply.promise;
    }
    resize(cols: number, rows: number) {
        this.resizes.push([cols, rows]);
        return this.failResize ? Promise.reject('no session') : Promise.resolve(null);
    }
    get last() {
        return this.starts[this.starts.length - 1];
    }
}

const text = (s: string) => new TextEncoder().encode(s);
const settle = () => vi.advanceTimersByTimeAsync(0);

let emulator: FakeEmulator;
let pty: FakePty;
let notice: string | null;
let handlers: SessionHandlers;

function makeSession(once = false, isMac = true) {
    return new TerminalSession(emulator, {
        pty,
        once,
        isMac,
        handlers: () => handlers,
        setNotice: (n) => {
            notice = n;
        },
    });
}

beforeEach(() => {
    vi.useFakeTimers();
    emulator = new FakeEmulator();
    pty = new FakePty();
    notice = 'stale';
    handlers = {};
});

afterEach(() => {
    vi.useRealTimers();
});

const EXIT_0: PtyExit = { success: true, code: 0, signal: null };
const RESTART = ' Press Enter to start it again, or close the window.';

describe('starting', () => {
    it('starts with the grid of the moment, then runs and sends input', async () => {
        const session = makeSession();
        session.start();
        expect(notice).toBeNull();
        expect(pty.starts).toHaveLength(1);
        expect(pty.last).toMatchObject({ cols: 80, rows: 24 });

        // Before the start resolves nothing is sent, and a second start is refused.
        session.data('early');
        session.start();
        session.data('\r'); // resets the screen, starts nothing more
        expect(emulator.resets).toBe(1);
        expect(pty.starts).toHaveLength(1);
        expect(pty.writes).toEqual([]);

        pty.last.reply.resolve(null);
        await settle();
        expect(session.isRunning).toBe(true);
        expect(pty.resizes).toEqual([]);
        session.data('héllo');
        session.binary('\u01ff');
        await settle();
        expect(pty.writes).toEqual(['héllo', '\ufffd']);
    });

    it('corrects the size when the grid changed during the start', async () => {
        const session = makeSession();
        session.start();
        emulator.cols = 120;
        emulator.rows = 40;
        session.resized({ cols: 120, rows: 40 }); // not running yet: not sent
        expect(pty.resizes).toEqual([]);
        pty.last.reply.resolve(null);
        await settle();
        expect(pty.resizes).toEqual([[120, 40]]);

        session.resized({ cols: 100, rows: 30 });
        pty.failResize = true;
        session.resized({ cols: 90, rows: 30 });
        await settle();
        expect(pty.resizes).toEqual([[120, 40], [100, 30], [90, 30]]);
        expect(session.isRunning).toBe(true);
    });

    it('shows a failed start and tries again on Enter', async () => {
        const session = makeSession();
        session.start();
        pty.last.reply.reject('kiv tui could not start: no such file');
        await settle();
        expect(notice).toBe('kiv tui could not start: no such file Press Enter to try again.');
        expect(session.isRunning).toBe(false);

        session.data('x');
        expect(pty.starts).toHaveLength(1);
        session.data('\r');
        expect(emulator.resets).toBe(1);
        expect(pty.starts).toHaveLength(2);
        expect(notice).toBeNull();
    });

    it('reads the text of any rejection', () => {
        expect(errorText('plain')).toBe('plain');
        expect(errorText(new Error('boom'))).toBe('boom');
        expect(errorText({ code: 'x', message: 'with code' })).toBe('with code');
        expect(errorText(42)).toBe('42');
    });
});

describe('output and exits', () => {
    it('flushes pending output before the exit notice and restarts on Enter only', async () => {
        const exits: PtyExit[] = [];
        handlers = { onExit: (e) => exits.push(e) };
        const session = makeSession();
        session.start();
        pty.last.reply.resolve(null);
        await settle();

        pty.last.output(text('one '));
        pty.last.output(text('two'));
        expect(emulator.writes).toEqual([]);
        vi.advanceTimersByTime(8);
        expect(emulator.text).toBe('one two');

        pty.last.output(text(' bye'));
        pty.last.exit(EXIT_0);
        // The tail is in the terminal at once, not 8 ms later.
        expect(emulator.text).toBe('one two bye');
        expect(notice).toBe('kiv tui exited.' + RESTART);
        expect(exits).toEqual([EXIT_0]);
        expect(session.isRunning).toBe(false);

        // Output after the exit is still shown.
        pty.last.output(text('!'));
        vi.advanceTimersByTime(8);
        expect(emulator.text).toBe('one two bye!');

        for (const key of ['a', '\x1b', '\r\r', ' ', '\n']) {
            session.data(key);
        }
        session.binary('\r');
        expect(pty.starts).toHaveLength(1);
        expect(pty.writes).toEqual([]);

        session.data('\r');
        expect(emulator.resets).toBe(1);
        expect(emulator.writes).toEqual([]);
        expect(pty.starts).toHaveLength(2);
        expect(notice).toBeNull();
    });

    it('names the signal or the code, and the Linux notice has no ⌘', async () => {
        const session = makeSession(false, false);
        session.start();
        pty.last.reply.resolve(null);
        await settle();
        pty.last.exit({ success: false, code: null, signal: 'SIGKILL' });
        expect(notice).toBe('kiv tui was stopped (SIGKILL). Press Enter to start it again, or close the window.');
    });

    it('drops queued input at the exit and lets the write in flight finish', async () => {
        pty.holdWrites = true;
        const session = makeSession();
        session.start();
        pty.last.reply.resolve(null);
        await settle();
        session.data('a');
        session.data('b');
        session.data('c');
        expect(pty.writes).toEqual(['a']);
        pty.last.exit({ success: false, code: 2, signal: null });
        expect(notice).toBe('kiv tui exited with code 2.' + RESTART);
        pty.writeReplies[0].resolve(null);
        await settle();
        expect(pty.writes).toEqual(['a']);
    });

    it('stays stopped when the exit beats the start reply', async () => {
        const session = makeSession();
        session.start();
        pty.last.exit({ success: false, code: 1, signal: null });
        expect(notice).toBe('kiv tui exited with code 1.' + RESTART);
        pty.last.reply.resolve(null);
        await settle();
        expect(session.isRunning).toBe(false);
        session.data('typed');
        await settle();
        expect(pty.writes).toEqual([]);
        // A second exit report for the same start changes nothing.
        pty.last.exit(EXIT_0);
        expect(notice).toBe('kiv tui exited with code 1.' + RESTART);
        session.data('\r');
        expect(pty.starts).toHaveLength(2);
    });

    it('calls the latest handlers', async () => {
        const first = vi.fn();
        const second = vi.fn();
        handlers = { onExit: first };
        const session = makeSession();
        session.start();
        pty.last.reply.resolve(null);
        await settle();
        handlers = { onExit: second };
        pty.last.exit(EXIT_0);
        expect(first).not.toHaveBeenCalled();
        expect(second).toHaveBeenCalledWith(EXIT_0);
    });

    it('does nothing after dispose', async () => {
        const onExit = vi.fn();
        handlers = { onExit };
        const session = makeSession();
        session.start();
        pty.last.output(text('pending'));
        session.dispose();
        notice = 'kept';
        pty.last.exit(EXIT_0);
        pty.last.reply.resolve(null);
        await settle();
        vi.advanceTimersByTime(50);
        expect(emulator.writes).toEqual([]);
        expect(notice).toBe('kept');
        expect(onExit).not.toHaveBeenCalled();
        expect(session.isRunning).toBe(false);
    });
});

describe('once', () => {
    it('finishes at the exit with the given notice, calls onExit once and ignores Enter', async () => {
        const onExit = vi.fn();
        handlers = { onExit, exitNotice: (e) => `done: ${e.code}` };
        const session = makeSession(true);
        session.start();
        pty.last.reply.resolve(null);
        await settle();
        pty.last.exit({ success: false, code: 3, signal: null });
        expect(notice).toBe('done: 3');
        expect(session.isFinished).toBe(true);
        session.data('\r');
        expect(emulator.resets).toBe(0);
        expect(pty.starts).toHaveLength(1);
        expect(onExit).toHaveBeenCalledTimes(1);
    });

    it('uses the standard text without exitNotice', async () => {
        const session = makeSession(true);
        session.start();
        pty.last.reply.resolve(null);
        await settle();
        pty.last.exit(EXIT_0);
        expect(notice).toBe('kiv tui exited.');
    });

    it('reports a failed start as an exit, once, with the error alone', async () => {
        const onExit = vi.fn();
        handlers = { onExit };
        const session = makeSession(true);
        session.start();
        pty.last.reply.reject('kiv is not installed');
        await settle();
        expect(notice).toBe('kiv is not installed');
        expect(onExit).toHaveBeenCalledTimes(1);
        expect(onExit).toHaveBeenCalledWith({ success: false, code: null, signal: null });
        session.data('\r');
        expect(pty.starts).toHaveLength(1);
    });

    it('does not report twice when a start fails after its exit', async () => {
        const onExit = vi.fn();
        handlers = { onExit };
        const session = makeSession(true);
        session.start();
        pty.last.exit({ success: false, code: 1, signal: null });
        pty.last.reply.reject('gone');
        await settle();
        expect(onExit).toHaveBeenCalledTimes(1);
        expect(notice).toBe('kiv tui exited with code 1.');
    });
});
