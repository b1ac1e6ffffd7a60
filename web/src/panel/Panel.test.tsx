import { Profiler, StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { Snapshot } from '../snapshot';
import { installFakeNative, makeSnapshot, Reject, type FakeNative } from '../test/fakeNative';
import Panel from './Panel';

let fake: FakeNative;

class FakeResizeObserver {
    static last: FakeResizeObserver | undefined;
    element: Element | undefined;
    disconnected = false;
    constructor(private readonly callback: ResizeObserverCallback) {
        FakeResizeObserver.last = this;
    }
    observe(element: Element) {
        this.element = element;
    }
    unobserve() {}
    disconnect() {
        this.disconnected = true;
    }
    resize(height: number) {
        vi.spyOn(this.element as HTMLElement, 'getBoundingClientRect').mockReturnValue({ height } as DOMRect);
        this.callback([], this as unknown as ResizeObserver);
    }
}

beforeEach(() => {
    FakeResizeObserver.last = undefined;
    vi.stubGlobal('ResizeObserver', FakeResizeObserver);
});

afterEach(() => {
    cleanup();
    fake?.uninstall();
    vi.unstubAllGlobals();
});

const OPENERS = [
    'panel_hide',
    'panel_fit',
    'new_chat',
    'open_settings',
    'open_wizard',
    'open_hub_log',
    'open_log',
    'open_login_items',
    'open_camera_settings',
    'check_updates',
    'quit',
];

function start(snapshot: Snapshot | Reject = makeSnapshot(), handlers: FakeNative['handlers'] = {}) {
    const openers = Object.fromEntries(OPENERS.map((cmd) => [cmd, () => null]));
    fake = installFakeNative({ snapshot: () => snapshot, ...openers, ...handlers });
    return render(<Panel />);
}

async function ready() {
    await screen.findByRole('switch', { name: 'Run the hub' });
}

/** Commands other than the start-up snapshot and the size reports. */
const actions = () => fake.commands().filter((cmd) => cmd !== 'snapshot' && cmd !== 'panel_fit');

describe('the panel', () => {
    it('shows Loading… and the failure of the first snapshot in its place', async () => {
        start(new Reject('not ready'));
        expect(screen.getByText('Loading…').className).toBe('row sub');
        await screen.findByText('not ready');
        await waitFor(() => expect(fake.listenerCount()).toBe(1));
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot()));
        await ready();
    });

    it('shows the hub rows with their tones', async () => {
        const { container } = start();
        await ready();
        expect(screen.getByText('Up 2 min')).toBeTruthy();
        expect(screen.getByText('pid 4242 · started by the app').getAttribute('title')).toBe(
            'pid 4242 · started by the app',
        );
        expect(container.querySelector('.coin')!.className).toBe('coin ok');
        expect(screen.getByText('Telegram')).toBeTruthy();
        expect(screen.getByText('polling as kivbot')).toBeTruthy();
        const crashChip = screen.getByText('Last crash').closest('.row')!.querySelector('.icon')!;
        expect(crashChip.className).toBe('icon');
        expect(screen.queryByText('Guard')).toBeNull();
        expect(screen.queryByText('Set up the hub…')).toBeNull();
    });

    it('puts the problem in place of Telegram and flags a real crash', async () => {
        start(
            makeSnapshot({
                hub: { state: 'error', problem: 'python not found', panel: { crash: 'exit code 1, pid 4711' } },
            }),
        );
        await ready();
        expect(screen.queryByText('Telegram')).toBeNull();
        const problem = screen.getByText('python not found').closest('.row')!;
        expect(problem.textContent).toContain('Problem');
        expect(problem.querySelector('.icon')!.className).toBe('icon attention');
        const crash = screen.getByText('exit code 1, pid 4711').closest('.row')!;
        expect(crash.querySelector('.icon')!.className).toBe('icon attention');
    });

    it('shows the guard rows only with a panel guard text', async () => {
        start(
            makeSnapshot({
                hub: {
                    guard: { state: 'unknown', enrolled: false, available: false, reason: null },
                    panel: { guard: 'unknown state (not enrolled)' },
                    guard_menu: { line: 'Guard: unknown state (not enrolled)', lock_now: true, grant_camera: true },
                },
            }),
        );
        await ready();
        const guard = screen.getByText('unknown state (not enrolled)').closest('.row')!;
        expect(guard.querySelector('.icon')!.className).toBe('icon attention');
        expect(screen.getByRole('button', { name: 'Lock now' })).toBeTruthy();
        fireEvent.click(screen.getByRole('button', { name: 'Grant camera access…' }));
        await waitFor(() => expect(actions()).toEqual(['panel_hide', 'open_camera_settings']));
        cleanup();

        start(
            makeSnapshot({
                hub: {
                    guard: { state: 'off', enrolled: false, available: false, reason: 'camera_denied' },
                    panel: { guard: null },
                    guard_menu: { line: null, lock_now: true, grant_camera: true },
                },
            }),
        );
        await ready();
        expect(screen.queryByText('Guard')).toBeNull();
        expect(screen.queryByRole('button', { name: 'Lock now' })).toBeNull();
        expect(screen.queryByRole('button', { name: 'Grant camera access…' })).toBeNull();
    });

    it('switches the hub, disabling the switch and the lock while it runs', async () => {
        let finish!: () => void;
        start(
            makeSnapshot({
                hub: {
                    switch_on: false,
                    state: 'off',
                    guard: { state: 'unlocked', enrolled: true, available: true, reason: null },
                    panel: { guard: 'unlocked' },
                    guard_menu: { line: 'Guard: unlocked', lock_now: true, grant_camera: false },
                },
            }),
            {
                set_run_hub: () =>
                    new Promise((resolve) => {
                        finish = () => resolve({ snapshot: makeSnapshot(), message: 'The hub is starting.' });
                    }),
            },
        );
        await ready();
        const toggle = screen.getByRole('switch', { name: 'Run the hub' }) as HTMLButtonElement;
        expect(toggle.getAttribute('aria-checked')).toBe('false');
        fireEvent.click(toggle);
        await waitFor(() => expect(fake.argsOf('set_run_hub')).toEqual([{ on: true }]));
        expect(toggle.disabled).toBe(true);
        expect((screen.getByRole('button', { name: 'Lock now' }) as HTMLButtonElement).disabled).toBe(true);
        expect((screen.getByRole('button', { name: 'Open App Log' }) as HTMLButtonElement).disabled).toBe(false);
        act(() => finish());
        const note = await screen.findByText('The hub is starting.');
        expect(note.className).toBe('note info');
        expect(toggle.getAttribute('aria-checked')).toBe('true');
        expect(toggle.disabled).toBe(false);

        fake.handlers.set_run_hub = () => new Reject('settings.json could not be saved');
        fireEvent.click(toggle);
        expect((await screen.findByText('settings.json could not be saved')).className).toBe('note error');
        expect(screen.queryByText('The hub is starting.')).toBeNull();
    });

    it('locks the guard with the info note, and reports a failed lock', async () => {
        const guarded = makeSnapshot({
            hub: {
                guard: { state: 'unlocked', enrolled: true, available: true, reason: null },
                panel: { guard: 'unlocked' },
                guard_menu: { line: 'Guard: unlocked', lock_now: true, grant_camera: false },
            },
        });
        start(guarded, { lock_guard: () => guarded });
        await ready();
        fireEvent.click(screen.getByRole('button', { name: 'Lock now' }));
        expect((await screen.findByText('kiv is locked.')).className).toBe('note info');

        // Losing focus clears the note.
        act(() => {
            window.dispatchEvent(new Event('blur'));
        });
        expect(screen.queryByText('kiv is locked.')).toBeNull();

        fake.handlers.lock_guard = () => new Reject('no control token');
        fireEvent.click(screen.getByRole('button', { name: 'Lock now' }));
        expect((await screen.findByText('kiv may not be locked: no control token')).className).toBe('note error');
    });

    it('offers the hub set-up while it is not configured', async () => {
        start(makeSnapshot({ hub: { state: 'not_configured', switch_on: false } }));
        await ready();
        expect((screen.getByRole('switch', { name: 'Run the hub' }) as HTMLButtonElement).disabled).toBe(true);
        fireEvent.click(screen.getByRole('button', { name: 'Set up the hub…' }));
        await waitFor(() => expect(actions()).toEqual(['open_settings']));
    });
});

