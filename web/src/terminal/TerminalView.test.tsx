import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { base64ToBytes, bytesToBase64 } from '../ipc/transport';
import { installFakeNative, Reject, type FakeNative } from '../test/fakeNative';

// The emulator and its add-ons need a real layout; the view is tested
// against stand-ins that record what it asks of them.
type Listener<T> = (value: T) => void;

class Emitter<T> {
    listeners = new Set<Listener<T>>();
    disposed = 0;
    event = (listener: Listener<T>) => {
        this.listeners.add(listener);
        return {
            dispose: () => {
                this.listeners.delete(listener);
                this.disposed++;
            },
        };
    };
    fire(value: T) {
        for (const listener of [...this.listeners]) {
            listener(value);
        }
    }
}

const xterm = vi.hoisted(() => ({
    terminals: [] as unknown[],
    fits: 0,
    links: [] as Array<(event: MouseEvent, uri: string) => void>,
}));

vi.mock('@xterm/xterm', () => {
    class Terminal {
        options: Record<string, unknown>;
        cols = 80;
        rows = 24;
        addons: unknown[] = [];
        unicode = { activeVersion: '6' };
        keyHandler: ((event: KeyboardEvent) => boolean) | undefined;
        element: HTMLElement | undefined;
        focused = 0;
        written: number[] = [];
        writes = 0;
        resets = 0;
        disposed = false;
        data = new Emitter<string>();
        binary = new Emitter<string>();
        resize = new Emitter<{ cols: number; rows: number }>();
        onData = this.data.event;
        onBinary = this.binary.event;
        onResize = this.resize.event;
        constructor(options: Record<string, unknown>) {
            this.options = options;
            xterm.terminals.push(this);
        }
        loadAddon(addon: unknown) {
            this.addons.push(addon);
        }
        attachCustomKeyEventHandler(handler: (event: KeyboardEvent) => boolean) {
            this.keyHandler = handler;
        }
        open(element: HTMLElement) {
            this.element = element;
        }
        focus() {
            this.focused++;
        }
        write(data: Uint8Array) {
            this.writes++;
            this.written.push(...data);
        }
        reset() {
            this.resets++;
            this.written = [];
        }
        dispose() {
            this.disposed = true;
        }
    }
    return { Terminal };
});

vi.mock('@xterm/addon-fit', () => ({
    FitAddon: class {
        fit() {
            xterm.fits++;
        }
    },
}));

vi.mock('@xterm/addon-unicode11', () => ({ Unicode11Addon: class {} }));

vi.mock('@xterm/addon-web-links', () => ({
    WebLinksAddon: class {
        constructor(handler: (event: MouseEvent, uri: string) => void) {
            xterm.links.push(handler);
        }
    },
}));

import { chatPty } from '../chat/pty';
import { openLink, ptyResize, ptyStart, ptyWrite } from '../ipc/commands';
import { TerminalView, type PtyBackend, type PtyExit } from './TerminalView';
import { terminalOptions } from './terminal';

interface FakeTerminal {
    options: Record<string, unknown> & {
        linkHandler: { activate: (event: MouseEvent, uri: string) => void; allowNonHttpProtocols: boolean };
    };
    cols: number;
    rows: number;
    addons: unknown[];
    unicode: { activeVersion: string };
    keyHandler: (event: KeyboardEvent) => boolean;
    element: HTMLElement;
    focused: number;
    written: number[];
    writes: number;
    resets: number;
    disposed: boolean;
    data: Emitter<string>;
    binary: Emitter<string>;
    resize: Emitter<{ cols: number; rows: number }>;
}

const term = () => xterm.terminals[xterm.terminals.length - 1] as FakeTerminal;

class FakeResizeObserver {
    static all: FakeResizeObserver[] = [];
    observed: Element[] = [];
    disconnected = false;
    constructor(private readonly callback: ResizeObserverCallback) {
        FakeResizeObserver.all.push(this);
    }
    observe(element: Element) {
        this.observed.push(element);
    }
    unobserve() {}
    disconnect() {
        this.disconnected = true;
    }
    fire() {
        this.callback([], this as unknown as ResizeObserver);
    }
}

let fake: FakeNative;

beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    xterm.terminals.length = 0;
    xterm.fits = 0;
    xterm.links.length = 0;
    FakeResizeObserver.all = [];
    vi.stubGlobal('ResizeObserver', FakeResizeObserver);
});

afterEach(() => {
    cleanup();
    fake?.uninstall();
    vi.unstubAllGlobals();
    vi.useRealTimers();
});

