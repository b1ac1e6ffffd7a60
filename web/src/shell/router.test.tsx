import { act, cleanup, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { shouldBlockContextMenu } from '../terminal/terminal';
import { installFakeNative, makeSnapshot, type FakeNative } from '../test/fakeNative';
import { routeFor, startFrontEnd } from './router';

describe('routeFor', () => {
    it.each([
        ['#chat', 'chat'],
        ['#wizard', 'wizard'],
        ['#panel', 'panel'],
        ['', 'settings'],
        ['#', 'settings'],
        ['#PANEL', 'settings'],
        ['#Chat', 'settings'],
        ['#chat2', 'settings'],
        ['#chat?x=1', 'settings'],
        ['#settings', 'settings'],
    ])('%j shows %s', (hash, route) => {
        expect(routeFor(hash)).toBe(route);
    });
});

describe('shouldBlockContextMenu', () => {
    it('blocks everywhere but inside the terminal widget', () => {
        const widget = document.createElement('div');
        widget.className = 'xterm';
        const inner = document.createElement('span');
        widget.appendChild(inner);
        const outside = document.createElement('p');
        expect(shouldBlockContextMenu(inner)).toBe(false);
        expect(shouldBlockContextMenu(widget)).toBe(false);
        expect(shouldBlockContextMenu(outside)).toBe(true);
        expect(shouldBlockContextMenu(null)).toBe(true);
        expect(shouldBlockContextMenu(document.createTextNode('text'))).toBe(true);
        expect(shouldBlockContextMenu({})).toBe(true);
    });
});

describe('startFrontEnd', () => {
    let fake: FakeNative | undefined;

    beforeEach(() => {
        vi.stubGlobal('ResizeObserver', class {
            observe() {}
            disconnect() {}
        });
        document.body.innerHTML = '<div id="root"></div>';
        document.documentElement.className = '';
    });

    afterEach(() => {
        cleanup();
        document.body.innerHTML = '';
        fake?.uninstall();
        fake = undefined;
        window.location.hash = '';
        vi.unstubAllGlobals();
    });

    async function open(hash: string) {
        window.location.hash = hash;
        await act(async () => {
            await startFrontEnd();
        });
    }

    it('renders the panel with the material class inside the app', async () => {
        fake = installFakeNative({ snapshot: () => makeSnapshot(), panel_fit: () => null });
        await open('#panel');
        expect(document.documentElement.classList.contains('material')).toBe(true);
        await screen.findByRole('switch', { name: 'Run the hub' });
    });

    it('renders the panel without the material class in a plain browser', async () => {
        await open('#panel');
        expect(document.documentElement.classList.contains('material')).toBe(false);
        await screen.findByText(/not running inside kiv/);
    });

    it('renders the settings window for any other hash, never with the material class', async () => {
        fake = installFakeNative({ snapshot: () => makeSnapshot(), log_tail: () => [] });
        document.documentElement.classList.add('material');
        await open('#PANEL');
        expect(document.documentElement.classList.contains('material')).toBe(false);
        await screen.findByText('The system tray, the hub and chat windows · v0.5.0');
    });

    it('loads the chat view and keeps the context menu to the terminal', async () => {
        await open('#chat');
        await screen.findByRole('main');
        const outside = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.getElementById('root')!.dispatchEvent(outside);
        expect(outside.defaultPrevented).toBe(true);

        const widget = document.createElement('div');
        widget.className = 'xterm';
        document.body.appendChild(widget);
        const inside = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        widget.dispatchEvent(inside);
        expect(inside.defaultPrevented).toBe(false);
    });

    it('loads the wizard view', async () => {
        await open('#wizard');
        await screen.findByRole('main');
        expect(document.documentElement.classList.contains('material')).toBe(false);
    });
});