describe('the sleep modes', () => {
    it('marks the mode in force, disables the unavailable one and explains it', async () => {
        start(
            makeSnapshot({
                sleep: { wanted: 'keep_awake_lid_closed', effective: 'keep_awake_on_ac', lid_available: false },
            }),
            { set_sleep_mode: (args) => makeSnapshot({ sleep: { effective: args.mode as never, wanted: args.mode as never } }) },
        );
        await ready();
        expect(
            screen.getByText('"Keep awake with the lid closed" is unavailable, so "Keep awake" is in force.'),
        ).toBeTruthy();
        const radios = screen.getAllByRole('radio') as HTMLButtonElement[];
        expect(radios.map((radio) => radio.getAttribute('aria-checked'))).toEqual(['false', 'true', 'false']);
        expect(radios.map((radio) => radio.disabled)).toEqual([false, false, true]);
        expect(radios[1].querySelector('.icon')!.className).toBe('icon selected');
        expect(radios[0].getAttribute('title')).toBe('kiv holds nothing; the computer sleeps as usual.');

        // Nothing can be set up for it on Linux: it says so and offers no link.
        expect(radios[2].querySelector('.detail')!.textContent).toBe('not available on Linux');
        expect(screen.queryByRole('button', { name: /^Set up…/ })).toBeNull();

        fireEvent.click(radios[1]);
        fireEvent.click(radios[0]);
        await waitFor(() => expect(radios[0].getAttribute('aria-checked')).toBe('true'));
        expect(fake.argsOf('set_sleep_mode')).toEqual([{ mode: 'normal' }]);
    });

    it('keeps an earlier note until a failed change replaces it', async () => {
        start(makeSnapshot(), {
            set_run_hub: () => ({ snapshot: makeSnapshot(), message: 'Left running.' }),
            set_sleep_mode: () => new Reject('sudo: no rule'),
        });
        await ready();
        fireEvent.click(screen.getByRole('switch', { name: 'Run the hub' }));
        await screen.findByText('Left running.');
        fireEvent.click(screen.getByRole('radio', { name: 'Normal' }));
        expect((await screen.findByText('sudo: no rule')).className).toBe('note error');
        expect(screen.queryByText('Left running.')).toBeNull();
    });
});