/** Lets the fake native side's replies and the effects they cause land. */
async function settle(ms = 0) {
    await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
        for (let i = 0; i < 5; i++) {
            await Promise.resolve();
        }
    });
}

const channelOf = (value: unknown) => (value as { __kiv_channel: number }).__kiv_channel;

function sendOutput(channel: number, text: string) {
    fake.push({ kind: 'channel', id: channel, bytes: bytesToBase64(new TextEncoder().encode(text)) });
}

const notice = (container: HTMLElement) => container.querySelector('.notice');

describe('TerminalView with the chat back end', () => {
    it('opens the emulator, starts the session and shows its output and end', async () => {
        fake = installFakeNative({ pty_start: () => null, pty_write: () => null, pty_resize: () => null });
        const { container } = render(<TerminalView pty={chatPty} />);
        const main = container.querySelector('main')!;
        expect(main.className).toBe('terminal-page');
        const t = term();
        expect(t.element).toBe(main.querySelector('div.terminal'));
        expect(t.options).toMatchObject(terminalOptions());
        expect(t.options.linkHandler.allowNonHttpProtocols).toBe(false);
        expect(t.addons).toHaveLength(3);
        expect(t.unicode.activeVersion).toBe('11');
        expect(xterm.fits).toBe(1);
        expect(t.focused).toBe(1);
        expect(FakeResizeObserver.all[0].observed).toEqual([t.element]);

        await settle();
        expect(fake.commands()).toEqual(['pty_start']);
        const args = fake.argsOf('pty_start')[0]!;
        expect(args).toMatchObject({ cols: 80, rows: 24 });
        const output = channelOf(args.output);
        const exit = channelOf(args.exit);
        expect(output).not.toBe(exit);

        sendOutput(output, 'hello ');
        sendOutput(output, 'world');
        fake.push({ kind: 'channel', id: output, json: [33] });
        expect(t.writes).toBe(0);
        await settle(8);
        expect(t.writes).toBe(1);
        expect(new TextDecoder().decode(Uint8Array.from(t.written))).toBe('hello world!');

        // Keystrokes go to the session, joined while one write is on its way.
        act(() => {
            t.data.fire('l');
            t.data.fire('s');
            t.data.fire('\r');
        });
        await settle();
        const written = fake.calls
            .filter((c) => c.cmd === 'pty_write')
            .map((c) => new TextDecoder().decode(base64ToBytes(c.bytes!)));
        expect(written).toEqual(['l', 's\r']);

        act(() => t.resize.fire({ cols: 100, rows: 30 }));
        await settle();
        expect(fake.argsOf('pty_resize')).toEqual([{ cols: 100, rows: 30 }]);

        fake.push({ kind: 'channel', id: exit, json: { success: false, code: 2, signal: null } });
        await settle();
        const status = notice(container)!;
        expect(status.getAttribute('role')).toBe('status');
        expect(status.textContent).toBe('kiv tui exited with code 2. Press Enter to start it again, or close the window.');

        // Enter starts it again with a clean screen; other keys do nothing.
        act(() => t.data.fire('q'));
        act(() => t.data.fire('\r'));
        expect(t.resets).toBe(1);
        expect(notice(container)).toBeNull();
        await settle();
        expect(fake.commands().filter((c) => c === 'pty_start')).toHaveLength(2);
        expect(fake.calls.filter((c) => c.cmd === 'pty_write')).toHaveLength(2);
    });

    it('shows a failed start with the way to try again', async () => {
        fake = installFakeNative({ pty_start: () => new Reject('The chat home folder is not set.') });
        const { container } = render(<TerminalView pty={chatPty} />);
        await settle();
        expect(notice(container)!.textContent).toBe('The chat home folder is not set. Press Enter to try again.');
    });

    it('sends the wrappers’ arguments as the commands expect', async () => {
        fake = installFakeNative({ pty_start: () => null, pty_write: () => null, pty_resize: () => null });
        expect(chatPty).toEqual({ start: ptyStart, write: ptyWrite, resize: ptyResize, openLink });
        await ptyWrite(Uint8Array.from([0, 255, 10]));
        await ptyResize(81, 25);
        const bytes = fake.calls.find((c) => c.cmd === 'pty_write')!.bytes!;
        expect([...base64ToBytes(bytes)]).toEqual([0, 255, 10]);
        expect(fake.argsOf('pty_resize')).toEqual([{ cols: 81, rows: 25 }]);
    });
});

