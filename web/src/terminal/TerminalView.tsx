// The terminal view: one PTY session shown in an xterm.js emulator. The
// window that shows it passes its commands in.

import '@xterm/xterm/css/xterm.css';

import { useEffect, useRef, useState } from 'react';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal } from '@xterm/xterm';

import { TerminalSession, type SessionHandlers } from './session';
import {
    RESIZE_DEBOUNCE_MS,
    debounce,
    isMacAgent,
    keyFilter,
    shouldOpenLink,
    terminalOptions,
    type PtyExit,
    type TerminalBackend,
} from './terminal';

export type { PtyBackend, PtyExit, TerminalBackend } from './terminal';

export interface TerminalViewProps {
    /** The back end: the window's PTY commands and its link opener. */
    pty: TerminalBackend;
    /** Class of the view's outer element; "terminal-page" by default. */
    className?: string;
    /** Run the session once: nothing restarts it after it ends or fails to start. */
    once?: boolean;
    /** The notice after the end of a `once` session, instead of the standard text. */
    exitNotice?: (exit: PtyExit) => string;
    /** Called when the session ends (or, with `once`, fails to start). */
    onExit?: (exit: PtyExit) => void;
}

export function TerminalView(props: TerminalViewProps) {
    // The back end, the class and `once` belong to the mount; the callbacks
    // are always the latest ones.
    const [mounted] = useState(() => ({
        pty: props.pty,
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
        // Links open with Ctrl-click only, and only http and https ones.
        const activateLink = (event: MouseEvent, uri: string) => {
            if (shouldOpenLink(event, uri)) {
                mounted.pty.openLink(uri).catch(() => {});
            }
        };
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
