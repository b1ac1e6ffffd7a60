import { afterEach, describe, expect, it, vi } from 'vitest';

import {
    FONT_STACK,
    THEME,
    binaryToBytes,
    debounce,
    exitMessage,
    gridChanged,
    isAppShortcut,
    isWebLink,
    keyFilter,
    restartHint,
    shouldOpenLink,
    terminalOptions,
    textToBytes,
} from './terminal';

afterEach(() => {
    vi.useRealTimers();
});

describe('exitMessage', () => {
    it.each([
        [{ success: false, code: null, signal: 'SIGKILL' }, 'kiv tui was stopped (SIGKILL).'],
        [{ success: false, code: 2, signal: 'SIGTERM' }, 'kiv tui was stopped (SIGTERM).'],
        [{ success: false, code: 2, signal: null }, 'kiv tui exited with code 2.'],
        [{ success: false, code: -1, signal: null }, 'kiv tui exited with code -1.'],
        [{ success: true, code: 0, signal: null }, 'kiv tui exited.'],
        [{ success: false, code: null, signal: null }, 'kiv tui exited.'],
        [{ success: false, code: 3, signal: '' }, 'kiv tui exited with code 3.'],
        [{ success: true, code: 0, signal: '' }, 'kiv tui exited.'],
    ])('%j → %s', (exit, text) => {
        expect(exitMessage(exit)).toBe(text);
    });
});

describe('isWebLink and shouldOpenLink', () => {
    it.each([
        ['https://example.com/docs/page?x=1', true],
        ['http://localhost:7877/health', true],
        ['http://example.com', true],
        ['mailto:someone@example.com', false],
        ['file:///etc/passwd', false],
        ['javascript:alert(1)', false],
        ['http://', false],
        ['not a url', false],
        ['example.com/path', false],
        ['', false],
    ])('%j is a web link: %s', (text, expected) => {
        expect(isWebLink(text)).toBe(expected);
    });

    it('opens only on ⌘-click of a web link on a Mac, on Ctrl-click elsewhere', () => {
        const click = (metaKey: boolean, ctrlKey = false) => ({ metaKey, ctrlKey });
        expect(shouldOpenLink(click(true), 'https://example.com/a', true)).toBe(true);
        expect(shouldOpenLink(click(false), 'https://example.com/a', true)).toBe(false);
        expect(shouldOpenLink(click(false, true), 'https://example.com/a', true)).toBe(false);
        expect(shouldOpenLink(click(true), 'file:///tmp/x', true)).toBe(false);
        expect(shouldOpenLink(click(false, true), 'https://example.com/a', false)).toBe(true);
        expect(shouldOpenLink(click(true), 'https://example.com/a', false)).toBe(false);
        expect(shouldOpenLink(click(false, true), 'mailto:a@example.com', false)).toBe(false);
        // The page's own platform by default: this test environment is no Mac.
        expect(shouldOpenLink(click(false, true), 'https://example.com/a')).toBe(true);
    });
});

describe('keys', () => {
    const key = (k: string, metaKey = true) => ({ key: k, metaKey }) as KeyboardEvent;

    it('leaves every ⌘ combination but ⌘A to the window on a Mac', () => {
        expect(isAppShortcut(key('a'), true)).toBe(false);
        expect(isAppShortcut(key('A'), true)).toBe(false); // ⌘⇧A
        for (const k of ['w', 'c', 'v', 'q', 'n']) {
            expect(isAppShortcut(key(k), true)).toBe(true);
        }
        expect(isAppShortcut(key('w', false), true)).toBe(false);
    });

    it('gives the terminal every key elsewhere', () => {
        for (const k of ['w', 'c', 'v', 'a']) {
            expect(isAppShortcut(key(k), false)).toBe(false);
            expect(keyFilter(false)(key(k))).toBe(true);
        }
        expect(keyFilter(true)(key('w'))).toBe(false);
        expect(keyFilter(true)(key('a'))).toBe(true);
    });

    it('names no key for closing the window, since the desktop binds none', () => {
        expect(restartHint()).toBe(' Press Enter to start it again, or close the window.');
    });
});

describe('bytes', () => {
    it('encodes text as UTF-8', () => {
        expect([...textToBytes('aé✓')]).toEqual([0x61, 0xc3, 0xa9, 0xe2, 0x9c, 0x93]);
        expect(textToBytes('').length).toBe(0);
    });

    it('keeps the low byte of each code unit of binary input', () => {
        expect([...binaryToBytes('\x00\x7f\xff\u01ff\u0100A')]).toEqual([0x00, 0x7f, 0xff, 0xff, 0x00, 0x41]);
    });
});

describe('terminal settings', () => {
    it('gives a fresh object each time with the fixed look', () => {
        const a = terminalOptions();
        const b = terminalOptions();
        expect(a).not.toBe(b);
        expect(a).toEqual(b);
        expect(a).toMatchObject({
            fontFamily: 'Menlo, "SF Mono", ui-monospace, Monaco, monospace',
            fontSize: 13,
            lineHeight: 1,
            theme: THEME,
            macOptionIsMeta: false,
            macOptionClickForcesSelection: true,
            altClickMovesCursor: false,
            allowProposedApi: true,
            cursorBlink: false,
            scrollback: 1000,
            drawBoldTextInBrightColors: false,
        });
        expect(a.fontFamily).toBe(FONT_STACK);
        (a.theme as Record<string, string>).background = 'red';
        expect(THEME.background).toBe('#05071a');
    });

    it('compares grids by columns and rows', () => {
        expect(gridChanged({ cols: 80, rows: 24 }, { cols: 80, rows: 24 })).toBe(false);
        expect(gridChanged({ cols: 80, rows: 24 }, { cols: 81, rows: 24 })).toBe(true);
        expect(gridChanged({ cols: 80, rows: 24 }, { cols: 80, rows: 25 })).toBe(true);
    });
});

describe('debounce', () => {
    it('calls once with the last arguments after the calls stop', () => {
        vi.useFakeTimers();
        const fn = vi.fn();
        const debounced = debounce(fn, 50);
        debounced(1);
        vi.advanceTimersByTime(30);
        debounced(2);
        vi.advanceTimersByTime(30);
        debounced(3);
        vi.advanceTimersByTime(49);
        expect(fn).not.toHaveBeenCalled();
        vi.advanceTimersByTime(1);
        expect(fn).toHaveBeenCalledTimes(1);
        expect(fn).toHaveBeenCalledWith(3);
    });

    it('drops a pending call on cancel', () => {
        vi.useFakeTimers();
        const fn = vi.fn();
        const debounced = debounce(fn, 50);
        debounced();
        debounced.cancel();
        vi.advanceTimersByTime(100);
        expect(fn).not.toHaveBeenCalled();
        debounced();
        vi.advanceTimersByTime(50);
        expect(fn).toHaveBeenCalledTimes(1);
    });
});