describe('TerminalView around the emulator', () => {
    function backend() {
        const pty = {
            start: vi.fn((_c: number, _r: number, _o: (b: Uint8Array) => void, onExit: (e: PtyExit) => void) => {
                pty.exit = onExit;
                return Promise.resolve(null);
            }),
            write: vi.fn(() => Promise.resolve(null)),
            resize: vi.fn(() => Promise.resolve(null)),
            openLink,
            exit: (_e: PtyExit) => {},
        };
        return pty;
    }

    it('opens links on Ctrl-click only off the Mac, and ignores a failed open', async () => {
        fake = installFakeNative({ open_link: () => new Reject('no opener') });
        render(<TerminalView pty={backend()} />);
        const click = (ctrlKey: boolean) => new MouseEvent('click', { ctrlKey, metaKey: !ctrlKey });
        const activate = term().options.linkHandler.activate;
        const webLinks = xterm.links[0];

        activate(click(false), 'https://example.com/a');
        webLinks(click(false), 'https://example.com/b');
        activate(click(true), 'file:///etc/passwd');
        await settle();
        expect(fake.commands()).toEqual([]);

        activate(click(true), 'https://example.com/a');
        webLinks(click(true), 'http://example.com/b');
        await settle();
        expect(fake.argsOf('open_link')).toEqual([{ url: 'https://example.com/a' }, { url: 'http://example.com/b' }]);
    });

    it('gives the emulator every key off the Mac', () => {
        render(<TerminalView pty={backend()} />);
        const key = new KeyboardEvent('keydown', { key: 'w', ctrlKey: true, metaKey: true });
        expect(term().keyHandler(key)).toBe(true);
    });

    it('refits once per burst of size changes and focuses with the window', async () => {
        render(<TerminalView pty={backend()} />);
        const observer = FakeResizeObserver.all[0];
        observer.fire();
        await settle(30);
        observer.fire();
        await settle(30);
        observer.fire();
        await settle(49);
        expect(xterm.fits).toBe(1);
        await settle(1);
        expect(xterm.fits).toBe(2);

        const before = term().focused;
        window.dispatchEvent(new Event('focus'));
        expect(term().focused).toBe(before + 1);
    });

    it('with once, uses the latest exitNotice and onExit and ignores Enter after the end', async () => {
        const pty = backend();
        const first = vi.fn();
        const onExit = vi.fn();
        const { container, rerender } = render(
            <TerminalView pty={pty} once className="wizard-terminal" exitNotice={() => 'old'} onExit={first} />,
        );
        await settle();
        const other = backend();
        rerender(
            <TerminalView
                pty={other}
                once={false}
                className="changed"
                exitNotice={(e) => `finished with ${e.code}`}
                onExit={onExit}
            />,
        );
        // The back end, the class and once belong to the mount.
        expect(container.querySelector('main')!.className).toBe('wizard-terminal');
        act(() => pty.exit({ success: false, code: 4, signal: null }));
        expect(notice(container)!.textContent).toBe('finished with 4');
        expect(first).not.toHaveBeenCalled();
        expect(onExit).toHaveBeenCalledTimes(1);

        act(() => term().data.fire('\r'));
        await settle();
        expect(pty.start).toHaveBeenCalledTimes(1);
        expect(other.start).not.toHaveBeenCalled();
        expect(term().resets).toBe(0);
    });

    it('lets go of everything on unmount but leaves the session running', async () => {
        const pty = backend();
        const onExit = vi.fn();
        let output: (bytes: Uint8Array) => void = () => {};
        pty.start.mockImplementation((_c, _r, o, e) => {
            output = o;
            pty.exit = e;
            return Promise.resolve(null);
        });
        const { unmount } = render(<TerminalView pty={pty} onExit={onExit} />);
        await settle();
        const t = term();
        output(Uint8Array.from([65]));
        FakeResizeObserver.all[0].fire();
        const fitsBefore = xterm.fits;
        unmount();
        await settle(100);
        expect(t.disposed).toBe(true);
        expect(t.writes).toBe(0);
        expect(xterm.fits).toBe(fitsBefore);
        expect(FakeResizeObserver.all[0].disconnected).toBe(true);
        expect(t.data.disposed + t.binary.disposed + t.resize.disposed).toBe(3);
        const focused = t.focused;
        window.dispatchEvent(new Event('focus'));
        expect(t.focused).toBe(focused);
        pty.exit({ success: true, code: 0, signal: null });
        expect(onExit).not.toHaveBeenCalled();
        expect(pty.write).not.toHaveBeenCalled();
        expect(pty.resize).not.toHaveBeenCalled();
    });
});

// Keep the exported type in use for the typecheck of the test file.
export type { PtyBackend };