describe('the everyday actions', () => {
    it('hides the panel before the actions that open something else', async () => {
        start(makeSnapshot({ login: { status: 'requires_approval' } }));
        await ready();
        const cases: Array<[string, string[]]> = [
            ['New Chat Window', ['panel_hide', 'new_chat']],
            ['Allow it…', ['panel_hide', 'open_login_items']],
            ['Open Hub Log', ['panel_hide', 'open_hub_log']],
            ['Open App Log', ['panel_hide', 'open_log']],
            ['Settings…', ['open_settings']],
            ['Set up kiv…', ['open_wizard']],
            ['Check for Updates…', ['panel_hide', 'check_updates']],
            ['Quit kiv', ['quit']],
        ];
        for (const [label, expected] of cases) {
            const before = actions().length;
            fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`) }));
            await waitFor(() => expect(actions().slice(before)).toEqual(expected));
        }
    });

    it('shows the app menu\'s keys as hints, leaves those keys to it and takes only Escape', async () => {
        start();
        await ready();
        expect(screen.getByRole('button', { name: /^New Chat Window/ }).textContent).toBe('New Chat WindowCtrl+Shift+N');
        expect(screen.getByRole('button', { name: /^Settings…/ }).textContent).toBe('Settings…Ctrl+Shift+,');
        expect(screen.getByRole('button', { name: /^Quit kiv/ }).textContent).toBe('Quit kivCtrl+Shift+Q');

        // The hinted keys reach the app menu natively (its Quit asks first while the hub
        // runs); the page must neither act on them nor stop them, and plain Ctrl does nothing.
        const cases: Array<[KeyboardEventInit, string | undefined]> = [
            [{ key: 'Escape' }, 'panel_hide'],
            [{ key: 'N', ctrlKey: true, shiftKey: true }, undefined],
            [{ key: '<', ctrlKey: true, shiftKey: true }, undefined],
            [{ key: 'Q', ctrlKey: true, shiftKey: true }, undefined],
            [{ key: 'n', ctrlKey: true }, undefined],
            [{ key: ',', ctrlKey: true }, undefined],
            [{ key: 'q', ctrlKey: true }, undefined],
            [{ key: 'Q', ctrlKey: true }, undefined],
            [{ key: 'n' }, undefined],
        ];
        for (const [init, cmd] of cases) {
            const before = actions().length;
            const passed = fireEvent.keyDown(window, init);
            expect(passed).toBe(cmd === undefined);
            if (cmd) {
                await waitFor(() => expect(actions().slice(before)).toEqual([cmd]));
            } else {
                expect(actions().length).toBe(before);
            }
        }
    });

    it('turns launch at login to the opposite of what it shows', async () => {
        start(makeSnapshot({ login: { status: 'not_registered' } }), {
            set_launch_at_login: (args) =>
                makeSnapshot({ login: { status: args.enabled ? 'requires_approval' : 'not_registered' } }),
        });
        await ready();
        const item = screen.getByRole('switch', { name: 'Launch at login' });
        expect(item.getAttribute('aria-checked')).toBe('false');
        expect(screen.queryByRole('button', { name: 'Allow it…' })).toBeNull();
        fireEvent.click(item);
        await screen.findByRole('button', { name: 'Allow it…' });
        expect(item.getAttribute('aria-checked')).toBe('true');
        fireEvent.click(item);
        await waitFor(() => expect(fake.argsOf('set_launch_at_login')).toEqual([{ enabled: true }, { enabled: false }]));
    });

    it('reports each new height rounded up, once per change', async () => {
        start();
        await ready();
        const observer = FakeResizeObserver.last!;
        expect(observer.element).toBe(document.querySelector('.panel'));
        act(() => observer.resize(301.2));
        act(() => observer.resize(301.9));
        act(() => observer.resize(280));
        await waitFor(() => expect(fake.argsOf('panel_fit')).toEqual([{ height: 302 }, { height: 280 }]));
    });

    it('drops its listeners, the size watcher and the subscription when it unmounts', async () => {
        fake = installFakeNative({ snapshot: () => makeSnapshot(), panel_fit: () => null, panel_hide: () => null });
        const view = render(
            <StrictMode>
                <Panel />
            </StrictMode>,
        );
        await ready();
        await waitFor(() => expect(fake.listenerCount('kiv-app://snapshot')).toBe(1));
        const observer = FakeResizeObserver.last!;
        view.unmount();
        expect(observer.disconnected).toBe(true);
        await waitFor(() => expect(fake.listenerCount()).toBe(0));
        const before = fake.calls.length;
        fireEvent.keyDown(window, { key: 'Escape' });
        expect(fake.calls.length).toBe(before);
    });
});

describe('the panel and the once-a-second snapshot', () => {
    it('does not render again for a snapshot that changed only in what it does not show', async () => {
        const commits = vi.fn();
        fake = installFakeNative({ snapshot: () => makeSnapshot(), panel_fit: () => null });
        render(
            <Profiler id="panel" onRender={commits}>
                <Panel />
            </Profiler>,
        );
        await ready();
        await waitFor(() => expect(fake.listenerCount()).toBe(1));
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot()));
        const settled = commits.mock.calls.length;

        // The hub's seconds of uptime, its restarts, the settings, the files.
        for (let second = 121; second < 126; second++) {
            act(() =>
                fake.emit(
                    'kiv-app://snapshot',
                    makeSnapshot({
                        hub: { uptime_s: second, restarts: second, settings: { port: second }, lines: [`Hub: up ${second} s`] },
                        files: { log: `/tmp/${second}.log` },
                    }),
                ),
            );
        }
        expect(commits.mock.calls.length).toBe(settled);

        // What it shows does render.
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot({ hub: { panel: { title: 'Up 3 min' } } })));
        expect(commits.mock.calls.length).toBeGreaterThan(settled);
        expect(screen.getByText('Up 3 min')).toBeTruthy();
    });
});
