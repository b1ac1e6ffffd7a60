// The terminal's settings and the small rules of the terminal view: keys,
// links, bytes, sizes and exit texts. No emulator in here, so the chat
// window's router can load it beside the page.

import type { ITerminalOptions } from '@xterm/xterm';

/** How a terminal session ended. */
export interface PtyExit {
    success: boolean;
    code: number | null;
    signal: string | null;
}

/** The session a terminal view drives: the chat window's, or the wizard's. */
export interface PtyBackend {
    /**
     * Starts (or re-attaches) the session; resolves once it runs. `onOutput`
     * may be called at any time afterwards, `onExit` at most once.
     */
    start(
        cols: number,
        rows: number,
        onOutput: (bytes: Uint8Array) => void,
        onExit: (exit: PtyExit) => void,
    ): Promise<unknown>;
    write(bytes: Uint8Array): Promise<unknown>;
    resize(cols: number, rows: number): Promise<unknown>;
}

/**
 * A terminal view's commands: its session's and its window's way to open a
 * link. The window passes its own in, so the terminal calls none itself.
 */
export interface TerminalBackend extends PtyBackend {
    openLink(url: string): Promise<unknown>;
}

export interface Grid {
    cols: number;
    rows: number;
}

/** The grid is refitted this long after the element's last size change. */
export const RESIZE_DEBOUNCE_MS = 50;

export const FONT_STACK = 'Menlo, "SF Mono", ui-monospace, Monaco, monospace';

export const THEME = {
    background: '#05071a',
    foreground: '#fff4e0',
    cursor: '#ff7a3d',
    cursorAccent: '#05071a',
    selectionBackground: 'rgba(255, 122, 61, 0.35)',
    selectionForeground: '#fff4e0',
} as const;

/** The emulator's settings; a fresh object each time, so callers may add to it. */
export function terminalOptions(): ITerminalOptions {
    return {
        fontFamily: FONT_STACK,
        fontSize: 13,
        lineHeight: 1,
        theme: { ...THEME },
        macOptionIsMeta: false,
        macOptionClickForcesSelection: true,
        altClickMovesCursor: false,
        allowProposedApi: true,
        cursorBlink: false,
        scrollback: 1000,
        drawBoldTextInBrightColors: false,
    };
}

/** Whether the page runs on a Mac (where ⌘ belongs to the window and its menus). */
export function isMacAgent(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): boolean {
    return userAgent.includes('Mac');
}

type KeyLike = Pick<KeyboardEvent, 'metaKey' | 'key'>;

/**
 * A key combination the window keeps for itself: on a Mac every ⌘ combination
 * but ⌘A (select all stays with the terminal). Elsewhere the terminal gets
 * every key; the app's own shortcuts there use Ctrl+Shift and are caught by
 * the window before the page sees them.
 */
export function isAppShortcut(event: KeyLike, isMac: boolean): boolean {
    return isMac && event.metaKey && event.key.toLowerCase() !== 'a';
}

/** The emulator's key handler: true lets the emulator handle the key. */
export function keyFilter(isMac: boolean): (event: KeyboardEvent) => boolean {
    return (event) => !isAppShortcut(event, isMac);
}

/** An absolute http or https address with a host name. */
export function isWebLink(text: string): boolean {
    let url: URL;
    try {
        url = new URL(text);
    } catch {
        return false;
    }
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
}

/**
 * Links open only on ⌘-click; a plain click is left to selection. Off the
 * Mac it is Ctrl-click, as in other terminals there (the desktop keeps
 * Super-click for moving windows).
 */
export function shouldOpenLink(
    event: Pick<MouseEvent, 'metaKey' | 'ctrlKey'>,
    text: string,
    isMac: boolean = isMacAgent(),
): boolean {
    return (isMac ? event.metaKey : event.ctrlKey) && isWebLink(text);
}

const encoder = new TextEncoder();

export function textToBytes(text: string): Uint8Array {
    return encoder.encode(text);
}

/** The emulator's binary input: one byte per UTF-16 code unit, its low byte. */
export function binaryToBytes(text: string): Uint8Array {
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) {
        bytes[i] = text.charCodeAt(i) & 0xff;
    }
    return bytes;
}

export interface Debounced<A extends unknown[]> {
    (...args: A): void;
    cancel(): void;
}

/** Calls `fn` once calls have stopped for `ms`, with the last call's arguments. */
export function debounce<A extends unknown[]>(fn: (...args: A) => void, ms: number): Debounced<A> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const debounced = (...args: A) => {
        if (timer !== undefined) {
            clearTimeout(timer);
        }
        timer = setTimeout(() => {
            timer = undefined;
            fn(...args);
        }, ms);
    };
    debounced.cancel = () => {
        if (timer !== undefined) {
            clearTimeout(timer);
            timer = undefined;
        }
    };
    return debounced;
}

/**
 * Whether the page's context menu is cancelled for a target: everywhere
 * outside the terminal widget (an element with the class "xterm").
 */
export function shouldBlockContextMenu(target: unknown): boolean {
    if (!target || typeof (target as { closest?: unknown }).closest !== 'function') {
        return true;
    }
    return (target as Element).closest('.xterm') === null;
}

export function gridChanged(a: Grid, b: Grid): boolean {
    return a.cols !== b.cols || a.rows !== b.rows;
}

export function exitMessage(exit: PtyExit): string {
    if (typeof exit.signal === 'string' && exit.signal !== '') {
        return `kiv tui was stopped (${exit.signal}).`;
    }
    if (exit.code !== null && exit.code !== undefined && exit.code !== 0) {
        return `kiv tui exited with code ${exit.code}.`;
    }
    return 'kiv tui exited.';
}

/**
 * The end of a stopped session's notice. The desktop binds no key to Close
 * Window (Ctrl+W belongs to the program in the terminal), so the notice only
 * says what to do.
 */
export function restartHint(): string {
    return ' Press Enter to start it again, or close the window.';
}
