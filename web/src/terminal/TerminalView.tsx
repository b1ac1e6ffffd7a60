// The terminal view: one PTY session shown in an xterm.js emulator, and the
// chat window's command wrappers.

import '@xterm/xterm/css/xterm.css';

import { useEffect, useRef, useState } from 'react';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal } from '@xterm/xterm';

import { Channel, invoke, messageBytes } from '../ipc/transport';
import { TerminalSession, type SessionHandlers } from './session';
import {
    RESIZE_DEBOUNCE_MS,
    debounce,
    isMacAgent,
    keyFilter,
    shouldOpenLink,
    terminalOptions,
    type PtyBackend,
    type PtyExit,
} from './terminal';

export type { PtyBackend, PtyExit } from './terminal';

// ---- the chat window's commands ---------------------------------------------

/** The chat home folder's state, as `home_status` and `choose_home` answer it. */
export type HomeStatus =
    | { state: 'ready'; home: string; source: string; version: string | null }
    | { state: 'choose'; hint: string | null; problem: string | null };

export function homeStatus(): Promise<HomeStatus> {
    return invoke<HomeStatus>('home_status');
}

export function chooseHome(useHint: boolean): Promise<HomeStatus> {
    return invoke<HomeStatus>('choose_home', { useHint });
}

export function ptyStart(
    cols: number,
    rows: number,
    onOutput: (bytes: Uint8Array) => void,
    onExit: (exit: PtyExit) => void,
): Promise<unknown> {
    const output = new Channel<unknown>((message) => onOutput(messageBytes(message)));
    const exit = new Channel<PtyExit>((message) => onExit(message));
    return invoke('pty_start', { cols, rows, output, exit });
}

export function ptyWrite(bytes: Uint8Array): Promise<unknown> {
    return invoke('pty_write', bytes);
}

export function ptyResize(cols: number, rows: number): Promise<unknown> {
    return invoke('pty_resize', { cols, rows });
}

export function openLink(url: string): Promise<unknown> {
    return invoke('open_link', { url });
}

export function openWizard(): Promise<unknown> {
    return invoke('open_wizard');
}

/** The chat window's session: the window's own PTY, found by its label. */
export const chatPty: PtyBackend = {
    start: ptyStart,
    write: ptyWrite,
    resize: ptyResize,
};

// ---- the view ----------------------------------------------------------------

export interface TerminalViewProps {
    /** The back end; the chat window's PTY commands by default. */
    pty?: PtyBackend;
    /** Class of the view's outer element; "terminal-page" by default. */
    className?: string;
    /** Run the session once: nothing restarts it after it ends or fails to start. */
    once?: boolean;
    /** The notice after the end of a `once` session, instead of the standard text. */
    exitNotice?: (exit: PtyExit) => string;
    /** Called when the session ends (or, with `once`, fails to start). */
    onExit?: (exit: PtyExit) => void;
}

/** Links open with ⌘-click only, and only http and https ones. */
function activateLink(event: MouseEvent, uri: string): void {
    if (shouldOpenLink(event, uri)) {
        openLink(uri).catch(() => {});
    }
}

export function TerminalView(props: TerminalViewProps) {
    // The back end, the class and `once` belong to the mount; the callbacks
    // are always the latest ones.
    const [mounted] = useState(() => ({
        pty: props.pty ?? chatPty,
        className: props.className ?? 'terminal-page',
        once: props.once ?? false,
    }));
    const handlers = useRef<SessionHandlers>({});
    handlers.current = { exitNotice: props.exitNotice, onExit: props.onExit };

    const [notice, setNotice] = useState<string | null>(null);
    const element = useRef<HTMLDivElement>(null);

    useEffect(() => {
        const host = element.current;
        if (!host) {
            return;
        }
        const isMac = isMacAgent();
        const terminal = new Terminal({
            ...terminalOptions(),
            linkHandler: { activate: activateLink, allowNonHttpProtocols: false },
        });
        const fitAddon = new FitAddon();
        terminal.loadAddon(fitAddon);
        terminal.loadAddon(new Unicode11Addon());
        terminal.unicode.activeVersion = '11';
        terminal.loadAddon(new WebLinksAddon(activateLink));
        terminal.attachCustomKeyEventHandler(keyFilter(isMac));

        const fit = () => {
            try {
                fitAddon.fit();
            } catch {
                // No layout yet (a hidden element): the next size change fits.
            }
        };
        terminal.open(host);
        fit();
        terminal.focus();

        const session = new TerminalSession(terminal, {
            pty: mounted.pty,
            once: mounted.once,
            isMac,
            handlers: () => handlers.current,
            setNotice,
        });
        const subscriptions = [
            terminal.onData((data) => session.data(data)),
            terminal.onBinary((data) => session.binary(data)),
            terminal.onResize((grid) => session.resized(grid)),
        ];
        // One fit per gesture: a window being dragged larger resizes the PTY once.
        const refit = debounce(fit, RESIZE_DEBOUNCE_MS);
        const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(() => refit());
        observer?.observe(host);
        const onFocus = () => terminal.focus();
        window.addEventListener('focus', onFocus);

        session.start();

        return () => {
            window.removeEventListener('focus', onFocus);
            observer?.disconnect();
            refit.cancel();
            for (const subscription of subscriptions) {
                subscription.dispose();
            }
            session.dispose();
            terminal.dispose();
        };
    }, [mounted]);

    return (
        <main className={mounted.className}>
            <div className="terminal" ref={element} />
            {notice !== null && (
                <div className="notice" role="status">
                    {notice}
                </div>
            )}
        </main>
    );
}

export default TerminalView;
